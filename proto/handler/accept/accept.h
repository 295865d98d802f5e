#pragma once

#include <functional>
#include <string>

#include "proto/device/link.h"
#include "proto/device/manager.h"
#include "util/err/error.h"

namespace relvane::proto::handler::accept {

using device::Conn;

// Called once when an admission has ended, with why the connection was
// dropped (success when the device was admitted).
using AcceptDone = std::function<void(util::err::Status)>;

// Admission of one accepted connection: registers it (a fresh session key on
// plain TCP), runs the link handshake, asks the accept filter, and either
// admits the device (device table, status change, receive loop) or refuses
// it (closed, listed as pending, NOT_ALLOWED published). Returns at once: no
// thread waits for the device. The handshake runs on the link under one
// deadline, the steps after it on the set-up workers, and done (if any) runs
// there at the end. The handlers and the manager must outlive the admission.
void Accept(Conn conn, device::ConnectionHandler& connHandler, device::ConnHandler& connCmdHandler,
            device::AsyncPacketHandler& asyncHandler, device::DeviceManager& devMgr, AcceptDone done);

// The device address of a connection: its peer IP without the port, in IPv4
// form for IPv4 peers of a dual-stack listener; empty when unknown.
std::string getRemoteAddr(const Conn& conn);

}  // namespace relvane::proto::handler::accept
