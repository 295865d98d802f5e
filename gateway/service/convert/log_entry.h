#pragma once

#include "proto/command/event/data/event.h"

// The fields every kind of log entry shares (image, attendance, job-code and
// temperature logs): ids, time, the user and the split code. The services
// that read those logs fill their own messages with it.
namespace relvane::gateway::service::convert {

template <typename Msg, typename Rec>
void FillLogEntry(const Rec& rec, Msg* out) {
  const auto split = proto::command::event::data::SplitCode(rec.Code);
  out->set_id(rec.ID);
  out->set_timestamp(rec.Timestamp);
  out->set_deviceid(rec.DeviceID);
  // Bytes that are not UTF-8 come through replaced: the field is text.
  out->set_userid(rec.UserID.Text());
  out->set_eventcode(split.Main);
  out->set_subcode(split.Sub);
}

}  // namespace relvane::gateway::service::convert
