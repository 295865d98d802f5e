#pragma once

// The gateway's link to a master gateway: one session at a time over mutual
// TLS, started again 10 seconds after any end, for the life of the process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway/master/command/handler.h"
#include "gateway/master/command/session.h"
#include "proto/device/manager.h"
#include "proto/socket/connection/connection.h"
#include "service/master/master.grpc.pb.h"
#include "util/cert/storage.h"
#include "util/err/error.h"

namespace relvane::gateway::master::client {

// The per-call credential of the master connection: every call carries the
// session identifier in the metadata "gateway_session_id" (empty until the
// subscription has given one). It is only ever sent over TLS. The RPC
// library owns the plugin that reads it for as long as the channel or any
// of its calls lives, so the plugin shares it.
class SessionCredential : public std::enable_shared_from_this<SessionCredential> {
 public:
  void Set(std::string id);
  std::string Get() const;
  // Of a credential made with make_shared.
  std::shared_ptr<grpc::CallCredentials> CallCredentials();

 private:
  mutable std::mutex mu_;
  std::string sessionID_;
};

inline constexpr char kSessionMetadata[] = "gateway_session_id";

// Pacing of the link. The unary calls have a deadline and the connection
// sends keep-alive pings, so a silent master or a half-open connection ends
// the pass instead of holding it for ever.
//
// A master on gRPC's default settings takes a ping on a connection it sends
// nothing on at most every 5 minutes, and ends the connection ("too many
// pings") at the third that comes sooner; in an idle session it sends
// nothing. So the link pings only after 5.5 minutes without one, and a
// master that freezes is found within 350 s of the last ping (330 s, then
// the 20 s it has to answer).
struct Timing {
  std::chrono::milliseconds pause{10000};           // after every pass
  std::chrono::milliseconds quiet{100};             // device changes gathered into one report
  std::chrono::milliseconds retry{1000};            // a failed report is sent again after this
  std::chrono::milliseconds callDeadline{10000};    // Subscribe and UpdateDeviceList
  std::chrono::milliseconds keepAliveTime{330000};  // time from one ping to the next
  std::chrono::milliseconds keepAliveTimeout{20000};
  std::chrono::milliseconds replyDeadline{command::kReplyDeadline};  // one reply to a command
};

// Queue of the device-change subscription of a session.
inline constexpr std::int32_t kDeviceChangeQueue = 512;

class MasterClient {
 public:
  virtual ~MasterClient() = default;
  // Holds one session after the other; returns only once Stop has been
  // called (the gateway never does).
  virtual void Run(const std::string& address, std::int32_t maxRecvSize, std::function<void()> onConnected,
                   std::function<void()> onDisconnected, std::function<void(const util::err::Error&)> onError) = 0;
};

class DefaultMasterClient final : public MasterClient {
 public:
  DefaultMasterClient(proto::socket::connection::ConnectionHandler& connHandler, proto::device::DeviceManager& devMgr,
                      command::ClientCommandHandler& cmdHandler, command::CommandPool& pool,
                      util::cert::CertConfig certs, Timing timing = {})
      : connHandler(connHandler),
        devMgr(devMgr),
        cmdHandler(cmdHandler),
        pool(pool),
        certs(std::move(certs)),
        timing(timing) {}

  void Run(const std::string& address, std::int32_t maxRecvSize, std::function<void()> onConnected,
           std::function<void()> onDisconnected, std::function<void(const util::err::Error&)> onError) override;
  // Ends the session in progress and makes Run return after it (tests run
  // clients of their own).
  void Stop();

 private:
  // One pass: connect, hold a session until it ends, clean up. The error of
  // a pass that failed before its session was set up.
  util::err::Status Pass(const std::string& address, std::int32_t maxRecvSize, const std::function<void()>& onConnected,
                         const std::function<void()>& onDisconnected, const void* onErrorAddr);
  util::err::Status SetDeviceIDList(const std::vector<std::uint32_t>& ids, qnex::master::Master::StubInterface& stub);
  void HandleDeviceChange(const proto::device::StatusChan& queue, qnex::master::Master::StubInterface& stub);

  proto::socket::connection::ConnectionHandler& connHandler;
  proto::device::DeviceManager& devMgr;
  command::ClientCommandHandler& cmdHandler;
  command::CommandPool& pool;
  const util::cert::CertConfig certs;
  const Timing timing;

  // Lets go of the sessions whose relays have all gone since they ended.
  void reapRetired();

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::shared_ptr<command::GrpcCommandStream> live_;  // the command stream of the session in progress
  // Ended sessions with relays still open: they keep their connection until
  // the relays' calls are done with it. Only Run's thread touches the list.
  std::vector<std::shared_ptr<command::MasterSession>> retired_;
};

// Starts the process-wide client in a task of its own (start-up does this
// when a master address is given or configured).
void Start(const std::string& address, std::int32_t maxRecvSize, const util::cert::CertConfig& certs);

}  // namespace relvane::gateway::master::client
