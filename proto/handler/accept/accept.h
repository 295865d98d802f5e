#pragma once

#include <string>

#include "proto/device/link.h"
#include "proto/device/manager.h"
#include "util/err/error.h"

namespace relvane::proto::handler::accept {

using device::Conn;

// Admission of one accepted connection: registers it (a fresh session key on
// plain TCP), runs the link handshake, asks the accept filter, and either
// admits the device (device table, status change, receive loop) or refuses
// it (closed, listed as pending, NOT_ALLOWED published). The error says why
// the connection was dropped. Blocks on the handshake: run it off the I/O
// threads.
util::err::Status Accept(Conn conn, device::ConnectionHandler& connHandler, device::ConnHandler& connCmdHandler,
                         device::AsyncPacketHandler& asyncHandler, device::DeviceManager& devMgr);

// The device address of a connection: its peer IP without the port, in IPv4
// form for IPv4 peers of a dual-stack listener; empty when unknown.
std::string getRemoteAddr(const Conn& conn);

}  // namespace relvane::proto::handler::accept
