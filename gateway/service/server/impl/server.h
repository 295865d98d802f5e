#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "gateway/service/device_call.h"
#include "gateway/service/server/impl/server_impl.h"
#include "proto/command/server/server.h"
#include "proto/device/manager.h"

namespace relvane::gateway::service::server::impl {

// Relays the devices' matching requests to the one subscriber and its
// answers back to the devices. It decides nothing itself; an answer goes out
// only for a request the client was given and has not answered yet.
class DefaultServerImpl final : public ServerImpl {
 public:
  DefaultServerImpl(proto::device::DeviceManager& devMgr, proto::command::server::ServerHandler& cmdHandler)
      : devMgr(devMgr), cmdHandler(cmdHandler), devices(devMgr) {}

  QNEX_SERVER_SERVER_OVERRIDES
  grpc::Status Subscribe(const qnex::server::SubscribeRequest& req, std::unique_ptr<RequestSource>* source) override;

 private:
  // Checks the error code, finds the device, checks the user, accepts the
  // answer only for an outstanding request and sends it.
  grpc::Status Answer(proto::command::server::RequestType type, std::uint32_t deviceID, std::uint32_t seqNO,
                      std::int32_t errCode, const qnex::user::UserInfo* user,
                      const std::function<util::err::Status(const proto::device::Conn&, std::uint16_t,
                                                            const proto::command::user::data::VL2UserInfo*)>& respond);

  proto::device::DeviceManager& devMgr;
  proto::command::server::ServerHandler& cmdHandler;
  DeviceCall devices;
};

}  // namespace relvane::gateway::service::server::impl
