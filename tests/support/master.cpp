/*
 * Runs an in-process master server for the gateway under test, and starts gateways connected to
 * it. The gRPC handlers record what arrives in the MasterDouble's vectors under mu_ and signal
 * cv_, on which the waiting methods block. Commands go the other way: the open command stream is
 * published as a raw pointer, Send writes to it, and the reply comes back through the handler's
 * read loop. Handlers consult the switches a test sets, such as refusing, stalling or not reading.
 * The helpers at the end pack and unpack command bodies and build a gateway whose certificates
 * match the master's.
 */
#include "tests/support/master.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/devices.h"
#include "util/cert/cert.h"

namespace relvane::test {

namespace {

namespace uc = util::cert;
using namespace std::chrono_literals;

// Metadata values are not null-terminated, so the string is built from pointer and length. The
// placeholder keeps a missing key apart from one sent with an empty value.
std::string meta(const grpc::ServerContext* ctx) {
  auto it = ctx->client_metadata().find("gateway_session_id");
  if (it == ctx->client_metadata().end()) return MasterDouble::kNoMeta;
  return std::string(it->second.data(), it->second.size());
}

// Turns a failed Result into an exception that names the step, so set-up stops there instead of
// going on with an empty value.
template <typename T>
T must(util::err::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

MasterCerts MasterCerts::Make() {
  uc::PKIName name{"DE", "", "", "Master Test", "", "master test CA"};
  auto ca = must(uc::CreateCA(name, 1), "master CA");
  auto caPEM = uc::EncodeCertificatePEM(ca.der);
  // The new CA is read back from its own PEM to get the certificate object that the two signing
  // calls below take as issuer. The name is reused with only its common name changed.
  auto caCert = must(uc::DecodePEM(caPEM), "master CA");
  name.commonName = "master";
  auto server = must(uc::CreateServerCertificate(name, {"localhost"}, {"127.0.0.1"}, 1, caCert.get(), ca.key.get()),
                     "master server certificate");
  name.commonName = "gateway";
  auto gw = must(uc::CreateGatewayCertificate(name, "gateway", "gw-test", 1, caCert.get(), ca.key.get()),
                 "gateway certificate");
  MasterCerts c;
  c.caPEM = caPEM;
  c.serverCertPEM = uc::EncodeCertificatePEM(server.der);
  c.serverKeyPEM = must(uc::EncodePrivateKeyPEM(server.key.get()), "server key");
  c.gatewayCertPEM = uc::EncodeCertificatePEM(gw.der);
  c.gatewayKeyPEM = must(uc::EncodePrivateKeyPEM(gw.key.get()), "gateway key");
  return c;
}

void MasterCerts::WriteGatewayFiles(const std::string& dir) const {
  writeFile(dir + "/master_ca.crt", caPEM);
  writeFile(dir + "/gateway.crt", gatewayCertPEM);
  writeFile(dir + "/gateway_key.pem", gatewayKeyPEM);
}

class MasterDouble::Service final : public qnex::master::Master::Service {
 public:
  explicit Service(MasterDouble& m) : m_(m) {}

  grpc::Status Subscribe(grpc::ServerContext* ctx, const qnex::master::SubscribeRequest* req,
                         qnex::master::SubscribeResponse* resp) override {
    // Waiting releases the lock, so a test can change the switches meanwhile. A cancelled call
    // does not signal cv_, which is why the wait wakes every 50 ms to look at the context.
    std::unique_lock lock(m_.mu_);
    while (m_.stall_ && !ctx->IsCancelled()) m_.cv_.wait_for(lock, 50ms);
    // Checked after the stall, so a test can hold a call, decide to refuse it and then release it.
    if (m_.refuse_) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "gateway refused");
    // Session ids count up from 100 and go on across a restart of the server, so no two
    // subscriptions to one double share an id.
    Subscription s{req->gatewaycert(), meta(ctx), m_.nextSession_++};
    m_.subs_.push_back(s);
    resp->set_sessionid(s.sessionID);
    m_.cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status UpdateDeviceList(grpc::ServerContext* ctx, const qnex::master::UpdateDeviceListRequest* req,
                                qnex::master::UpdateDeviceListResponse*) override {
    std::lock_guard lock(m_.mu_);
    if (m_.refuseList_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "device list refused");
    m_.lists_.push_back({meta(ctx), req->sessionid(), {req->deviceids().begin(), req->deviceids().end()}});
    m_.cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status InitCommandChan(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<qnex::master::CommandRequest, qnex::master::CommandResponse>* stream) override {
    {
      // A newer stream simply replaces the published one; commands go to the stream opened last.
      std::lock_guard lock(m_.mu_);
      m_.cmdStream_ = stream;
      m_.cmdCtx_ = ctx;
      ++m_.streamsOpened_;
      m_.cmdMeta_.push_back(meta(ctx));
      m_.cv_.notify_all();
    }
    qnex::master::CommandResponse r;
    // Read runs without mu_, so tests can send and query while it blocks. A Read already under way
    // when reading is stopped may still take one more reply.
    while (m_.WaitReading(ctx) && stream->Read(&r)) {
      std::lock_guard lock(m_.mu_);
      m_.replies_.push_back(r);
      m_.cv_.notify_all();
    }
    {
      std::lock_guard lock(m_.mu_);
      // Only the stream still published is withdrawn; if the gateway has opened another since,
      // that one must stay usable. Send holds writeMu_ from before it picks up the pointer, so
      // once the pointer is cleared and writeMu_ has been taken below, no Send can still be using
      // this stream.
      if (m_.cmdStream_ == stream) {
        m_.cmdStream_ = nullptr;
        m_.cmdCtx_ = nullptr;
      }
    }
    // No write of a test may still be going on when the call ends.
    std::lock_guard w(m_.writeMu_);
    return grpc::Status::OK;
  }

  grpc::Status InitLogChan(grpc::ServerContext* ctx, grpc::ServerReader<qnex::master::RealtimeEvent>* reader,
                           qnex::master::InitLogChanResponse*) override {
    return relay(ctx, reader, &MasterDouble::events_);
  }

  grpc::Status InitDeviceStatusChan(grpc::ServerContext* ctx, grpc::ServerReader<qnex::master::DeviceStatus>* reader,
                                    qnex::master::InitDeviceStatusChanResponse*) override {
    return relay(ctx, reader, &MasterDouble::statuses_);
  }

 private:
  // One relay stream: read (and kept, or only counted) until the gateway
  // ends it, or ended at once as the relay mode says.
  template <typename Msg>
  grpc::Status relay(grpc::ServerContext* ctx, grpc::ServerReader<Msg>* reader,
                     std::vector<Relayed<Msg>> MasterDouble::*kept) {
    auto md = meta(ctx);
    // Counts the stream as open until the function returns by whichever path, so refused and
    // finished relays also leave their metadata on record.
    RelayCount open(m_, md);
    RelayMode mode;
    {
      std::lock_guard lock(m_.mu_);
      // The mode is read once per stream: a later change leaves streams already being read alone.
      mode = m_.relayMode_;
    }
    if (mode == RelayMode::kAbort) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "relays are refused");
    if (mode == RelayMode::kFinish) return grpc::Status::OK;
    Msg msg;
    while (m_.WaitReading(ctx, true) && reader->Read(&msg)) {
      std::lock_guard lock(m_.mu_);
      ++m_.relayed_;
      // The member pointer picks the vector for this message type, events_ or statuses_. The count
      // above rises even when the message is dropped.
      if (m_.keepRelayed_) (m_.*kept).push_back({md, msg});
      m_.cv_.notify_all();
    }
    return grpc::Status::OK;
  }

  // Takes mu_ both when made and when destroyed, so it must not begin or end its life while the
  // same thread holds that mutex.
  struct RelayCount {
    RelayCount(MasterDouble& m, const std::string& meta) : m(m) {
      std::lock_guard lock(m.mu_);
      ++m.openRelays_;
      m.relayMeta_.push_back(meta);
      m.cv_.notify_all();
    }
    ~RelayCount() {
      std::lock_guard lock(m.mu_);
      --m.openRelays_;
      m.cv_.notify_all();
    }
    MasterDouble& m;
  };
  MasterDouble& m_;
};

// The loop polls every 50 ms for the same reason as in Subscribe: cancellation does not signal
// cv_. A false result ends the caller's read loop, so a handler held here still finishes when its
// call is cancelled.
bool MasterDouble::WaitReading(grpc::ServerContext* ctx, bool relay) {
  std::unique_lock lock(mu_);
  while ((stopReading_ || (relay && stopRelays_)) && !ctx->IsCancelled()) cv_.wait_for(lock, 50ms);
  return !ctx->IsCancelled();
}

void MasterDouble::StopReadingRelays(bool stop) {
  {
    std::lock_guard lock(mu_);
    stopRelays_ = stop;
  }
  cv_.notify_all();
}

std::vector<std::string> MasterDouble::RelayMeta() const {
  std::lock_guard lock(mu_);
  return relayMeta_;
}

std::vector<qnex::master::CommandResponse> MasterDouble::Replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

std::size_t MasterDouble::ReplyCount() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

void MasterDouble::StopReading(bool stop) {
  {
    std::lock_guard lock(mu_);
    stopReading_ = stop;
  }
  cv_.notify_all();
}

int MasterDouble::OpenRelays() const {
  std::lock_guard lock(mu_);
  return openRelays_;
}

// No signal is needed, since nothing waits for a change of mode.
void MasterDouble::SetRelayMode(RelayMode mode) {
  std::lock_guard lock(mu_);
  relayMode_ = mode;
}

void MasterDouble::KeepRelayed(bool keep) {
  std::lock_guard lock(mu_);
  keepRelayed_ = keep;
}

std::size_t MasterDouble::RelayedCount() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

MasterDouble::MasterDouble(MasterCerts certs, Options options) : certs_(std::move(certs)), options_(options) {
  Start();
}

MasterDouble::~MasterDouble() { Stop(); }

// Does nothing while a server is running. The first start asks for port 0 and stores the port the
// system picked; later starts ask for that same number, so the address given to a gateway stays
// valid over a restart.
void MasterDouble::Start() {
  if (server_) return;
  service_ = std::make_unique<Service>(*this);
  // A client must present a certificate that chains to the master CA, or the TLS handshake fails
  // before a handler runs.
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = certs_.caPEM;
  opts.pem_key_cert_pairs.push_back({certs_.serverKeyPEM, certs_.serverCertPEM});
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::SslServerCredentials(opts), &selected);
  // By default the master takes pings as a server on gRPC's default
  // settings does, so that a gateway that pings more often than such a
  // master lets it loses its session in the tests too.
  if (options_.permissivePings) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 100);
    // Zero strikes means that no number of early pings ends the connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  }
  if (options_.maxConnectionAge.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, static_cast<int>(options_.maxConnectionAge.count()));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               static_cast<int>(options_.maxConnectionAgeGrace.count()));
  }
  // Flow-control windows stay at their initial size, so a stream that is not
  // read stops the gateway's writes after a known, small amount.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // The selected port stays 0 when binding fails, so both results are checked before the port is
  // stored.
  if (!server_ || selected == 0) throw std::runtime_error("the master double cannot listen");
  port_ = selected;
}

// Calls get two seconds to end by themselves before gRPC cancels them; Kill passes a deadline that
// has already come.
void MasterDouble::Stop() { shutdown(std::chrono::system_clock::now() + 2s); }

void MasterDouble::Kill() { shutdown(std::chrono::system_clock::now()); }

// Releases handlers held by a stall or by stopped reading, so that they can return while the
// server shuts down. Those three switches therefore stay off after a restart, while the refusals,
// the relay mode and the records carry over. The server goes before the service because it holds a
// plain pointer to it.
void MasterDouble::shutdown(std::chrono::system_clock::time_point deadline) {
  if (!server_) return;
  {
    std::lock_guard lock(mu_);
    stall_ = false;
    stopReading_ = false;
    stopRelays_ = false;
  }
  cv_.notify_all();
  server_->Shutdown(deadline);
  server_->Wait();
  server_.reset();
  service_.reset();
}

std::string MasterDouble::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void MasterDouble::RefuseSubscribe(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void MasterDouble::StallSubscribe(bool stall) {
  {
    std::lock_guard lock(mu_);
    stall_ = stall;
  }
  cv_.notify_all();
}

void MasterDouble::RefuseDeviceList(bool refuse) {
  std::lock_guard lock(mu_);
  refuseList_ = refuse;
}

std::vector<MasterDouble::Subscription> MasterDouble::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subs_;
}
std::vector<MasterDouble::DeviceList> MasterDouble::DeviceLists() const {
  std::lock_guard lock(mu_);
  return lists_;
}
std::vector<MasterDouble::Relayed<qnex::master::DeviceStatus>> MasterDouble::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}
std::vector<MasterDouble::Relayed<qnex::master::RealtimeEvent>> MasterDouble::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> MasterDouble::CommandStreamMeta() const {
  std::lock_guard lock(mu_);
  return cmdMeta_;
}

bool MasterDouble::WaitSession(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Waiting changes the condition variable, which unlike mu_ is not mutable, hence the cast in
  // this const method. The count includes streams that have ended: after one lost session, a count
  // of 2 waits for the gateway's next stream.
  return const_cast<std::condition_variable&>(cv_).wait_for(
      lock, timeout, [&] { return streamsOpened_ >= count && cmdStream_ != nullptr; });
}

bool MasterDouble::Send(const qnex::master::CommandRequest& cmd) {
  // Serves two ends: gRPC allows one write at a time on a stream, and the handler cannot return
  // while a write holds this mutex.
  std::lock_guard w(writeMu_);
  grpc::ServerReaderWriter<qnex::master::CommandRequest, qnex::master::CommandResponse>* stream;
  {
    // mu_ is held only to copy the pointer. Write can block on flow control, and the handlers need
    // mu_ to go on recording.
    std::lock_guard lock(mu_);
    stream = cmdStream_;
  }
  return stream != nullptr && stream->Write(cmd);
}

// Searches every reply kept so far, so one that came before the call is found at once. Replies are
// not removed; if an id occurs twice, the first is returned.
std::optional<qnex::master::CommandResponse> MasterDouble::WaitReply(std::uint32_t requestID,
                                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<qnex::master::CommandResponse> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : replies_) {
      if (r.requestid() == requestID) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<qnex::master::CommandResponse> MasterDouble::Call(qnex::master::CommandRequest cmd,
                                                                std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    // Overwrites any id the caller set. The command is taken by value, so the caller's copy is
    // unchanged, and concurrent calls get different ids.
    cmd.set_requestid(nextRequest_++);
  }
  if (!Send(cmd)) return std::nullopt;
  return WaitReply(cmd.requestid(), timeout);
}

void MasterDouble::EndCommandStream() {
  std::lock_guard lock(mu_);
  // Cancelling makes the handler's Read fail, and the handler then withdraws the stream itself.
  // The context is valid here because the handler clears the pointer under mu_ before it returns.
  if (cmdCtx_ != nullptr) cmdCtx_->TryCancel();
}

// Fills the type URL and the bytes by hand. With the default prefix, an ErrorResponse would be
// labelled type.googleapis.com/qnex.master.ErrorResponse; a test can pass another prefix to see
// how the gateway takes it.
qnex::master::CommandRequest Wrap(const google::protobuf::Message& req, std::vector<std::uint32_t> deviceIDs,
                                  std::string prefix) {
  qnex::master::CommandRequest cmd;
  cmd.set_requesttype(qnex::master::CommandRequest::CMD_WRAPPER);
  for (auto id : deviceIDs) cmd.add_deviceids(id);
  cmd.mutable_request()->set_type_url(prefix + req.GetDescriptor()->full_name());
  req.SerializeToString(cmd.mutable_request()->mutable_value());
  return cmd;
}

// Replies carry the prefix velorin.sdk/, unlike the default in Wrap, and it is compared exactly. A
// body of another type and one that does not parse both give nothing.
std::optional<qnex::master::ErrorResponse> ErrorOf(const qnex::master::CommandResponse& reply) {
  qnex::master::ErrorResponse e;
  if (reply.response().type_url() != "velorin.sdk/qnex.master.ErrorResponse") return std::nullopt;
  if (!e.ParseFromString(reply.response().value())) return std::nullopt;
  return e;
}

bool ResponseOf(const qnex::master::CommandResponse& reply, google::protobuf::Message* out) {
  // The type is compared before parsing, so a reply of another type leaves the caller's message
  // untouched.
  if (reply.response().type_url() != "velorin.sdk/" + out->GetDescriptor()->full_name()) return false;
  return out->ParseFromString(reply.response().value());
}

// Turns "SequenceNO:123 lost" into "SequenceNO:_ lost". Each search resumes just after the field
// name, so a masked field is not matched again. Digits that run to the end of the text are
// replaced up to there, and a field without digits still gets the underscore.
std::string WithoutSequence(std::string text) {
  constexpr std::string_view kField = "SequenceNO:";
  for (auto at = text.find(kField); at != std::string::npos; at = text.find(kField, at + kField.size())) {
    const auto from = at + kField.size();
    const auto to = text.find_first_not_of("0123456789", from);
    text.replace(from, (to == std::string::npos ? text.size() : to) - from, "_");
  }
  return text;
}

std::unique_ptr<Gateway> StartUnder(const MasterCerts& certs, const std::string& address,
                                    const std::function<void(const std::string&)>& prepare,
                                    const nlohmann::json& configPatch, std::map<std::string, std::string> env) {
  GatewayOptions o;
  o.args = {"-g", address};
  o.config_patch = configPatch;
  o.env = std::move(env);
  // Set after the caller's patch is copied in, so this level wins over one in the patch, while
  // other log settings there are kept.
  o.config_patch["log"]["level"] = 6;
  auto gw = std::make_unique<Gateway>(o);
  // The gateway object already has its directory but no process yet, so the files can be put in
  // place before Start. The prepare step comes last so that it can replace or remove any of them.
  MakeCertificates(gw->CertDir());
  certs.WriteGatewayFiles(gw->CertDir());
  if (prepare) prepare(gw->CertDir());
  gw->Start();
  return gw;
}

// The members are built in declared order: the master must be listening before its address can go
// to the gateway. They are destroyed in reverse, so the gateway stops while its master is still
// up. The reference is bound last, to the object that gwp owns.
Linked::Linked(std::optional<std::string> masterCA)
    : certs(MasterCerts::Make()), master(certs), gwp(StartUnder(certs, master.Address(), [&](const std::string& dir) {
        if (masterCA) std::ofstream(dir + "/master_ca.crt", std::ios::trunc) << *masterCA;
      })),
      gw(*gwp) {}

namespace {

// For 500 and 2000 this gives {"timeout": {"cmd": 500, "long_cmd": 500, "keep_alive": 2000}}.
// Without a keep-alive the key is left out, so the merge keeps whatever the generated
// configuration has.
nlohmann::json Timeouts(int timeoutMs, std::optional<int> keepAliveMs) {
  nlohmann::json t = {{"cmd", timeoutMs}, {"long_cmd", timeoutMs}};
  if (keepAliveMs) t["keep_alive"] = *keepAliveMs;
  return {{"timeout", t}};
}

}  // namespace

TimedLink::TimedLink(int timeoutMs, std::optional<int> keepAliveMs)
    : certs(MasterCerts::Make()),
      master(certs),
      gwp(StartUnder(certs, master.Address(), {}, Timeouts(timeoutMs, keepAliveMs))),
      gw(*gwp) {
  // Runs after StartUnder has returned, when the gateway already answers RPCs.
  AllowAll(gw);
}

}  // namespace relvane::test
