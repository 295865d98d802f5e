#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::gateway::config {

// The gateway's settings, read once from one JSON file at start-up. A record
// decoded from a file holds zero, false or empty for every key the file
// lacks; SetDefault puts in the values used when the file cannot be read.
struct CertConfig {
  std::string Dir;
  std::string CACert;
  std::string CAKey;
  std::string ServerCert;
  std::string ServerKey;
  std::string MasterCACert;
  std::string GatewayCert;
  std::string GatewayKey;
};

struct ServerConfig {
  std::string IP;
  std::int32_t Port = 0;
  std::int32_t SSLPort = 0;
  std::int32_t ReconnectInterval = 0;  // milliseconds
};

// Whole milliseconds.
struct TimeoutConfig {
  std::int64_t CmdTimeout = 0;
  std::int64_t LongCmdTimeout = 0;
  std::int64_t InputCmdTimeout = 0;
  std::int64_t FaceInputCmdTimeout = 0;
  std::int64_t UpgradeCmdTimeout = 0;
  std::int64_t KeepAliveTimeout = 0;
};

struct GatewayNetworkConfig {
  std::string IP;
  std::int32_t Port = 0;
  std::int32_t MaxRecvSize = 0;  // bytes
  // PEM file of the CAs whose client certificates the RPC port requires;
  // empty: any TLS client is served. Resolved against the file's directory.
  std::string ClientCACert;
  // The most streams (status, real-time events, matching requests) open at
  // once; a stream past it is refused. Unset: 4096.
  std::optional<std::int32_t> MaxStreams;
  // The bytes the events queued for real-time subscribers (streams and a
  // master's relays) may hold together; past it an event is dropped for the
  // subscriber it does not fit. Unset: 64 MiB.
  std::optional<std::int64_t> MaxQueuedEventBytes;
  // The bytes the unary calls in progress may hold of their requests; past
  // it a large call is refused RESOURCE_EXHAUSTED. Unset: 256 MiB.
  std::optional<std::int64_t> MaxRequestBytes;
  // How long a client connection may carry nothing before the server pings
  // it, and how long the ping's answer may take before the connection is
  // ended with its streams. Milliseconds; unset: 60,000 and 20,000.
  std::optional<std::int32_t> PingIdleMs;
  std::optional<std::int32_t> PingTimeoutMs;
};

struct MasterGatewayNetworkConfig {
  bool Use = false;
  std::string IP;
  std::int32_t Port = 0;
};

// Replacements for the keys devices share with the gateway. Unset values keep
// the built-in ones. Secret: never printed or logged.
struct KeysConfig {
  std::optional<std::array<std::uint8_t, 32>> CommunicationKey;
  std::optional<std::array<std::uint8_t, 32>> PinHashKey;
  std::optional<std::uint8_t> PadByte;

  bool Any() const { return CommunicationKey || PinHashKey || PadByte; }
};

struct GatewayConfig {
  CertConfig Cert;                           // "cert"
  ServerConfig DeviceServer;                 // "device_server"
  TimeoutConfig Timeout;                     // "timeout"
  GatewayNetworkConfig RPCServer;            // "rpc_server"
  MasterGatewayNetworkConfig MasterGateway;  // "master_gateway"
  util::log::LogConfig Log;                  // "log"
  KeysConfig Keys;                           // "keys" (optional)

  // The file the record was read from, for messages.
  std::string Path;

  // Puts every default in place, overwriting all fields (the path stays).
  void SetDefault();
};

// Decodes JSON text into a record that starts empty. Keys match without
// regard to letter case, unknown keys are ignored, a value of the wrong type
// or range is an error.
util::err::Result<GatewayConfig> DecodeConfig(std::string_view text);

// Reads and decodes the file into the process-wide record and resolves
// cert.dir, log.filename and rpc_server.client_ca_cert against the file's
// directory; on failure the record holds every default and the error is
// returned.
util::err::Status ReadConfig(const std::string& path);

// ReadConfig, then on success copies the device-side sections and the key
// settings and applies the log section; on failure applies the default log
// settings and returns the error.
util::err::Status InitConfig(const std::string& path);

// The ranges the gateway serves with, checked once before anything starts:
// every port from 1 to 65535, rpc_server.max_recv_size from 1 KiB to 2 GiB
// (the largest 32-bit value), every time-out above 0 ms and
// rpc_server.max_streams, when given, above 0, and
// rpc_server.max_queued_event_bytes and max_request_bytes, when given, from
// 1 MiB. A wider port
// would be cut to 16 bits and listen or dial elsewhere, a size below 1 KiB
// refuses nearly every call and a time-out of 0 ends every device command at
// once. master_gateway.port is checked only when `masterPortUsed` (the
// master client dials it). The error names the first key out of range.
util::err::Status CheckRanges(const GatewayConfig& c, bool masterPortUsed);

// The process-wide record: written during start-up only, read freely later.
GatewayConfig& GetGatewayConfig();

}  // namespace relvane::gateway::config

// Records print with each field's name before its value; key settings print
// masked.
template <>
struct fmt::formatter<relvane::gateway::config::CertConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::CertConfig& c, format_context& ctx) const -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::ServerConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::ServerConfig& c, format_context& ctx) const -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::TimeoutConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::TimeoutConfig& c, format_context& ctx) const -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::GatewayNetworkConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::GatewayNetworkConfig& c, format_context& ctx) const
      -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::MasterGatewayNetworkConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::MasterGatewayNetworkConfig& c, format_context& ctx) const
      -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::KeysConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::KeysConfig& c, format_context& ctx) const -> decltype(ctx.out());
};
template <>
struct fmt::formatter<relvane::gateway::config::GatewayConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::gateway::config::GatewayConfig& c, format_context& ctx) const -> decltype(ctx.out());
};
