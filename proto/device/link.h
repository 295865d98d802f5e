/*
 * Gathers the headers of the link layers into one include and re-exports their main types and
 * accessors by alias, defining no behaviour of its own. Conn here names the shared pointer
 * ConnPtr, not the connection class, so copying a Conn shares the link.
 */
#pragma once

// The parts of the device link that device management builds on, under the
// names this directory uses.

#include <cstddef>

#include "proto/command/conn/conn.h"
#include "proto/crypto/cert/cert.h"
#include "proto/crypto/tls_context/tls_context.h"
#include "proto/device/connect/connect.h"
#include "proto/handler/receive/receive.h"
#include "proto/socket/connection/connection.h"
#include "proto/socket/io/io.h"

namespace relvane::proto::device {

using Conn = socket::connection::ConnPtr;
using socket::connection::ConnectionEvent;
using socket::connection::ConnectionEventType;
using socket::connection::ConnectionHandler;
using socket::connection::ConnInfo;
using socket::connection::GetConnectionHandler;
using ConnEventQueue = socket::connection::ConnectionEventQueue;
// DefaultDeviceManager builds its event queue with this size, so it follows the socket layer's
// value.
inline constexpr std::size_t kConnEventQueueSize = socket::connection::kConnectionEventQueueSize;

using connect::ConnectHandler;
using connect::GetConnectHandler;
using command::conn::ConnHandler;
using command::conn::GetConnHandler;
using handler::receive::AsyncPacketHandler;
using handler::receive::GetAsyncPacketHandler;

}  // namespace relvane::proto::device
