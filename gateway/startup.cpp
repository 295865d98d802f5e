#include "gateway/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "gateway/config/config.h"
#include "gateway/master/client/client.h"
#include "gateway/service/service.h"
#include "gateway/service/status_cap.h"
#include "gateway/service/stream.h"
#include "proto/command/config/config.h"
#include "proto/command/event/event.h"
#include "proto/command/server/server.h"
#include "proto/handler/accept/accept.h"
#include "proto/listener/listener.h"
#include "proto/socket/udp/udp.h"
#include "util/cert/storage.h"
#include "util/err/error.h"
#include "util/limits/request_bytes.h"
#include "util/log/log.h"
#include "util/mem/release.h"

namespace relvane::gateway {

namespace {

namespace err = util::err;
namespace log = util::log;

using config::GatewayConfig;

// The certificate section as the certificate component takes it.
util::cert::CertConfig certSection(const GatewayConfig& cfg) {
  util::cert::CertConfig c;
  c.Dir = cfg.Cert.Dir;
  c.CACert = cfg.Cert.CACert;
  c.CAKey = cfg.Cert.CAKey;
  c.ServerCert = cfg.Cert.ServerCert;
  c.ServerKey = cfg.Cert.ServerKey;
  c.MasterCACert = cfg.Cert.MasterCACert;
  c.GatewayCert = cfg.Cert.GatewayCert;
  c.GatewayKey = cfg.Cert.GatewayKey;
  return c;
}

err::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return err::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return out.str();
}

// The server's certificate chain and key in PEM form, checked to belong
// together so that a broken pair fails here rather than at the first client.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

err::Result<KeyPair> loadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = readFile(cert_path);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = readFile(key_path);
  if (!key_pem) return std::unexpected(key_pem.error());

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())),
                                                     &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return err::Fail(fmt::format("failed to find any PEM certificate in {}", cert_path));
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())),
                                                    &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return err::Fail(fmt::format("failed to find any PEM private key in {}", key_path));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return err::Fail("private key does not match public key");
  }
  return KeyPair{std::move(*cert_pem), std::move(*key_pem)};
}

// The TLS options of the RPC port: by default no client certificate is asked
// for; with rpc_server.client_ca_cert set, every client must present one
// that a CA of that file signed. Nothing when the file is unusable (logged).
std::optional<grpc::SslServerCredentialsOptions> rpcTLSOptions(const GatewayConfig& cfg) {
  const std::string& path = cfg.RPCServer.ClientCACert;
  if (path.empty()) {
    // The port listens on every address, so anyone who reaches it is served.
    log::Warn(fmt::format(
        "The RPC server on port {} accepts clients without a certificate from every address: anyone who reaches it "
        "can call every service, including the issuing of certificates signed by the gateway's CA. Set "
        "rpc_server.client_ca_cert to require client certificates",
        cfg.RPCServer.Port));
    return grpc::SslServerCredentialsOptions(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  auto fail = [&](const std::string& why) -> std::optional<grpc::SslServerCredentialsOptions> {
    log::Error(fmt::format("Cannot use rpc_server.client_ca_cert {}: {}", path, why));
    return std::nullopt;
  };
  auto pem = readFile(path);
  if (!pem) return fail(pem.error().Text());
  // A file without a certificate would shut every client out without saying
  // why: it ends the start instead.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> first(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  ERR_clear_error();
  if (!first) return fail("no PEM certificate found");
  log::Info(fmt::format("The RPC server requires client certificates signed by a CA of {}", path));
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = std::move(*pem);
  return opts;
}

// Binds the port once on every address to learn whether it is free, so that
// a port in use is reported with the system's reason.
err::Status checkListen(std::int32_t port) {
  const auto fail = [port](int e) {
    return err::Fail(fmt::format("listen tcp :{}: bind: {}", port, std::strerror(e)));
  };
  if (port < 0 || port > 65535) return err::Fail(fmt::format("listen tcp :{}: invalid port", port));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(e);
    return err::Ok();
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(e);
  return err::Ok();
}

// The threads the RPC server may run unary calls on: enough for every
// device command a client set waits for at once, far from what a client
// opening calls without end would otherwise get.
constexpr int kMaxRPCThreads = 512;

// A client connection that carries nothing for a minute is pinged, and one
// that does not answer within 20 s is ended: a client that vanished leaves
// within 80 s of its last word (rpc_server.ping_idle_ms, ping_timeout_ms).
constexpr int kDefaultPingIdleMs = 60'000;
constexpr int kDefaultPingTimeoutMs = 20'000;

// The memory quota of the RPC server: see startGRPCServer.
std::size_t RequestQuota(std::size_t requestBytes, std::size_t maxRecvSize) {
  const auto twice = [](std::size_t n) { return n > SIZE_MAX / 2 ? SIZE_MAX : 2 * n; };
  return std::max(twice(requestBytes), twice(maxRecvSize));
}

// Devices find the gateway's UDP socket on this port, whatever the device
// server's TCP ports are.
constexpr std::uint16_t kUDPPort = 51212;

struct DeviceServers {
  bool udp_open = false;
};

// The plain and TLS device listeners with admission, then the UDP socket,
// whose failure start-up survives.
err::Result<DeviceServers> startDeviceServer(const GatewayConfig& cfg) {
  // Events that admitted devices push go to the real-time log channels.
  proto::command::event::InstallEventReceiver();
  proto::command::event::StartRealtimeCountReport();
  // Their matching requests go to the server-matching subscriber.
  proto::command::server::InstallServerReceiver();
  auto& server = proto::listener::GetDeviceServer();
  if (auto st = server.Start(cfg.DeviceServer.Port, cfg.DeviceServer.SSLPort, proto::handler::accept::Accept); !st) {
    log::Error(fmt::format("Cannot start the device server: {}\n", st.error()));
    return std::unexpected(st.error());
  }
  DeviceServers servers;
  if (auto st = proto::socket::udp::GetUDPHandler().InitUDP(cfg.DeviceServer.IP, kUDPPort); !st) {
    log::Error(fmt::format("Cannot start udp server: {}", st.error()));
  } else {
    servers.udp_open = true;
  }
  return servers;
}

void stopDeviceServers(const DeviceServers& servers) {
  if (servers.udp_open) proto::socket::udp::GetUDPHandler().CloseUDP();
  proto::listener::GetDeviceServer().Stop();
}

err::Result<std::unique_ptr<grpc::Server>> startGRPCServer(const GatewayConfig& cfg,
                                                           std::shared_ptr<grpc::ServerCredentials> creds) {
  const std::int32_t port = cfg.RPCServer.Port;
  if (auto st = checkListen(port); !st) {
    log::Error(fmt::format("Cannot start the GRPC server: {}\n", st.error()));
    return std::unexpected(st.error());
  }
  grpc::ServerBuilder builder;
  // Unary calls each hold a thread of the server while they run; past the
  // bound a call is answered RESOURCE_EXHAUSTED instead of starting one more.
  grpc::ResourceQuota quota("rpc_server");
  quota.SetMaxThreads(kMaxRPCThreads);
  // What the requests in progress hold. Once decoded, a unary call's
  // request is counted by its adapter against the budget; before that, while
  // it arrives, gRPC holds it, and gRPC reads every request whole as soon as
  // its call comes, before any code of ours could refuse it. Only gRPC's
  // memory quota bounds that part, and when the quota is exceeded gRPC
  // cancels streams of its connections at random (RESOURCE_EXHAUSTED,
  // "Buffers full"), another client's included: so it is the last bound,
  // set at twice the budget, where uploads that the budget refuses pile up
  // only in a flood, and never below twice the largest request, which must
  // always get through.
  const auto requestBytes = static_cast<std::size_t>(
      cfg.RPCServer.MaxRequestBytes.value_or(static_cast<std::int64_t>(util::limits::kDefaultRequestBytes)));
  util::limits::GetRequestBytes().SetLimit(requestBytes);
  quota.Resize(RequestQuota(requestBytes, static_cast<std::size_t>(cfg.RPCServer.MaxRecvSize)));
  builder.SetResourceQuota(quota);
  // Streams hold no thread; their number has its own bound, and the events
  // queued for them (and for a master's relays) a budget of bytes.
  service::SetMaxStreams(
      static_cast<std::size_t>(cfg.RPCServer.MaxStreams.value_or(static_cast<std::int32_t>(service::kDefaultMaxStreams))));
  proto::command::event::QueuedEventBudget()->SetLimit(static_cast<std::size_t>(cfg.RPCServer.MaxQueuedEventBytes.value_or(
      static_cast<std::int64_t>(proto::command::event::kDefaultQueuedEventBytes))));
  int selected = 0;
  builder.AddListeningPort(fmt::format("[::]:{}", port), std::move(creds), &selected);
  builder.SetMaxReceiveMessageSize(cfg.RPCServer.MaxRecvSize);
  // A second process on the same port must fail to start, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // A client whose link is cut without a word (no FIN, no RST) leaves
  // streams that only wait for events, so no write of ours ever fails on
  // them, and TCP alone would not notice for hours. A connection that has
  // carried nothing for a while is pinged, and ended when the answer does
  // not come in time: its streams end, and their places and queued events go
  // back. Connections with no call open are pinged too (the setting also lets
  // such clients ping on the five-minute interval gRPC allows with calls, not
  // only every two hours), and the pings go on however long the connection
  // carries no data: gRPC would otherwise stop at the second ping until data
  // flows. How often clients themselves may ping stays gRPC's default.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, cfg.RPCServer.PingIdleMs.value_or(kDefaultPingIdleMs));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, cfg.RPCServer.PingTimeoutMs.value_or(kDefaultPingTimeoutMs));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  service::Init(builder, certSection(cfg));
  // No status message outgrows what a client on default settings reads.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(service::StatusCapInterceptor());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    auto e = err::Error(fmt::format("listen tcp :{}: cannot listen", port));
    log::Error(fmt::format("Cannot start the GRPC server: {}\n", e));
    return err::Fail(e);
  }
  if (auto st = service::streams::Start(); !st) {
    log::Error(fmt::format("Cannot start the GRPC server: {}\n", st.error()));
    return err::Fail(st.error());
  }
  return server;
}

void startGRPCClient(const std::string& master_address, const GatewayConfig& cfg) {
  std::string address = master_address;
  if (address.empty() && cfg.MasterGateway.Use) {
    address = fmt::format("{}:{}", cfg.MasterGateway.IP, cfg.MasterGateway.Port);
  }
  if (address.empty()) return;
  master::client::Start(address, cfg.RPCServer.MaxRecvSize, certSection(cfg));
}

}  // namespace

int Start(const std::string& master_address) {
  // Before the threads that serve requests exist: what bursts of large
  // requests leave behind goes back to the system.
  util::mem::TuneAllocator();
  util::mem::StartReleasing();
  const GatewayConfig& cfg = config::GetGatewayConfig();
  // A value out of range would otherwise be cut to fit or turn a limit off
  // without a word; nothing starts with it.
  const bool masterPortUsed = master_address.empty() && cfg.MasterGateway.Use;
  if (auto st = config::CheckRanges(cfg, masterPortUsed); !st) {
    log::Error(fmt::format("Invalid configuration in {}: {}", cfg.Path, st.error()));
    return 1;
  }
  // An address a device's server field cannot hold is never cut: the gateway
  // starts, and switching a device to connect in is refused until it is fixed.
  if (auto addr = proto::command::config::ConfiguredServerAddress(); !addr)
    log::Warn(fmt::format("{}: devices cannot be told to connect to the gateway (SetConnectionMode to "
                          "DEVICE_TO_SERVER is refused)",
                          addr.error()));
  const auto certs = certSection(cfg);

  // What a `relvane -c` killed half-way left goes before anything is read.
  if (auto cleaned = util::cert::CleanCertificateDirectory(certs); !cleaned)
    log::Warn(fmt::format("Cannot clean the certificate directory: {}", cleaned.error()));

  auto pair = loadKeyPair(certs.Path(cfg.Cert.ServerCert), certs.Path(cfg.Cert.ServerKey));
  if (!pair) {
    log::Error(fmt::format("Cannot get the certificates for the gateway: {}", pair.error()));
    log::Error("You have to create or import certificates first. To create new self-signed certificates, run relvane -c");
    return 1;
  }
  auto opts = rpcTLSOptions(cfg);
  if (!opts) return 1;  // logged
  opts->pem_key_cert_pairs.push_back({pair->key_pem, pair->cert_pem});
  auto creds = grpc::SslServerCredentials(*opts);

  auto devices = startDeviceServer(cfg);
  if (!devices) {
    log::Error(fmt::format("Cannot start the device server: {}", devices.error()));
    log::Error("Please check if the port or ssl_port of device_server is already used by other applications");
    return 1;
  }

  auto server = startGRPCServer(cfg, std::move(creds));
  if (!server) {
    log::Error(fmt::format("Cannot start the GRPC server: {}", server.error()));
    log::Error("Please check if the port of rpc_server is already used by other applications");
    stopDeviceServers(*devices);
    return 1;
  }

  startGRPCClient(master_address, cfg);

  (*server)->Wait();
  return 0;
}

}  // namespace relvane::gateway
