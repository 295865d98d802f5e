#pragma once

// A master gateway for tests: the Master service over mutual TLS on a
// loopback port, with certificates made at test time. It records what the
// gateway sends (subscriptions, device lists, replies, relayed statuses and
// events, each with the session metadata it carried) and lets a test send
// commands, refuse or stall subscriptions, end the command stream, and stop
// and restart the whole server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/master/master.grpc.pb.h"
#include "tests/support/gateway.h"

namespace relvane::test {

// A master CA, the master's server certificate (for 127.0.0.1 and
// localhost) and a gateway certificate signed by the master CA.
struct MasterCerts {
  std::string caPEM;
  std::string serverCertPEM;
  std::string serverKeyPEM;
  std::string gatewayCertPEM;
  std::string gatewayKeyPEM;

  static MasterCerts Make();
  // Writes master_ca.crt, gateway.crt and gateway_key.pem into a gateway's
  // certificate directory.
  void WriteGatewayFiles(const std::string& dir) const;
};

class MasterDouble {
 public:
  struct Subscription {
    std::string gatewayCert;
    std::string sessionMeta;  // "gateway_session_id" of the call
    std::uint32_t sessionID = 0;
  };
  struct DeviceList {
    std::string sessionMeta;
    std::uint32_t sessionID = 0;
    std::vector<std::uint32_t> deviceIDs;
  };
  template <typename T>
  struct Relayed {
    std::string sessionMeta;
    T msg;
  };

  struct Options {
    // The server's policy towards pings: gRPC's defaults (a ping without
    // data at most every 5 minutes, the connection ended at the third one
    // that comes sooner), or any ping at any time.
    bool permissivePings = false;
    // A maximum connection age (none when zero): the server sends GOAWAY
    // once a connection is that old, and closes it after the grace.
    std::chrono::milliseconds maxConnectionAge{0};
    std::chrono::milliseconds maxConnectionAgeGrace{0};
  };

  explicit MasterDouble(MasterCerts certs) : MasterDouble(std::move(certs), Options{}) {}
  MasterDouble(MasterCerts certs, Options options);
  ~MasterDouble();

  // Starts serving on 127.0.0.1 (the same port again after a Stop).
  void Start();
  // Shuts the server down: every stream of the gateway ends.
  void Stop();
  // Ends every call at once and stops serving, as a master that dies does.
  void Kill();
  std::string Address() const;

  // Subscribe answers with an error while set; with `stall`, it does not
  // answer until released.
  void RefuseSubscribe(bool refuse);
  void StallSubscribe(bool stall);
  void RefuseDeviceList(bool refuse);

  std::vector<Subscription> Subscriptions() const;
  std::vector<DeviceList> DeviceLists() const;
  std::vector<Relayed<qnex::master::DeviceStatus>> Statuses() const;
  std::vector<Relayed<qnex::master::RealtimeEvent>> Events() const;
  std::vector<std::string> CommandStreamMeta() const;

  // Waits for a command stream of the gateway (a session) to be open; the
  // number of command streams opened so far is at least `count`.
  bool WaitSession(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Sends a command on the open command stream; false when there is none.
  bool Send(const qnex::master::CommandRequest& cmd);
  // The reply with this request id, once it has come.
  std::optional<qnex::master::CommandResponse> WaitReply(std::uint32_t requestID,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Send and WaitReply with a fresh request id.
  std::optional<qnex::master::CommandResponse> Call(qnex::master::CommandRequest cmd,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the open command stream from the master's side.
  void EndCommandStream();
  // While set, no stream of the gateway is read any more (the command
  // stream and the relays): what the gateway writes stays in the transport
  // until its flow-control window is full, as with a master that hangs
  // while its connection stays up.
  void StopReading(bool stop);
  // While set, the relay streams are not read, and the command stream is:
  // a master that lets the real-time streams back up and goes on sending
  // commands (and ending sessions).
  void StopReadingRelays(bool stop);
  // Relay streams of the gateway open now.
  int OpenRelays() const;
  // What the master does with a relay stream the gateway opens: read it
  // until the gateway ends it, end it at once with an error (before any
  // header, as a master that refuses the stream), or end it at once with
  // its response (headers, response, status OK).
  enum class RelayMode { kRead, kAbort, kFinish };
  void SetRelayMode(RelayMode mode);
  // While false, relayed statuses and events are counted but not kept, so
  // that a long run costs the test's process nothing.
  void KeepRelayed(bool keep);
  // Statuses and events relayed so far, kept or not.
  std::size_t RelayedCount() const;
  // The "gateway_session_id" of every relay stream opened so far, in order.
  std::vector<std::string> RelayMeta() const;
  // Every reply received so far, in the order it came; how many.
  std::vector<qnex::master::CommandResponse> Replies() const;
  std::size_t ReplyCount() const;

  // The meta value recorded for a call that carried no "gateway_session_id".
  static constexpr char kNoMeta[] = "<absent>";

 private:
  class Service;
  // Waits while reading is stopped (for a relay, also while relays are not
  // read); false once the call is cancelled.
  bool WaitReading(grpc::ServerContext* ctx, bool relay = false);
  void shutdown(std::chrono::system_clock::time_point deadline);
  MasterCerts certs_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool refuse_ = false;
  bool stall_ = false;
  bool refuseList_ = false;
  bool stopReading_ = false;
  bool stopRelays_ = false;
  RelayMode relayMode_ = RelayMode::kRead;
  bool keepRelayed_ = true;
  std::size_t relayed_ = 0;
  int openRelays_ = 0;
  std::vector<std::string> relayMeta_;
  std::uint32_t nextSession_ = 100;
  std::uint32_t nextRequest_ = 1;
  std::vector<Subscription> subs_;
  std::vector<DeviceList> lists_;
  std::vector<Relayed<qnex::master::DeviceStatus>> statuses_;
  std::vector<Relayed<qnex::master::RealtimeEvent>> events_;
  std::vector<std::string> cmdMeta_;
  std::size_t streamsOpened_ = 0;
  grpc::ServerReaderWriter<qnex::master::CommandRequest, qnex::master::CommandResponse>* cmdStream_ = nullptr;
  grpc::ServerContext* cmdCtx_ = nullptr;
  std::mutex writeMu_;  // taken before mu_
  std::vector<qnex::master::CommandResponse> replies_;
};

// A wrapped request as the master sends it.
qnex::master::CommandRequest Wrap(const google::protobuf::Message& req, std::vector<std::uint32_t> deviceIDs = {},
                                  std::string prefix = "type.googleapis.com/");

// The reply's error body, when the reply is one.
std::optional<qnex::master::ErrorResponse> ErrorOf(const qnex::master::CommandResponse& reply);

// Unpacks the reply's response into `out`; false when it is not of that type.
bool ResponseOf(const qnex::master::CommandResponse& reply, google::protobuf::Message* out);

// An error text with the sequence number of the packet it quotes masked: a
// master's command and an RPC are two sends, each with its own number.
std::string WithoutSequence(std::string text);

// Starts a gateway pointed at `address` (-g) with the certificates a master
// made for it; `prepare` may change its certificate directory first, and
// `configPatch` is merged over its configuration (e.g. the time-outs).
std::unique_ptr<Gateway> StartUnder(const MasterCerts& certs, const std::string& address,
                                    const std::function<void(const std::string&)>& prepare = {},
                                    const nlohmann::json& configPatch = nlohmann::json::object(),
                                    std::map<std::string, std::string> env = {});

// A gateway under a master double; `masterCA` replaces the master CA file
// the gateway gets.
struct Linked {
  explicit Linked(std::optional<std::string> masterCA = std::nullopt);

  MasterCerts certs;
  MasterDouble master;
  std::unique_ptr<Gateway> gwp;
  Gateway& gw;
};

// A gateway under a master double with the device time-outs `timeoutMs`
// (and the devices' keep-alive, when given), admitting every device.
struct TimedLink {
  explicit TimedLink(int timeoutMs, std::optional<int> keepAliveMs = std::nullopt);

  MasterCerts certs;
  MasterDouble master;
  std::unique_ptr<Gateway> gwp;
  Gateway& gw;
};

}  // namespace relvane::test
