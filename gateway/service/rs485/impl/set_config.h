#pragma once

#include <cstdint>

#include "proto/command/config/config.h"
#include "service/rs485/rs485.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::service::rs485::impl {

// The read-modify-write of one device's RS-485 channels: the device's records
// are read, the request is validated against the kind the device returned
// (the legacy record when it came) and written over it, and that record
// alone goes back. The caller holds the device's RS-485 record lock for the
// whole sequence, so no other write of the record lands in between.
class SetConfigHandler {
 public:
  virtual ~SetConfigHandler() = default;
  // `config` null: no configuration in the request.
  virtual util::err::Status SetConfig(const proto::command::config::ConnPtr& conn, std::uint32_t deviceID,
                                      const qnex::rs485::RS485Config* config) = 0;
};

class DefaultSetConfigHandler final : public SetConfigHandler {
 public:
  explicit DefaultSetConfigHandler(proto::command::config::ConfigHandler& configCmdHandler)
      : configCmdHandler(configCmdHandler) {}

  util::err::Status SetConfig(const proto::command::config::ConnPtr& conn, std::uint32_t deviceID,
                              const qnex::rs485::RS485Config* config) override;

 private:
  proto::command::config::ConfigHandler& configCmdHandler;
};

}  // namespace relvane::gateway::service::rs485::impl
