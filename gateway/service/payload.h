#pragma once

// The bytes of a request's field as the payload a command sends to its
// devices, held once however many devices it goes to.
//
// A link keeps each request it is given in its queue and reads the payload
// as it writes it, possibly after the call has returned (a request whose
// first byte was written when its call ended is still written whole), so a
// payload owns (shares the ownership of) its bytes. Where the call keeps its
// decoded request in a shared object (util::thread::CallState::KeepRequest:
// the RPC adapter does for a large request, the master link for each
// command), the payload views the field in place and holds that object;
// anywhere else the field is copied once. Either way the call makes the
// payload once and every device's request shares it:
//
//   auto image = PayloadOf(req, req.firmwaredata());
//   return devices.Multi(req, resp, [&](const ConnTable& conns) {
//     return handler.UpgradeFirmwareMulti(conns, image);
//   });

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "proto/packet/packet.h"

namespace relvane::gateway::service {

// `field` is a string or bytes field of `req` (its bytes are owned by
// `req`). A view of them that holds the request when `req` is the very
// object the current call keeps (the same address); otherwise a copy of
// them. Nothing changes the request while the payload lives: the call's
// request is const for every implementation.
proto::packet::Payload PayloadOf(const google::protobuf::Message& req, const std::string& field);

// Publishes `req` as the request of the current call (see
// util::thread::CallState::KeepRequest), for an opener of calls that
// decodes the requests itself (the master link). Without a current call
// nothing is kept, and PayloadOf copies.
void KeepCallRequest(std::shared_ptr<const google::protobuf::Message> req);

}  // namespace relvane::gateway::service
