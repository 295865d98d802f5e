#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/service/checked.h"
#include "proto/command/event/data/event.h"
#include "proto/command/event/data/tna.h"
#include "service/tna/tna.pb.h"

// Attendance settings and attendance and job-code log entries between device
// records and API messages.
namespace relvane::gateway::service::tna::impl {

namespace data = proto::command::event::data;

qnex::tna::TNAConfig convertToTNAConfig(const data::VL2TNAConfig& config);
// A new record: nothing of the device's settings is kept. More schedules or
// labels than keys, or a mode or key beyond a byte, fail; labels are cut.
util::err::Result<data::VL2TNAConfig> convertToVL2TNAConfig(const qnex::tna::TNAConfig& config);

qnex::tna::TNALog convertToTNAEvent(const data::VL2TNAEvent& event);

// A log filter: every condition that is set must hold. A time of 0 sets no
// bound; an empty list, an empty user id or a key of 0 takes any value. A
// user id is compared byte for byte with the bytes of the log's id field.
struct TNAFilter {
  std::uint32_t Start = 0;
  std::uint32_t End = 0;
  std::vector<std::string> UserIDs;
  std::vector<std::uint8_t> Keys;

  bool Matches(const data::VL2TNAEvent& event) const;
};
// Fails for a user id that names no user exactly (longer than the field, a
// zero byte inside, only white space) or a key beyond a byte.
util::err::Result<TNAFilter> convertToTNAFilter(const qnex::tna::TNAEventFilter& filter);
qnex::tna::JobCodeLog convertToJobCodeEvent(const data::VL2JobCodeEvent& event);

// An attendance key byte as the API enumeration (a byte above 16 keeps its
// number), and the enumeration for a record: "Too large key: <n> > 255"
// when no byte holds it.
constexpr qnex::tna::Key ConvertToKey(std::uint8_t key) { return static_cast<qnex::tna::Key>(key); }
inline util::err::Result<std::uint8_t> ConvertToTNAKey(qnex::tna::Key key) { return Narrow<std::uint8_t>("key", key); }

}  // namespace relvane::gateway::service::tna::impl
