#pragma once

#include "proto/command/config/data/records.h"
#include "service/voip/voip.pb.h"
#include "util/err/error.h"

// The VoIP settings between the API message and the legacy or extended
// device record. The password and the authorization code are returned as the
// device holds them and appear in no log line.
namespace relvane::gateway::service::voip::impl {

using proto::command::config::data::VL2UserPhoneItem;
using proto::command::config::data::VL2VoipConfig;
using proto::command::config::data::VL2VoipConfigExt;

// The most phones a request may hold, whichever record it is written to.
inline constexpr std::size_t kMaxPhones = 32;

qnex::voip::VOIPConfig convertFromVL2VoipConfig(const VL2VoipConfig& rec);
qnex::voip::VOIPConfig convertFromVL2VoipConfigExt(const VL2VoipConfigExt& rec);
qnex::voip::UserPhone convertToPhone(const VL2UserPhoneItem& item);

// New records built whole from the message: every byte without a source,
// phone-book slots after the last phone included, is zero. A value that its
// field cannot hold whole (a port, a volume, a login, a password, a phone
// number, an address) fails the conversion; descriptions are cut.
util::err::Result<VL2VoipConfig> convertToVL2VoipConfig(const qnex::voip::VOIPConfig& config);
util::err::Result<VL2VoipConfigExt> convertToVL2VoipConfigExt(const qnex::voip::VOIPConfig& config);
util::err::Result<VL2UserPhoneItem> convertToVL2Phone(const qnex::voip::UserPhone& phone);

// Both records of a request, for calls that learn only per device which one
// it takes: the request must fit both before any device is written.
struct VoipRecords {
  VL2VoipConfig Legacy;
  VL2VoipConfigExt Ext;
};
util::err::Result<VoipRecords> convertToVL2VoipRecords(const qnex::voip::VOIPConfig& config);

// Null: no configuration in the request; more phones than kMaxPhones. The
// failure is written to the error log.
util::err::Status validateVoipConfig(const qnex::voip::VOIPConfig* config);

}  // namespace relvane::gateway::service::voip::impl
