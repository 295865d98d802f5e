// The zone replies whose records grow with their lists: intrusion alarm and
// interlock zones, each a head whose counts say how many entries of each
// section follow, zones back to back.
//
// Input: a mode byte, then the joined reply payload.
//   0  intrusion alarm zones; 1  interlock zones.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "proto/command/zone/kinds.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace zone = proto::command::zone;
namespace data = proto::command::zone::data;
using util::conv::ByteReader;
using util::conv::ByteSpan;

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

bool Counted(const data::VL2IntrusionAlarmZoneBlob& b) {
  const auto& h = b.IntrusionAlarmZone;
  return b.Members.size() == h.NumReaders && b.Inputs.size() == h.NumInputs && b.Outputs.size() == h.NumOuts &&
         b.Cards.size() == h.NumCards && b.DoorIDs.size() == h.NumDoors && b.GroupIDs.size() == h.NumGroups;
}
bool Counted(const data::VL2InterlockZoneBlob& b) {
  const auto& h = b.InterlockZone;
  return b.Inputs.size() == h.NumInputs && b.Outputs.size() == h.NumOutputs && b.DoorIDs.size() == h.NumDoors;
}

// The zones read from a payload are exactly its bytes: written back they
// give the payload again, and each list holds what its count announced. A
// payload that does not read fails with the text of the part that broke off.
template <typename Z>
void Zones(ByteSpan payload, std::initializer_list<std::string_view> texts) {
  auto zones = zone::ReadZones<Z>(payload);
  if (!zones) {
    const auto text = zones.error().Text();
    bool known = false;
    for (auto t : texts) known = known || StartsWith(text, std::string(t) + ": ");
    FUZZ_CHECK(known, "a short zone fails with an unknown text");
    return;
  }
  for (const auto& z : *zones) FUZZ_CHECK(Counted(z), "a list does not hold what its count announced");
  const auto back = zone::WriteZones<Z>(*zones);
  FUZZ_CHECK(back.size() == payload.size() && std::equal(back.begin(), back.end(), payload.begin()),
             "zones written back differ from the bytes they were read from");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan payload(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Zones<data::VL2IntrusionAlarmZoneBlob>(
        payload, {"Invalid intrusion alarm zone data", "Invalid member data", "Invalid input data",
                  "Invalid output data", "Invalid card data", "Invalid door ID data", "Invalid group ID data"});
  } else {
    Zones<data::VL2InterlockZoneBlob>(payload, {"Invalid interlock zone data", "Invalid input data",
                                                "Invalid output data", "Invalid door ID data"});
  }
  return 0;
}
