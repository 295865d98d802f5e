#pragma once

// Runs the real gateway binary for end-to-end tests: a private directory with
// a fresh CA and server certificate, a configuration with free ports and
// short time-outs, the process itself, and TLS clients of its services.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "service/admin/admin.grpc.pb.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"

namespace relvane::test {

// A directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port that nothing listens on at the moment of the call, on every
// address. Ports handed out by one process are never handed out twice.
std::uint16_t FreePort();

// Writes a CA and a server certificate for "localhost" and 127.0.0.1 (with
// their keys) into `dir` under the default file names.
void MakeCertificates(const std::string& dir);

// A CA of an operator's own and a client certificate it signed, with the
// certificate's key, in PEM: what rpc_server.client_ca_cert is given and what
// a client of such a gateway presents.
struct ClientPKI {
  std::string ca;
  std::string cert;
  std::string key;
};
ClientPKI MakeClientPKI(const std::string& name);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

struct GatewayOptions {
  // Merged over the generated configuration (objects key by key), so a test
  // can change one setting without repeating the others.
  nlohmann::json config_patch = nlohmann::json::object();
  // Extra command-line arguments after "-f <config>".
  std::vector<std::string> args;
  // Set in the process's environment, beside what the test's own holds.
  std::map<std::string, std::string> env;
  // Skip the certificates, for start-up failure tests.
  bool make_certificates = true;
  // Wait until the RPC server answers.
  bool wait_until_serving = true;
  // The certificate and key (PEM) that Channel() presents to the RPC
  // server; none when empty.
  std::string client_cert;
  std::string client_key;
  // The gateway's executable; the one built with the tests when empty (the
  // benchmarks run an earlier build this way).
  std::string binary;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options = {});
  ~Gateway();  // stops the process if it still runs
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Writes the configuration and starts the process; with
  // `wait_until_serving` returns once GetInfo answers over TLS.
  void Start();
  // Ends the process (SIGTERM, then SIGKILL) and returns its wait status.
  int Stop();
  // Waits at most `timeout` for the process to end by itself; its exit status,
  // or nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  // The gateway's output so far (standard output and standard error).
  std::string Log() const;
  // Waits until the output holds `text`; false after `timeout`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  pid_t Pid() const { return pid_; }
  std::uint16_t RPCPort() const { return rpc_port_; }
  std::uint16_t DevicePort() const { return device_port_; }
  std::uint16_t DeviceSSLPort() const { return device_ssl_port_; }
  const TempDir& Dir() const { return dir_; }
  std::string CertDir() const { return dir_.File("cert"); }
  std::string CACertPEM() const;
  std::string ConfigPath() const { return dir_.File("config.json"); }
  const nlohmann::json& Config() const { return config_; }

  // A new TLS channel to the RPC server, trusting only the test CA, with the
  // client certificate of the options.
  std::shared_ptr<grpc::Channel> Channel() const;
  // The same with this client certificate and key; none when empty.
  std::shared_ptr<grpc::Channel> ChannelAs(const std::string& cert_pem, const std::string& key_pem) const;
  std::unique_ptr<qnex::admin::Admin::Stub> Admin() const;
  std::unique_ptr<qnex::connect::Connect::Stub> Connect() const;
  std::unique_ptr<qnex::device::Device::Stub> Device() const;

 private:
  void WaitUntilServing();

  GatewayOptions options_;
  TempDir dir_;
  nlohmann::json config_;
  std::uint16_t rpc_port_ = 0;
  std::uint16_t device_port_ = 0;
  std::uint16_t device_ssl_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A client context with a deadline, so a broken gateway fails a test instead
// of hanging it.
std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Polls `pred` until it holds or `timeout` passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace relvane::test
