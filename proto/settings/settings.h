#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace relvane::proto::settings {

// The device-side copies of the gateway configuration, read by the link layer
// and every device command. They start with the defaults and are written once
// at start-up (tests may set them before starting anything).
struct CertConfig {
  std::string Dir = "cert";
  std::string CACert = "ca.crt";
  std::string ServerCert = "server.crt";
  std::string ServerKey = "server_key.pem";
};

struct ServerConfig {
  std::string IP;
  std::int32_t Port = 51212;
  std::int32_t SSLPort = 51213;
  // Read by the reconnection worker while start-up may replace it.
  std::atomic<std::int32_t> ReconnectInterval{30000};
};

// Whole milliseconds; no bounds (0 ends every wait for a reply at once).
struct TimeoutConfig {
  std::int64_t CmdTimeout = 5000;
  std::int64_t LongCmdTimeout = 10000;
  std::int64_t InputCmdTimeout = 10000;
  std::int64_t FaceInputCmdTimeout = 60000;
  std::int64_t UpgradeCmdTimeout = 30000;
  std::int64_t KeepAliveTimeout = 32000;
};

CertConfig& GetCertConfig();
ServerConfig& GetServerConfig();
TimeoutConfig& GetTimeoutConfig();

}  // namespace relvane::proto::settings
