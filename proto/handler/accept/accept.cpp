#include "proto/handler/accept/accept.h"

#include <algorithm>
#include <chrono>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "proto/device/task_pool.h"
#include "proto/packet/handshake.h"
#include "proto/socket/address.h"
#include "util/log/log.h"

namespace relvane::proto::handler::accept {

using util::err::Fail;
using util::err::Ok;
using util::err::Status;
namespace data = device::data;

std::string getRemoteAddr(const Conn& conn) {
  const std::string& text = conn->RemoteAddress();
  if (text.empty()) return {};
  // "ip:port" or "[v6]:port": parse the host part so that an IPv4 peer seen
  // through a dual-stack listener is given as its IPv4 address.
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return socket::AddressText(addr);
  }
  return socket::StripPort(text);
}

namespace {

// The steps after a finished handshake: the accept filter, then admission or
// refusal. They take the tables' locks and run on a set-up worker.
Status Admit(const Conn& conn, const std::string& remote, util::err::Result<command::conn::HandshakeResult> hs,
             device::ConnectionHandler& connHandler, device::AsyncPacketHandler& asyncHandler,
             device::DeviceManager& devMgr) {
  const bool tls = conn->IsTLS();
  if (!hs) {
    conn->Close();
    connHandler.Delete(conn);
    auto e = util::err::Wrap("Cannot accept the connection", hs.error());
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  const auto theirs = hs->Handshake;
  const auto sys = hs->Info;

  if (!devMgr.IsAllowed(sys.ID, remote)) {
    conn->Close();
    connHandler.Delete(conn);
    devMgr.AddPending(sys.ID, sys.Type, remote);
    devMgr.NotifyChange(std::make_shared<const device::StatusChange>(device::StatusChange{
        sys.ID, tls ? data::Status::TLS_NOT_ALLOWED : data::Status::TCP_NOT_ALLOWED,
        std::chrono::system_clock::now()}));
    conn->Log().WithField("devID", sys.ID).WithField("raddr", remote).Error("Device is not allowed");
    return Fail("Device is not allowed");
  }

  // One binding per device: an older link of the same id is closed, so that
  // lookups by id find only this one. It is closed once this link is bound,
  // so its end is seen while a newer link holds the id and cannot mark the
  // device disconnected.
  const auto older = connHandler.GetConns({sys.ID}).Conns;

  if (auto st = connHandler.SetDeviceInfo(conn, sys); !st) {
    conn->Close();
    connHandler.Delete(conn);
    auto e = util::err::Wrap("Cannot accept the connection", st.error());
    conn->Log().Error(e.Text());
    return Fail(e);
  }
  (void)connHandler.SetHandshake(conn, theirs);
  for (const auto& old : older) {
    if (old == conn) continue;
    old->Log().WithField("devID", sys.ID).Info("Close the older connection of the device");
    connHandler.Delete(old);
  }
  connHandler.NotifyConnectionEvent(device::ConnectionEvent{
      sys.ID, tls ? device::ConnectionEventType::TLS_CONNECTED : device::ConnectionEventType::TCP_CONNECTED});

  device::DeviceInfo dev;
  dev.DeviceID = sys.ID;
  dev.Type = sys.Type;
  dev.ConnectionMode = device::kDeviceToServer;
  dev.IPAddr = remote;
  dev.Port = 0;
  dev.Status = tls ? data::Status::TLS_CONNECTED : data::Status::TCP_CONNECTED;
  dev.AutoReconnect = false;
  dev.UseSSL = tls;
  (void)devMgr.AddLinkedDevice(dev, conn);

  // The receive loop runs on the I/O threads; admission ends here.
  asyncHandler.Start(conn, sys.ID);
  return Ok();
}

}  // namespace

void Accept(Conn conn, device::ConnectionHandler& connHandler, device::ConnHandler& connCmdHandler,
            device::AsyncPacketHandler& asyncHandler, device::DeviceManager& devMgr, AcceptDone done) {
  auto finish = [done](Status st) {
    if (done) done(std::move(st));
  };
  conn->Log().Info("Accept a connection");
  std::string remote = getRemoteAddr(conn);
  proto::packet::VL2Handshake mine{};
  const bool tls = conn->IsTLS();

  if (!tls) {
    conn->Log().WithField("raddr", remote).Info("TCP connection");
    auto key = connHandler.AddNotSecured(conn);
    if (!key) {
      conn->Close();
      auto e = util::err::Wrap("Cannot accept the connection", key.error());
      conn->Log().Error(e.Text());
      finish(Fail(e));
      return;
    }
    std::copy_n(key->begin(), std::min<std::size_t>(key->size(), mine.Key.size()), mine.Key.begin());
  } else {
    conn->Log().WithField("raddr", remote).Info("TLS connection");
    auto added = connHandler.Add(conn);
    if (!added) {
      conn->Close();
      auto e = util::err::Wrap("Cannot accept the connection", added.error());
      conn->Log().Error(e.Text());
      finish(Fail(e));
      return;
    }
  }

  connCmdHandler.StartHandshake(
      conn, mine,
      [conn, remote = std::move(remote), &connHandler, &asyncHandler, &devMgr,
       finish](util::err::Result<command::conn::HandshakeResult> hs) mutable {
        // On the link's strand: the rest takes the tables' locks.
        auto admit = [conn, remote = std::move(remote), hs = std::move(hs), &connHandler, &asyncHandler, &devMgr,
                      finish]() mutable {
          finish(Admit(conn, remote, std::move(hs), connHandler, asyncHandler, devMgr));
        };
        if (!device::SetupPool().Submit(admit)) {
          conn->Close();
          connHandler.Delete(conn);
          finish(Fail("Cannot accept the connection: the gateway is stopping"));
        }
      });
  // The gateway's record carries the session key, which is in the queued
  // request by now: wipe this copy.
  mine.Key.fill(0);
}

}  // namespace relvane::proto::handler::accept
