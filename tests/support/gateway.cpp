/*
 * Runs the gateway binary as a child process of the test, with its own temporary directory,
 * certificates, ports and config file. Start writes the config, forks, and by default polls an RPC
 * until the gateway answers; Stop ends the child and checks its output. The pid and the exit
 * status are the state these steps share: once the child has been reaped, its status is kept and
 * later calls answer from it. Channels and stubs use the ports of the latest Start, so they are
 * made after it.
 */
#include "tests/support/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/cert/cert.h"
#include "util/cert/dialogue.h"
#include "util/cert/storage.h"

namespace relvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, which
  // then holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "relvane-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::uint16_t FreePort() {
  static std::mutex mu;
  // The probing socket is closed before the port is used, so the system could offer the same port
  // again. This set keeps ports distinct within the process, such as the three that Start asks for
  // in a row.
  static std::set<std::uint16_t> given;
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Turning V6ONLY off makes the socket cover IPv4 as well, so a port in use on either side is
    // not picked.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    // The port stays 0 from the initializer, which lets the system choose one; getsockname then
    // reads it back.
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    std::uint16_t port = ntohs(addr.sin6_port);
    // The fixed UDP port of the gateway is never handed out for TCP either,
    // to keep test logs free of confusion.
    if (port == 51212 || port == 51213 || !given.insert(port).second) continue;
    return port;
  }
  throw std::runtime_error("no free port");
}

void MakeCertificates(const std::string& dir) {
  auto config = util::cert::CertConfig::Defaults();
  config.Dir = dir;
  fs::create_directories(dir);
  auto st = util::cert::CreateLocalCertificates(config);
  if (!st) throw std::runtime_error("cannot create test certificates: " + st.error().Text());
}

ClientPKI MakeClientPKI(const std::string& name) {
  util::cert::PKIName subject;
  subject.organization = name;
  auto ca = util::cert::CreateCA(subject, 1);
  if (!ca) throw std::runtime_error("cannot create a client CA: " + ca.error().Text());
  // Signing needs a parsed certificate, so the CA's DER goes through PEM and back. A decoding
  // error is passed on to the check of the client certificate below.
  auto ca_cert = util::cert::DecodePEM(util::cert::EncodeCertificatePEM(ca->der));
  subject.commonName = name + " client";
  auto client = ca_cert ? util::cert::CreateServerCertificate(subject, {}, {}, 1, ca_cert->get(), ca->key.get())
                        : std::unexpected(ca_cert.error());
  if (!client) throw std::runtime_error("cannot create a client certificate: " + client.error().Text());
  auto key = util::cert::EncodePrivateKeyPEM(client->key.get());
  if (!key) throw std::runtime_error("cannot encode a client key: " + key.error().Text());
  // The CA key is not returned, so nothing more can be signed by this CA afterwards.
  return {util::cert::EncodeCertificatePEM(ca->der), util::cert::EncodeCertificatePEM(client->der), std::move(*key)};
}

// A file that cannot be opened reads as an empty string, so Log() is empty before the first start.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// Objects are merged key by key, while other values replace the old one whole. A patch of
// {"timeout": {"cmd": 100}} changes cmd and leaves long_cmd at 3000. A null value is stored as
// null and doesn't remove the key.
void merge(nlohmann::json& base, const nlohmann::json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_object() && base.contains(it.key()) && base[it.key()].is_object()) {
      merge(base[it.key()], it.value());
    } else {
      base[it.key()] = it.value();
    }
  }
}

}  // namespace

Gateway::Gateway(GatewayOptions options) : options_(std::move(options)) {}

Gateway::~Gateway() {
  if (pid_ > 0 && !exit_status_) Stop();
}

std::string Gateway::CACertPEM() const { return ReadFile(CertDir() + "/ca.crt"); }

void Gateway::Start() {
  // Existing certificates are kept, so a gateway started again in the same directory still matches
  // clients that hold its CA.
  if (options_.make_certificates && !fs::exists(CertDir() + "/server.crt")) MakeCertificates(CertDir());
  // A port picked as free can be taken by someone else before the gateway
  // binds it; a start that fails that way is retried on new ports.
  for (int attempt = 0;; ++attempt) {
    rpc_port_ = FreePort();
    device_port_ = FreePort();
    device_ssl_port_ = FreePort();
    config_ = {
        {"cert",
         {{"dir", CertDir()},
          {"ca_cert", "ca.crt"},
          {"ca_key", "ca_key.pem"},
          {"server_cert", "server.crt"},
          {"server_key", "server_key.pem"},
          {"master_ca_cert", "master_ca.crt"},
          {"gateway_cert", "gateway.crt"},
          {"gateway_key", "gateway_key.pem"}}},
        {"device_server",
         {{"ip", ""}, {"port", device_port_}, {"ssl_port", device_ssl_port_}, {"reconnect_interval", 1000}}},
        {"timeout",
         {{"cmd", 2000},
          {"long_cmd", 3000},
          {"input_cmd", 3000},
          {"face_input_cmd", 3000},
          {"upgrade_cmd", 5000},
          {"keep_alive", 32000}}},
        {"rpc_server", {{"ip", "localhost"}, {"port", rpc_port_}, {"max_recv_size", 75497472}}},
        {"master_gateway", {{"use", false}, {"ip", ""}, {"port", 4010}}},
        {"log",
         {{"level", 5},
          {"use_file", false},
          {"filename", "logs/sdk"},
          {"max_size_MB", 100},
          {"max_days", 30},
          {"max_backups", 100}}},
    };
    merge(config_, options_.config_patch);
    // The patch may have replaced the ports, so they are read back; otherwise clients would
    // connect to the ones picked above.
    rpc_port_ = config_["rpc_server"]["port"].get<std::uint16_t>();
    device_port_ = config_["device_server"]["port"].get<std::uint16_t>();
    device_ssl_port_ = config_["device_server"]["ssl_port"].get<std::uint16_t>();
    {
      // The inner block closes the stream, so the whole config is on disk before the child reads
      // it.
      std::ofstream out(ConfigPath());
      out << config_.dump(2);
    }

    std::vector<std::string> args = {options_.binary.empty() ? std::string(RELVANE_BINARY) : options_.binary, "-f",
                                     ConfigPath()};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change from here until exec. The same
    // holds for envp and envs.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      // Only the name before '=' is compared. An inherited variable that the options also set is
      // dropped, so each overridden name is passed once, with the new value.
      if (!options_.env.contains(std::string(var.substr(0, var.find('='))))) envs.emplace_back(var);
    }
    for (const auto& [name, value] : options_.env) envs.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // These strings are built before the fork because the child must not allocate memory.
    const std::string log_path = dir_.File("gateway.log");
    const std::string cwd = dir_.Path();
    const pid_t parent = ::getpid();

    // The status of an earlier run would make WaitExit report the new child as ended.
    exit_status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come; a changed parent
      // pid reveals that case.
      if (::getppid() != parent) ::_exit(127);
      // Appending keeps the output of earlier attempts and runs in the same log.
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (!options_.wait_until_serving) return;
    try {
      WaitUntilServing();
      return;
    } catch (const std::exception&) {
      // Attempts 0 to 2 may be retried, so there are at most four starts. Running() also reaps the
      // ended child before pid_ is overwritten.
      if (attempt < 3 && !Running() && Log().find("already used") != std::string::npos) continue;
      throw;
    }
  }
}

void Gateway::WaitUntilServing() {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) throw std::runtime_error("the gateway ended during start-up:\n" + Log());
    // A new channel for each probe avoids the reconnect backoff that a channel keeps after a
    // refused connection.
    auto stub = Admin();
    qnex::admin::GetInfoRequest req;
    qnex::admin::GetInfoResponse resp;
    auto ctx = Ctx(1s);
    if (stub->GetInfo(ctx.get(), req, &resp).ok()) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the gateway did not start serving:\n" + Log());
}

// This asks the system once and reaps the child if it has ended, which is why it isn't const.
bool Gateway::Running() { return pid_ > 0 && !WaitExit(0ms).has_value(); }

std::optional<int> Gateway::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; another waitpid on it would fail.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: on Linux an exit
      // code of 1 is stored as 256.
      exit_status_ = status;
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // The time is checked after waitpid, so a timeout of zero still polls once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

int Gateway::Stop() {
  if (pid_ <= 0) return -1;
  // A reaped pid may already belong to another process, so signals go only to a child whose status
  // is still unknown.
  if (!exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(10s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(10s);
    }
  }
  // A sanitizer report in the gateway's output fails the test that ran it.
  auto log = Log();
  // EXPECT records the failure and carries on, so the exit status is still returned.
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  return exit_status_.value_or(-1);
}

std::string Gateway::Log() const { return ReadFile(dir_.File("gateway.log")); }

bool Gateway::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::shared_ptr<grpc::Channel> Gateway::Channel() const {
  return ChannelAs(options_.client_cert, options_.client_key);
}

std::shared_ptr<grpc::Channel> Gateway::ChannelAs(const std::string& cert_pem, const std::string& key_pem) const {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = CACertPEM();
  ssl.pem_cert_chain = cert_pem;
  ssl.pem_private_key = key_pem;
  grpc::ChannelArguments args;
  // -1 lifts the message size limit on the client side; gRPC's default for receiving is 4 MB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Each channel stands alone, so a test that closes one never affects another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A literal address needs no resolver; the name checked against the
  // server certificate stays "localhost".
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", rpc_port_), grpc::SslCredentials(ssl), args);
}

std::unique_ptr<qnex::admin::Admin::Stub> Gateway::Admin() const { return qnex::admin::Admin::NewStub(Channel()); }
std::unique_ptr<qnex::connect::Connect::Stub> Gateway::Connect() const {
  return qnex::connect::Connect::NewStub(Channel());
}
std::unique_ptr<qnex::device::Device::Stub> Gateway::Device() const {
  return qnex::device::Device::NewStub(Channel());
}

// The deadline is a point in time that starts running here, so make the context right before the
// call. A ClientContext serves one call and cannot be copied or moved, hence the pointer.
std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

}  // namespace relvane::test
