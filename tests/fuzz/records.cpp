// Every device record the gateway reads: decode arbitrary bytes, and for
// every input that decodes, encode gives the input's bytes back, except
// bytes the codec writes itself (padding as zero, flags as 0 or 1), and
// decoding the encoding gives the same value. Short input is refused with
// "EOF" (nothing there) or "unexpected EOF" (part of it).
//
// Every described record (the list in tests/support/all_records.h) is
// checked by the one generic check below; the table adds what some records
// promise beyond their bytes.
//
// Input: the first byte picks the record (modulo the table), the rest is
// its bytes.

#include <algorithm>
#include <functional>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "proto/command/config/data/records.h"
#include "proto/command/config/data/trigger_action.h"
#include "proto/command/connectionless/connectionless.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/command/maintenance/data/resource.h"
#include "proto/packet/device_type/type.h"
#include "proto/packet/handshake.h"
#include "proto/packet/header.h"
#include "tests/fuzz/fuzz.h"
#include "tests/support/all_records.h"

namespace {

using namespace relvane;
using util::conv::ByteReader;
using util::conv::Bytes;
using util::conv::ByteSpan;
namespace cdata = proto::command::config::data;
namespace ddata = proto::command::maintenance::data;

void CheckShort(ByteSpan in, std::size_t size, const util::err::Error& e) {
  FUZZ_CHECK(in.size() < size, "a whole record was refused");
  FUZZ_CHECK(e.Text() == (in.empty() ? "EOF" : "unexpected EOF"), "short input gives another error");
}

void Capabilities(ByteSpan in) {
  auto caps = util::record::Decode<ddata::VL2DeviceCapabilities>(in);
  if (!caps) return;
  // The auth masks are read from the one area the mode flag interprets.
  FUZZ_CHECK(caps->LegacyAuth().has_value() != caps->ExtendedAuth().has_value(), "both or neither auth forms");
  (void)caps->ExtendedAuthSupported();
}

void TriggerAction(ByteSpan in) {
  auto ta = util::record::Decode<cdata::VL2TriggerAction>(in);
  if (!ta) return;
  (void)ta->Trigger.GetTrigger();
  (void)ta->Action.GetAction();
}

void Types(ByteSpan in) {
  ByteReader r(in);
  auto t = r.U32();
  auto s = r.I32();
  if (!t || !s) return;
  namespace device_type = proto::packet::device_type;
  FUZZ_CHECK(!device_type::String(static_cast<device_type::Type>(*t)).empty(), "a type without a name");
  FUZZ_CHECK(!device_type::String(static_cast<device_type::Status>(*s)).empty(), "a status without a name");
  (void)fmt::format("{}", static_cast<device_type::Type>(*t));
}

// A described record: the wire form comes from its field list, so one check
// serves all of them.
template <util::record::Record R>
void Described(ByteSpan in) {
  namespace rec = util::record;
  using W = rec::Wire<R>;
  ByteReader r(in);
  R v{};
  if (auto st = rec::DecodeFrom(r, v); !st) {
    if constexpr (!W::kVariable) return CheckShort(in, W::kFixed, st.error());
    const auto& text = st.error().Text();
    FUZZ_CHECK(text == (in.empty() ? "EOF" : "unexpected EOF") || text.find("over the capacity") != std::string::npos,
               "a record refused for another reason than its size or a count");
    return;
  }
  const std::size_t used = r.Position();
  FUZZ_CHECK(used == rec::WireSize(v), "a record read more or less than its size");
  const Bytes out = rec::Encode(v);
  FUZZ_CHECK(out.size() == used, "encoded record of another size");
  if constexpr (!W::kVariable) {
    // Which bytes the record writes itself, found once by reading all-ones:
    // 0 for padding, 1 for a flag, all ones for a byte kept as read.
    static const Bytes probe = rec::Encode(*rec::Decode<R>(Bytes(W::kFixed, 0xFF)));
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint8_t want = probe[i] == 0 ? 0 : probe[i] == 1 ? std::uint8_t{in[i] != 0} : in[i];
      FUZZ_CHECK(out[i] == want, "record does not round-trip");
    }
  } else {
    // A record with a variable part: writing what it read is stable.
    auto back = rec::Decode<R>(out);
    FUZZ_CHECK(back && rec::Encode(*back) == out, "record does not round-trip");
  }
  auto again = rec::Decode<R>(out);
  FUZZ_CHECK(again && *again == v, "value does not round-trip");
  (void)fmt::format("{} {:+}", v, v);
}

struct Entry {
  std::string_view name;
  std::function<void(ByteSpan)> check;
};

template <typename... Rs>
void AddDescribed(std::vector<Entry>& table, util::record::List<Rs...>) {
  (table.push_back({typeid(Rs).name(), Described<Rs>}), ...);
}

// What some records promise beyond their bytes; the bytes of every described
// record are checked by Described.
std::vector<Entry> Promises() {
  return {
      {"capabilities", Capabilities},
      {"type and status", Types},
      {"trigger action", TriggerAction},
  };
}

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t = Promises();
    AddDescribed(t, test::AllRecords{});
    return t;
  }();
  return table;
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = Table();
  table[data[0] % table.size()].check(ByteSpan(data + 1, size - 1));
  return 0;
}
