#pragma once

#include "gateway/service/card/impl/card_impl.h"
#include "gateway/service/device_call.h"
#include "proto/command/card/card.h"
#include "proto/command/config/config.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::card::impl {

// Checks the request, finds the device's connection and runs the card
// command or the configuration read or write: InvalidArgument for a rejected
// request (before any device is looked up), NotFound for a device without a
// connection, Internal for a failed command. Holds no state of its own.
class DefaultCardImpl final : public CardImpl {
 public:
  DefaultCardImpl(proto::device::DeviceManager& devMgr, proto::command::card::CardHandler& cardCmdHandler,
                  proto::command::config::ConfigHandler& configCmdHandler)
      : devMgr(devMgr), cardCmdHandler(cardCmdHandler), configCmdHandler(configCmdHandler), devices(devMgr) {}

  QNEX_CARD_CARD_OVERRIDES

 private:
  proto::device::DeviceManager& devMgr;
  proto::command::card::CardHandler& cardCmdHandler;
  proto::command::config::ConfigHandler& configCmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::card::impl
