#include "gateway/master/client/client.h"

#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "gateway/master/command/session.h"
#include "gateway/master/response/response.h"
#include "util/cert/cert.h"
#include "util/log/log.h"
#include "util/thread/start.h"

namespace relvane::gateway::master::client {

namespace {

namespace err = util::err;
namespace log = util::log;
namespace dev = proto::device;
using qnex::master::Master;

// The gateway's certificate and key as PEM text, checked to belong together.
err::Result<util::cert::CertFiles> loadKeyPair(const util::cert::CertConfig& certs) {
  auto files = certs.GetGatewayCertificate();
  if (!files) return std::unexpected(files.error());
  auto parsed = util::cert::ConvertToCertificate(files->cert, files->key);
  if (!parsed) return std::unexpected(parsed.error());
  if (X509_check_private_key(parsed->cert.get(), parsed->key.get()) != 1) {
    return err::Fail("private key does not match public key");
  }
  return files;
}

// The number of PEM certificates in the text.
int countCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int n = 0;
  while (bio) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    X509_free(c);
    ++n;
  }
  return n;
}

std::string pointerText(const void* p) { return p == nullptr ? "0x0" : fmt::format("{}", p); }

class SessionPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit SessionPlugin(std::shared_ptr<const SessionCredential> cred) : cred_(std::move(cred)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    metadata->emplace(kSessionMetadata, cred_->Get());
    return grpc::Status::OK;
  }

 private:
  const std::shared_ptr<const SessionCredential> cred_;
};

std::unique_ptr<grpc::ClientContext> callContext(std::chrono::milliseconds deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

}  // namespace

void SessionCredential::Set(std::string id) {
  std::lock_guard lock(mu_);
  sessionID_ = std::move(id);
}

std::string SessionCredential::Get() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

std::shared_ptr<grpc::CallCredentials> SessionCredential::CallCredentials() {
  // The plugin lives as long as the RPC library keeps it, past the pass and
  // its channel when a call of the channel is still going.
  return grpc::MetadataCredentialsFromPlugin(std::make_unique<SessionPlugin>(shared_from_this()));
}

void DefaultMasterClient::Run(const std::string& address, std::int32_t maxRecvSize, std::function<void()> onConnected,
                              std::function<void()> onDisconnected, std::function<void(const err::Error&)> onError) {
  log::Info(fmt::format("Run the gateway client: {} {}", address, maxRecvSize));
  const void* onErrorAddr = onError ? static_cast<const void*>(&onError) : nullptr;
  while (true) {
    if (auto st = Pass(address, maxRecvSize, onConnected, onDisconnected, onErrorAddr); !st && onError) {
      onError(st.error());
    }
    std::unique_lock lock(stopMu_);
    if (stopCv_.wait_for(lock, timing.pause, [&] { return stopping_; })) break;
  }
  // Stopped: the connections of ended sessions go once their relays have;
  // one whose relays never end is kept rather than pulled from under them.
  for (int i = 0; i < 100 && !retired_.empty(); ++i) {
    reapRetired();
    if (!retired_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!retired_.empty()) {
    log::Error(fmt::format("Relays of {} ended sessions are still open: their connections are kept", retired_.size()));
    static std::mutex keptMu;
    static auto* kept = new std::vector<std::shared_ptr<command::MasterSession>>();
    std::lock_guard lock(keptMu);
    kept->insert(kept->end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
}

void DefaultMasterClient::Stop() {
  std::shared_ptr<command::GrpcCommandStream> live;
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
    live = live_;
  }
  stopCv_.notify_all();
  if (live) live->Cancel();
}

void DefaultMasterClient::reapRetired() {
  std::erase_if(retired_, [](const std::shared_ptr<command::MasterSession>& s) {
    if (!s->Release()) return false;
    log::Info("The relays of an ended session are gone: its connection is released");
    return true;
  });
}

err::Status DefaultMasterClient::Pass(const std::string& address, std::int32_t maxRecvSize,
                                      const std::function<void()>& onConnected,
                                      const std::function<void()>& onDisconnected, const void* onErrorAddr) {
  reapRetired();
  auto pair = loadKeyPair(certs);
  if (!pair) {
    log::Error(fmt::format("Cannot load the gateway certificate: {} {}\n", pair.error(), pointerText(onErrorAddr)));
    return std::unexpected(pair.error());
  }
  auto ca = certs.GetMasterCA();
  if (ca && countCertificates(*ca) == 0) {
    // With no roots the RPC library would trust the system's public CAs:
    // a master CA file without a certificate is refused instead.
    ca = err::Fail(fmt::format("no certificate found in {}", certs.Path(certs.MasterCACert)));
  }
  if (!ca) {
    log::Error(fmt::format("Cannot load the root CA certificate: {} {}\n", ca.error(), pointerText(onErrorAddr)));
    return std::unexpected(ca.error());
  }

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *ca;
  tls.pem_private_key = pair->key;
  tls.pem_cert_chain = pair->cert;
  auto cred = std::make_shared<SessionCredential>();
  auto creds = grpc::CompositeChannelCredentials(grpc::SslCredentials(tls), cred->CallCredentials());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(maxRecvSize);
  // Pings only while a call is open (a session always has its command
  // stream), no more often than Timing says, however long no data flows.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(timing.keepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(timing.keepAliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, static_cast<int>(timing.keepAliveTime.count()));
  // No retries: the link starts over on its own after any failure, and the
  // RPC library's retries keep state for every message sent on a call, in
  // memory that goes only with the call, until the master's first header
  // comes: a master that answers a client stream only at its end sends
  // none while a relay lasts.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Every pass gets a connection of its own, never one left by the last.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The command stream's end is told by its call's own status, which the
  // channel's interceptors have the moment it comes.
  auto ends = std::make_shared<command::CallEnds>();
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(ends->Interceptors());
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(address, creds, args, std::move(interceptors));
  if (!channel) {
    auto e = err::Error("cannot create the channel");
    log::Error(fmt::format("Cannot connect to the GRPC server: {}", e));
    return err::Fail(e);
  }
  // The subscription sends the certificate as the file holds it now.
  auto again = util::cert::GetCertificate(certs.Path(certs.GatewayCert), "");
  std::string certText = again ? again->cert : std::string();
  std::shared_ptr<Master::StubInterface> stub = Master::NewStub(channel);

  // Session set-up. The device changes are watched from before the first
  // report, so none that happens in between is missed.
  dev::StatusChan queue;
  auto setup = [&]() -> err::Result<std::shared_ptr<command::GrpcCommandStream>> {
    qnex::master::SubscribeRequest sreq;
    sreq.set_gatewaycert(certText);
    qnex::master::SubscribeResponse sresp;
    if (auto st = stub->Subscribe(callContext(timing.callDeadline).get(), sreq, &sresp); !st.ok()) {
      auto e = err::Wrap("Cannot subscribe to the gateway", err::Error(StatusText(st)));
      log::Error(e.Text());
      return err::Fail(e);
    }
    log::Info(fmt::format("Gateway client ID: {}", sresp.sessionid()));
    SetCurrentSessionID(sresp.sessionid());
    cred->Set(std::to_string(sresp.sessionid()));

    auto q = devMgr.Subscribe(kDeviceChangeQueue);
    if (!q) return std::unexpected(q.error());
    queue = *q;
    if (auto st = SetDeviceIDList(connHandler.GetDeviceIDList(), *stub); !st) {
      log::Error(fmt::format("Cannot set device list: {}", st.error()));
      return std::unexpected(st.error());
    }
    auto cmds = std::make_shared<command::GrpcCommandStream>(timing.replyDeadline, ends);
    cmds->Open(*stub, channel);
    return cmds;
  };
  auto stream = setup();
  if (!stream) {
    log::Error(fmt::format("Cannot setup the GRPC client: {}", stream.error()));
    if (queue) {
      devMgr.Unsubscribe(queue);
      queue->Close();
    }
    return std::unexpected(stream.error());
  }

  // The session the commands of this stream belong to, and the relays they
  // open with it.
  auto session = std::make_shared<command::MasterSession>(channel);
  if (onConnected) onConnected();

  util::thread::Job watchChanges = [this, queue, stub] { HandleDeviceChange(queue, *stub); };
  auto started = util::thread::Start(watchChanges);
  if (!started) {
    // No device change would reach the master: the session is given up,
    // and the next pass starts over with the whole device list.
    log::Error(fmt::format("Cannot setup the GRPC client: {}", started.error()));
    (*stream)->Cancel();
    session->End();
    devMgr.Unsubscribe(queue);
    queue->Close();
    return err::Fail(started.error());
  }
  std::thread changes = std::move(*started);
  {
    std::lock_guard lock(stopMu_);
    live_ = *stream;
    if (stopping_) live_->Cancel();
  }
  command::ReceiveCommands(*stream, cmdHandler, pool, command::GetCommandBudget(), session);
  {
    std::lock_guard lock(stopMu_);
    live_.reset();
  }

  // The session ends with its command stream: its commands stop waiting and
  // send nothing, and its relays stop and release their subscriptions. The
  // connection goes once the relays' calls are done with it, never before.
  if (!session->End()) {
    log::Error("Relays of the ended session are still open");
    retired_.push_back(session);
  }
  devMgr.Unsubscribe(queue);
  queue->Close();
  changes.join();
  if (onDisconnected) onDisconnected();
  reapRetired();
  return err::Ok();
}

err::Status DefaultMasterClient::SetDeviceIDList(const std::vector<std::uint32_t>& ids, Master::StubInterface& stub) {
  qnex::master::UpdateDeviceListRequest req;
  req.set_sessionid(CurrentSessionID());
  for (auto id : ids) req.add_deviceids(id);
  qnex::master::UpdateDeviceListResponse resp;
  if (auto st = stub.UpdateDeviceList(callContext(timing.callDeadline).get(), req, &resp); !st.ok()) {
    auto e = err::Wrap("Cannot set device IDs", err::Error(StatusText(st)));
    log::Error(e.Text());
    return err::Fail(e);
  }
  return err::Ok();
}

void DefaultMasterClient::HandleDeviceChange(const dev::StatusChan& queue, Master::StubInterface& stub) {
  using Clock = std::chrono::steady_clock;
  std::uint32_t pending = 0;
  auto retryAt = Clock::time_point::min();
  while (true) {
    dev::StatusChangePtr change;
    auto got = queue->PopFor(timing.quiet, change);
    if (got == dev::StatusQueue::Wait::kClosed) {
      log::Error("Device status channel is disconnected");
      return;
    }
    if (got == dev::StatusQueue::Wait::kValue) {
      log::WithField("devID", change->DeviceID).Tracef("Status change: {} {}", change->Status, pending);
      if (change->Status != dev::data::Status::TCP_NOT_ALLOWED && change->Status != dev::data::Status::TLS_NOT_ALLOWED) {
        ++pending;
      }
      continue;
    }
    // A quiet period has passed.
    if (pending == 0 || Clock::now() < retryAt) continue;
    log::Trace(fmt::format("Set status change to master: {}", pending));
    if (auto st = SetDeviceIDList(connHandler.GetDeviceIDList(), stub); !st) {
      log::Error(fmt::format("Cannot handle device change: {}", st.error()));
      // The changes stay counted: the list goes again after a pause.
      retryAt = Clock::now() + timing.retry;
      continue;
    }
    pending = 0;
  }
}

void Start(const std::string& address, std::int32_t maxRecvSize, const util::cert::CertConfig& certs) {
  static DefaultMasterClient client(proto::socket::connection::GetConnectionHandler(), dev::GetManager(),
                                    command::GetClientCommandHandler(), command::GetCommandPool(), certs);
  util::thread::StartOrExit([address, maxRecvSize] { client.Run(address, maxRecvSize, nullptr, nullptr, nullptr); },
                            "master link")
      .detach();
}

}  // namespace relvane::gateway::master::client
