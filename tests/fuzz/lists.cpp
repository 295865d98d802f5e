// The joined replies of a read on a device's table of records (access groups
// and levels, floor levels, doors and their status, lifts and their status,
// schedules, holiday groups, operators): consecutive records, read whole or
// refused. A list decodes exactly when the payload is a whole number of
// records, one record per record size; a short tail fails with
// "unexpected EOF" and gives no partial list; what it gives writes back, as
// the add request would carry it, to a payload that reads the same.
//
// Input: the first byte chooses the record, the rest is the payload.

#include <functional>
#include <vector>

#include "proto/command/access/data/access.h"
#include "proto/command/config/data/settings.h"
#include "proto/command/door/data/door.h"
#include "proto/command/lift/data/lift.h"
#include "proto/command/operator/operator.h"
#include "proto/command/schedule/data/schedule.h"
#include "proto/command/table/table.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace relvane;
using util::conv::ByteSpan;
namespace table = proto::command::table;

template <util::record::Record R, typename Decode>
void Check(ByteSpan payload, Decode decode) {
  constexpr std::size_t size = util::record::FixedSize<R>();
  auto list = decode(payload);
  FUZZ_CHECK(list.has_value() == (payload.size() % size == 0), "a list decoded iff it is whole records");
  if (!list) {
    FUZZ_CHECK(list.error().Text() == "unexpected EOF", "a short tail gives another error");
    return;
  }
  FUZZ_CHECK(list->size() == payload.size() / size, "one record per record size");
  auto out = table::Records<R>(*list);
  FUZZ_CHECK(out.Span().size() == payload.size(), "written list of another size");
  auto again = decode(out.Span());
  FUZZ_CHECK(again.has_value() && *again == *list, "records do not round-trip");
}

template <util::record::Record R>
void Table(ByteSpan payload) {
  Check<R>(payload, [](ByteSpan b) { return table::DecodeList<R>(b); });
}

const std::vector<std::function<void(ByteSpan)>> kLists = {
    Table<proto::command::access::data::VL2AccessGroup>,
    Table<proto::command::access::data::VL2AccessLevel>,
    Table<proto::command::access::data::VL2FloorLevel>,
    Table<proto::command::door::data::VL2Door>,
    Table<proto::command::door::data::VL2DoorStatus>,
    Table<proto::command::lift::data::VL2Lift>,
    Table<proto::command::lift::data::VL2LiftStatus>,
    Table<proto::command::schedule::data::VL2Schedule>,
    Table<proto::command::schedule::data::VL2HolidayGroup>,
    [](ByteSpan b) {
      Check<proto::command::config::data::VL2Operator>(b, proto::command::operator_::DecodeOperators);
    },
};

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kLists[data[0] % kLists.size()](ByteSpan(data + 1, size - 1));
  return 0;
}
