/*
 * Carries one configuration change from read to write on a single link. Each failure returns
 * before the write, so a refused request sends no record.
 */
#include "gateway/service/rs485/impl/set_config.h"

#include "gateway/service/rs485/impl/convert.h"

namespace relvane::gateway::service::rs485::impl {

util::err::Status DefaultSetConfigHandler::SetConfig(const proto::command::config::ConnPtr& conn,
                                                     std::uint32_t deviceID, const qnex::rs485::RS485Config* config) {
  auto records = configCmdHandler.GetRS485Config(conn, deviceID);
  if (!records) return util::err::Fail(records.error());
  if (auto& legacy = records->First) {
    // This also refuses a null config, so it must precede the dereference below. A two-channel
    // request fails here but passes the extended limit of 5.
    if (auto st = validateConfig(config, kMaxChannels); !st) return st;
    if (auto st = convertToVL2Config(*config, *legacy); !st) return st;
    return configCmdHandler.SetRS485Config(conn, deviceID, &*legacy, nullptr);
  }
  auto& ex = records->Second;
  if (auto st = validateConfig(config, kMaxChannelsEx); !st) return st;
  if (auto st = convertToVL2ConfigEx(*config, *ex); !st) return st;
  return configCmdHandler.SetRS485Config(conn, deviceID, nullptr, &*ex);
}

}  // namespace relvane::gateway::service::rs485::impl
