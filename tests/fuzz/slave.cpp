// The replies a parent sends about its slave devices: the RS-485 search
// replies (8-byte legacy and 12-byte extended entries) and the Wiegand id
// lists, each the joined payload of all reply packets. A list is read whole
// or refused: it decodes exactly when the payload is a whole number of
// entries, and what it gives writes back to a payload that reads the same.
//
// Input: the first byte chooses the decoder, the rest is the payload.

#include <algorithm>
#include <vector>

#include "proto/command/slave/slave.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
namespace slave = proto::command::slave;
using util::conv::ByteSpan;

template <typename Decode, typename Request>
void Check(ByteSpan payload, std::size_t entrySize, Decode decode, Request request) {
  auto list = decode(payload);
  FUZZ_CHECK(list.has_value() == (payload.size() % entrySize == 0), "a list decoded iff it is whole entries");
  if (!list) return;
  FUZZ_CHECK(list->size() == payload.size() / entrySize, "one entry per entry size");
  // What the gateway would send back holds the same entries.
  auto again = decode(request(*list).DummyPayload.Span());
  FUZZ_CHECK(again.has_value() && *again == *list, "entries do not round-trip");
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteSpan payload(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Check(payload, slave::VL2RS485SlaveDevice::kSize, slave::DecodeRS485Slaves,
            [](const auto& l) { return slave::request::SetRS485(1, l); });
      break;
    case 1:
      Check(payload, slave::VL2RS485SlaveDeviceEx::kSize, slave::DecodeRS485SlavesEx,
            [](const auto& l) { return slave::request::SetRS485Ex(1, l); });
      break;
    default: {
      Check(payload, 4, slave::DecodeWiegandIDs, [](const auto& l) { return slave::request::AddWiegand(1, l); });
      // The add request carries the ids byte for byte.
      auto ids = slave::DecodeWiegandIDs(payload);
      if (ids) {
        auto req = slave::request::AddWiegand(1, *ids);
        auto out = req.DummyPayload.Span();
        FUZZ_CHECK(out.size() == payload.size() && std::equal(out.begin(), out.end(), payload.begin()),
                   "ids do not write back byte for byte");
      }
      break;
    }
  }
  return 0;
}
