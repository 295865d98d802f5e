/*
 * Loads the gateway's JSON configuration into one process-wide record and hands its sections to
 * the device settings, the key settings and the logger. InitConfig calls ReadConfig, which reads
 * the file, has DecodeConfig parse and decode it, and moves the result into the record behind
 * GetGatewayConfig; on failure that record gets the defaults. Decoding is driven by tables of
 * Field entries, and a section is itself a Field whose setter runs DecodeObject on its own table.
 * CheckRanges is a separate step that neither function runs. The formatters at the end render the
 * records for the log.
 */
#include "gateway/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/settings/settings.h"
#include "util/conv/path.h"
#include "util/crypto/keys.h"

namespace relvane::gateway::config {
namespace {

using json = nlohmann::ordered_json;
using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;
namespace log = util::log;

// One key of a section: its name in the file and how its value is stored.
template <typename Rec>
struct Field {
  // Spelled as errors should show it; a file may differ in the case of ASCII letters.
  std::string_view key;
  // Checks the JSON type, stores the value in the record and returns an error otherwise. The last
  // parameter is the dotted path of the key, such as "device_server.port", and serves only for
  // error texts.
  std::function<Status(const json&, Rec&, const std::string& where)> set;
};

// Names the JSON type for error texts; all three number forms of the library count as one kind.
std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Numbers are quoted in full because a wrong one is usually out of range or a fraction, while
// other kinds are only named. A port of 3000000000 gives "cannot unmarshal number 3000000000 into
// field device_server.port of type int32".
Error TypeError(const json& v, const std::string& where, std::string_view type) {
  if (v.is_number()) {
    return Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", v.dump(), where, type));
  }
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), where, type));
}

// Stores an integer only if it fits the target type, and leaves the target untouched otherwise.
// Fractions are refused even when whole, so 5.0 is an error for an integer key.
template <typename Int>
Status SetInt(const json& v, Int& out, const std::string& where, std::string_view type) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both. The two are split because a value above the int64 maximum
  // would turn negative if read as signed and could then pass the range test.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(n);
      return Ok();
    }
  } else if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Only the upper bound matters here, since the value cannot be negative.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(n);
      return Ok();
    }
  }
  return Fail(TypeError(v, where, type));
}

// This helper and the ones below build a Field from a key and a pointer to member. The setter
// captures the pointer, not a record, so one table can serve any number of records.
template <typename Rec>
Field<Rec> Text(std::string_view key, std::string Rec::* member) {
  return {key, [member](const json& v, Rec& r, const std::string& where) -> Status {
            if (!v.is_string()) return Fail(TypeError(v, where, "string"));
            r.*member = v.get<std::string>();
            return Ok();
          }};
}
template <typename Rec>
Field<Rec> Int32(std::string_view key, std::int32_t Rec::* member) {
  return {key, [member](const json& v, Rec& r, const std::string& where) {
            return SetInt(v, r.*member, where, "int32");
          }};
}
template <typename Rec>
Field<Rec> Int64(std::string_view key, std::int64_t Rec::* member) {
  return {key, [member](const json& v, Rec& r, const std::string& where) {
            return SetInt(v, r.*member, where, "int64");
          }};
}
// A key that has no value unless the file gives one.
template <typename Rec, typename Int>
Field<Rec> Optional(std::string_view key, std::optional<Int> Rec::* member, std::string_view type) {
  return {key, [member, type](const json& v, Rec& r, const std::string& where) -> Status {
            // Decoded into a local first, so a failed conversion leaves the member without a value
            // instead of with a 0 that would look configured.
            Int n = 0;
            if (auto st = SetInt(v, n, where, type); !st) return st;
            r.*member = n;
            return Ok();
          }};
}
template <typename Rec>
Field<Rec> Bool(std::string_view key, bool Rec::* member) {
  return {key, [member](const json& v, Rec& r, const std::string& where) -> Status {
            if (!v.is_boolean()) return Fail(TypeError(v, where, "bool"));
            r.*member = v.get<bool>();
            return Ok();
          }};
}
// Decodes a 32-byte key from 64 hexadecimal digits in either case. The length is checked before
// the loop, so the index i / 2 stays within 0 to 31.
Field<KeysConfig> Key(std::string_view key, std::optional<std::array<std::uint8_t, 32>> KeysConfig::* member) {
  return {key, [member](const json& v, KeysConfig& r, const std::string& where) -> Status {
            // The value never appears in the error: it is a secret.
            auto bad = Error(fmt::format("json: field {} must be a string of 64 hexadecimal digits", where));
            if (!v.is_string()) return Fail(bad);
            const auto& s = v.get_ref<const std::string&>();
            if (s.size() != 64) return Fail(bad);
            std::array<std::uint8_t, 32> k{};
            for (std::size_t i = 0; i < 64; ++i) {
              char c = s[i];
              int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
              if (d < 0) return Fail(bad);
              // Two digits make one byte, the high half first: "a7" makes the byte 0x0a at the
              // first digit and 0xa7 at the second.
              k[i / 2] = static_cast<std::uint8_t>(k[i / 2] << 4 | d);
            }
            // Assigned only after all digits have passed, so a bad string never leaves a partly
            // filled key.
            r.*member = k;
            return Ok();
          }};
}

// Folds ASCII letters only and does not depend on the locale; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes one JSON object into a record by its field table. null leaves the
// record as it is; unknown keys are ignored.
template <typename Rec>
Status DecodeObject(const json& v, Rec& rec, const std::vector<Field<Rec>>& fields, const std::string& where,
                    std::string_view type) {
  if (v.is_null()) return Ok();
  // At the top level the path is empty, and a document that is an array or a plain value fails
  // here.
  if (!v.is_object()) return Fail(TypeError(v, where, type));
  for (const auto& [key, value] : v.items()) {
    const Field<Rec>* match = nullptr;
    // An exact match is looked for over the whole table before case is ignored, so a key spelled
    // exactly can never be taken by another entry that differs only in case.
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    // A null value counts as an absent key: the member keeps what it had, and an optional one
    // stays unset.
    if (match == nullptr || value.is_null()) continue;
    std::string sub = where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
    // Keys are handled in the order of the file, which ordered_json keeps. If both "port" and
    // "Port" are given, the later one wins, and of several errors the first in the file is
    // reported. Values stored before an error stay in the record, so the caller has to discard it.
    if (auto st = match->set(value, rec, sub); !st) return st;
  }
  return Ok();
}

// Wraps the table of a section as a single Field of GatewayConfig. The setter owns the table and
// decodes straight into the member, so keys the section leaves out keep their present values, and
// a section given as null changes nothing.
template <typename Rec>
Field<GatewayConfig> Section(std::string_view key, Rec GatewayConfig::* member, std::vector<Field<Rec>> fields,
                             std::string_view type) {
  return {key, [member, fields = std::move(fields), type](const json& v, GatewayConfig& c, const std::string& where) {
            return DecodeObject(v, c.*member, fields, where, type);
          }};
}

// Built on the first call and shared after that. A key missing from this table is ignored in the
// file without an error, so a new member needs an entry here to be configurable. The type names
// are used only in error texts.
const std::vector<Field<GatewayConfig>>& Schema() {
  static const std::vector<Field<GatewayConfig>> schema = {
      Section<CertConfig>("cert", &GatewayConfig::Cert,
                          {Text("dir", &CertConfig::Dir), Text("ca_cert", &CertConfig::CACert),
                           Text("ca_key", &CertConfig::CAKey), Text("server_cert", &CertConfig::ServerCert),
                           Text("server_key", &CertConfig::ServerKey),
                           Text("master_ca_cert", &CertConfig::MasterCACert),
                           Text("gateway_cert", &CertConfig::GatewayCert),
                           Text("gateway_key", &CertConfig::GatewayKey)},
                          "CertConfig"),
      Section<ServerConfig>("device_server", &GatewayConfig::DeviceServer,
                            {Text("ip", &ServerConfig::IP), Int32("port", &ServerConfig::Port),
                             Int32("ssl_port", &ServerConfig::SSLPort),
                             Int32("reconnect_interval", &ServerConfig::ReconnectInterval)},
                            "ServerConfig"),
      Section<TimeoutConfig>("timeout", &GatewayConfig::Timeout,
                             {Int64("cmd", &TimeoutConfig::CmdTimeout),
                              Int64("long_cmd", &TimeoutConfig::LongCmdTimeout),
                              Int64("input_cmd", &TimeoutConfig::InputCmdTimeout),
                              Int64("face_input_cmd", &TimeoutConfig::FaceInputCmdTimeout),
                              Int64("upgrade_cmd", &TimeoutConfig::UpgradeCmdTimeout),
                              Int64("keep_alive", &TimeoutConfig::KeepAliveTimeout)},
                             "TimeoutConfig"),
      Section<GatewayNetworkConfig>("rpc_server", &GatewayConfig::RPCServer,
                                    {Text("ip", &GatewayNetworkConfig::IP), Int32("port", &GatewayNetworkConfig::Port),
                                     Int32("max_recv_size", &GatewayNetworkConfig::MaxRecvSize),
                                     Text("client_ca_cert", &GatewayNetworkConfig::ClientCACert),
                                     Optional("max_streams", &GatewayNetworkConfig::MaxStreams, "int32"),
                                     Optional("max_queued_event_bytes", &GatewayNetworkConfig::MaxQueuedEventBytes,
                                              "int64"),
                                     Optional("max_request_bytes", &GatewayNetworkConfig::MaxRequestBytes, "int64"),
                                     Optional("ping_idle_ms", &GatewayNetworkConfig::PingIdleMs, "int32"),
                                     Optional("ping_timeout_ms", &GatewayNetworkConfig::PingTimeoutMs, "int32")},
                                    "GatewayNetworkConfig"),
      Section<MasterGatewayNetworkConfig>("master_gateway", &GatewayConfig::MasterGateway,
                                          {Bool("use", &MasterGatewayNetworkConfig::Use),
                                           Text("ip", &MasterGatewayNetworkConfig::IP),
                                           Int32("port", &MasterGatewayNetworkConfig::Port)},
                                          "MasterGatewayNetworkConfig"),
      Section<log::LogConfig>("log", &GatewayConfig::Log,
                              {Int32("level", &log::LogConfig::Level), Bool("use_file", &log::LogConfig::UseFile),
                               Text("filename", &log::LogConfig::Filename),
                               Int32("max_size_MB", &log::LogConfig::MaxSizeMB),
                               Int32("max_days", &log::LogConfig::MaxDays),
                               Int32("max_backups", &log::LogConfig::MaxBackups)},
                              "LogConfig"),
      Section<KeysConfig>("keys", &GatewayConfig::Keys,
                          {Key("communication_key", &KeysConfig::CommunicationKey),
                           Key("pin_hash_key", &KeysConfig::PinHashKey),
                           {"pad_byte",
                            [](const json& v, KeysConfig& r, const std::string& where) -> Status {
                              std::uint8_t b = 0;
                              // The limits of uint8 make SetInt refuse -1 and 256. Its own error
                              // would quote the number, so it is replaced by a text without the
                              // value, in line with the two keys above.
                              if (!SetInt(v, b, where, "uint8")) {
                                return Fail(Error(fmt::format("json: field {} must be an integer from 0 to 255", where)));
                              }
                              r.PadByte = b;
                              return Ok();
                            }}},
                          "KeysConfig"),
  };
  return schema;
}

// Returns the whole file, or an error text with the path and the system's reason. An empty file is
// no error here; it fails later, when the empty text is parsed.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and so change the reason reported.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    // A read of 0 bytes marks the end of the file; shorter reads than the buffer are normal and
    // just appended.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// These three functions render the settings of the device side for the log lines of InitConfig. In
// format strings a doubled brace prints a single one.
std::string DeviceCertText(const proto::settings::CertConfig& c) {
  return fmt::format("{{Dir:{} CACert:{} ServerCert:{} ServerKey:{}}}", c.Dir, c.CACert, c.ServerCert, c.ServerKey);
}
std::string DeviceServerText(const proto::settings::ServerConfig& c) {
  return fmt::format("{{IP:{} Port:{} SSLPort:{} ReconnectInterval:{}}}", c.IP, c.Port, c.SSLPort,
                     c.ReconnectInterval.load());
}
std::string DeviceTimeoutText(const proto::settings::TimeoutConfig& c) {
  return fmt::format(
      "{{CmdTimeout:{} LongCmdTimeout:{} InputCmdTimeout:{} FaceInputCmdTimeout:{} UpgradeCmdTimeout:{} "
      "KeepAliveTimeout:{}}}",
      c.CmdTimeout, c.LongCmdTimeout, c.InputCmdTimeout, c.FaceInputCmdTimeout, c.UpgradeCmdTimeout,
      c.KeepAliveTimeout);
}

}  // namespace

// Replaces each section as a whole, so nothing set earlier within a section survives, including
// configured keys. Path is not touched, which lets ReadConfig record the path first and still keep
// it after a failure. The timeouts are in milliseconds, and the receive limit of 72 MiB is
// 75497472 bytes.
void GatewayConfig::SetDefault() {
  Cert = CertConfig{.Dir = "cert",
                    .CACert = "ca.crt",
                    .CAKey = "ca_key.pem",
                    .ServerCert = "server.crt",
                    .ServerKey = "server_key.pem",
                    .MasterCACert = "master_ca.crt",
                    .GatewayCert = "gateway.crt",
                    .GatewayKey = "gateway_key.pem"};
  DeviceServer = ServerConfig{.IP = "", .Port = 51212, .SSLPort = 51213, .ReconnectInterval = 30000};
  Timeout = TimeoutConfig{.CmdTimeout = 5000,
                          .LongCmdTimeout = 10000,
                          .InputCmdTimeout = 10000,
                          .FaceInputCmdTimeout = 60000,
                          .UpgradeCmdTimeout = 30000,
                          .KeepAliveTimeout = 32000};
  RPCServer = GatewayNetworkConfig{.IP = "localhost", .Port = 4000, .MaxRecvSize = 72 * 1024 * 1024};
  MasterGateway = MasterGatewayNetworkConfig{.Use = false, .IP = "", .Port = 4010};
  Log = log::LogConfig{.Level = 3,
                       .UseFile = false,
                       .Filename = "logs/sdk",
                       .MaxSizeMB = 100,
                       .MaxDays = 30,
                       .MaxBackups = 100};
  Keys = KeysConfig{};
}

// Parses and decodes without touching the shared record, so a bad file cannot leave that record
// half changed. Only types and integer widths are checked here; the permitted ranges are the
// business of CheckRanges.
Result<GatewayConfig> DecodeConfig(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The library's text looks like "[json.exception.parse_error.101] parse error at ...". The cut
    // comes after the first "] ", and a text without such a tag passes unchanged.
    std::string what = e.what();
    // Drop the library's "[json.exception...] " tag.
    if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return Fail(what);
  }
  GatewayConfig c;
  // The type checks in the setters come before each get, so a wrong type comes back as a Status
  // and not as an exception, which would escape the handler above.
  if (auto st = DecodeObject(doc, c, Schema(), "", "GatewayConfig"); !st) return Fail(st.error());
  return c;
}

// Returns the error of the first value out of range and looks no further. Decoding accepts any
// number that fits its type, such as port 0 or a negative timeout, and this is where such values
// are refused. The caller decides through masterPortUsed whether the master gateway's port matters
// at all.
Status CheckRanges(const GatewayConfig& c, bool masterPortUsed) {
  constexpr std::int64_t kMinRecvSize = 1024;
  // Both bounds are inclusive. Taking int64 lets the same check serve the 32-bit and the 64-bit
  // settings.
  const auto outside = [](std::string_view key, std::int64_t v, std::int64_t lo, std::int64_t hi) -> Status {
    if (v >= lo && v <= hi) return Ok();
    return Fail(fmt::format("{} {} is out of range: it must be from {} to {}", key, v, lo, hi));
  };
  const auto positive = [](std::string_view key, std::int64_t v) -> Status {
    if (v > 0) return Ok();
    return Fail(fmt::format("{} {} is out of range: it must be a positive number of milliseconds", key, v));
  };
  struct Port {
    std::string_view key;
    std::int32_t value;
    bool used;
  };
  const Port ports[] = {{"device_server.port", c.DeviceServer.Port, true},
                        {"device_server.ssl_port", c.DeviceServer.SSLPort, true},
                        {"rpc_server.port", c.RPCServer.Port, true},
                        {"master_gateway.port", c.MasterGateway.Port, masterPortUsed}};
  // A port that is not used may hold any value. For the others 0 is refused too, although a socket
  // would take it as a request for any free port.
  for (const auto& p : ports)
    if (p.used)
      if (auto st = outside(p.key, p.value, 1, 65535); !st) return st;
  if (auto st = outside("rpc_server.max_recv_size", c.RPCServer.MaxRecvSize, kMinRecvSize,
                        std::numeric_limits<std::int32_t>::max());
      !st)
    return st;
  const std::pair<std::string_view, std::int64_t> timeouts[] = {
      {"timeout.cmd", c.Timeout.CmdTimeout},
      {"timeout.long_cmd", c.Timeout.LongCmdTimeout},
      {"timeout.input_cmd", c.Timeout.InputCmdTimeout},
      {"timeout.face_input_cmd", c.Timeout.FaceInputCmdTimeout},
      {"timeout.upgrade_cmd", c.Timeout.UpgradeCmdTimeout},
      {"timeout.keep_alive", c.Timeout.KeepAliveTimeout}};
  // Zero is refused as well as negative values, so no timeout can be switched off by setting it to
  // 0.
  for (const auto& [key, value] : timeouts)
    if (auto st = positive(key, value); !st) return st;
  // An unset bound is skipped here and in the loops below, because having no value is a valid
  // state of its own.
  if (c.RPCServer.MaxStreams)
    if (auto st = outside("rpc_server.max_streams", *c.RPCServer.MaxStreams, 1, std::numeric_limits<std::int32_t>::max());
        !st)
      return st;
  // 0 or less would turn the pings off (or make gRPC take its own
  // defaults) without a word.
  const std::pair<std::string_view, const std::optional<std::int32_t>*> pings[] = {
      {"rpc_server.ping_idle_ms", &c.RPCServer.PingIdleMs}, {"rpc_server.ping_timeout_ms", &c.RPCServer.PingTimeoutMs}};
  // The table holds pointers to the optionals, so *value asks whether the key was given and
  // **value is its number.
  for (const auto& [key, value] : pings)
    if (*value)
      if (auto st = outside(key, **value, 1, std::numeric_limits<std::int32_t>::max()); !st) return st;
  // A byte budget below 1 MiB would refuse nearly everything; one above
  // what a size_t holds (a 32-bit build) would be cut.
  constexpr std::int64_t kMinBudget = std::int64_t{1} << 20;
  // With a 64-bit size_t the int64 maximum is the smaller of the two; with a 32-bit one the upper
  // limit becomes 4294967295. Comparing as uint64 keeps both maxima exact, and the result always
  // fits into int64.
  constexpr std::int64_t kMaxBudget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max()));
  const std::pair<std::string_view, const std::optional<std::int64_t>*> budgets[] = {
      {"rpc_server.max_queued_event_bytes", &c.RPCServer.MaxQueuedEventBytes},
      {"rpc_server.max_request_bytes", &c.RPCServer.MaxRequestBytes}};
  for (const auto& [key, value] : budgets)
    if (*value)
      if (auto st = outside(key, **value, kMinBudget, kMaxBudget); !st) return st;
  return Ok();
}

// The one configuration record of the process, created on the first call. The reference stays
// valid for good, but what it shows changes when ReadConfig runs. No lock guards it, so loading
// belongs before other threads start to read it.
GatewayConfig& GetGatewayConfig() {
  static GatewayConfig c;
  return c;
}

// Fills the shared record from the file. When the file cannot be read or decoded, the record holds
// the defaults and the error is returned, so callers can carry on with a usable configuration or
// stop.
Status ReadConfig(const std::string& path) {
  GatewayConfig& cfg = GetGatewayConfig();
  // Set before reading so that the path is known after a failure too.
  cfg.Path = path;
  auto data = ReadFile(path);
  if (!data) {
    log::WithField("path", path).Error(fmt::format("Cannot read the gateway config file: {}", data.error()));
    cfg.SetDefault();
    return Fail(data.error());
  }
  auto decoded = DecodeConfig(*data);
  if (!decoded) {
    log::Error(fmt::format("Cannot decode the gateway config file: {}", decoded.error()));
    cfg.SetDefault();
    return Fail(decoded.error());
  }
  cfg = std::move(*decoded);
  // The move above replaced the whole record, Path included, so it has to be set again.
  cfg.Path = path;
  // Logged before the paths are converted, so this line shows them as the file gives them; the
  // line in InitConfig shows the converted ones.
  log::Info(fmt::format("Read gateway config: {}", cfg));
  // Done on success only. After a failure the default directory and log file name stay as
  // SetDefault wrote them.
  cfg.Cert.Dir = util::conv::ChangeToAbsolutePath(path, cfg.Cert.Dir);
  cfg.Log.Filename = util::conv::ChangeToAbsolutePath(path, cfg.Log.Filename);
  // Empty means that no client CA is configured. Converting an empty text could make it look like
  // a set path, so it is left alone.
  if (!cfg.RPCServer.ClientCACert.empty())
    cfg.RPCServer.ClientCACert = util::conv::ChangeToAbsolutePath(path, cfg.RPCServer.ClientCACert);
  return Ok();
}

// Loads the file and passes the values on to the parts of the program that keep settings of their
// own. They receive copies, so a later change to the gateway's record does not reach them until
// this runs again.
Status InitConfig(const std::string& path) {
  if (auto st = ReadConfig(path); !st) {
    // After a failure only the logger is set up, from the defaults. The device and key settings
    // are left as they were, and the error goes back to the caller.
    log::SetConfig(GetGatewayConfig().Log);
    return st;
  }
  const GatewayConfig& cfg = GetGatewayConfig();
  log::Info(fmt::format("Init gateway config: {}", cfg));

  // Only the four values that the device side has fields for are copied here; the CA key and the
  // master gateway's files stay in the gateway's own record.
  auto& cert = proto::settings::GetCertConfig();
  cert.Dir = cfg.Cert.Dir;
  cert.CACert = cfg.Cert.CACert;
  cert.ServerCert = cfg.Cert.ServerCert;
  cert.ServerKey = cfg.Cert.ServerKey;
  log::Info(fmt::format("Set device cert config: {}", DeviceCertText(cert)));

  auto& server = proto::settings::GetServerConfig();
  server.IP = cfg.DeviceServer.IP;
  server.Port = cfg.DeviceServer.Port;
  server.SSLPort = cfg.DeviceServer.SSLPort;
  // Written through store(), as DeviceServerText reads it through load(); the neighbouring fields
  // are assigned directly.
  server.ReconnectInterval.store(cfg.DeviceServer.ReconnectInterval);
  log::Info(fmt::format("Set device server config: {}", DeviceServerText(server)));

  auto& timeout = proto::settings::GetTimeoutConfig();
  timeout.CmdTimeout = cfg.Timeout.CmdTimeout;
  timeout.LongCmdTimeout = cfg.Timeout.LongCmdTimeout;
  timeout.InputCmdTimeout = cfg.Timeout.InputCmdTimeout;
  timeout.FaceInputCmdTimeout = cfg.Timeout.FaceInputCmdTimeout;
  timeout.UpgradeCmdTimeout = cfg.Timeout.UpgradeCmdTimeout;
  timeout.KeepAliveTimeout = cfg.Timeout.KeepAliveTimeout;
  log::Info(fmt::format("Set device timeout config: {}", DeviceTimeoutText(timeout)));

  // Keys the file leaves out keep their built-in values.
  if (cfg.Keys.Any()) {
    // The file's values are laid over a copy of the built-in set, which is then handed over in one
    // call. With only pad_byte given, both keys remain the built-in ones; with none given,
    // SetKeySettings is not called at all.
    auto keys = util::crypto::DefaultKeySettings();
    if (cfg.Keys.CommunicationKey) keys.communication_key = *cfg.Keys.CommunicationKey;
    if (cfg.Keys.PinHashKey) keys.pin_hash_key = *cfg.Keys.PinHashKey;
    if (cfg.Keys.PadByte) keys.pad_byte = *cfg.Keys.PadByte;
    util::crypto::SetKeySettings(keys);
  }

  // Comes last, so the messages above still go out under the logging setup that was in force
  // before this call.
  log::SetConfig(cfg.Log);
  return Ok();
}

}  // namespace relvane::gateway::config

namespace gc = relvane::gateway::config;

// The key entries shown here are file names, not key material.
auto fmt::formatter<gc::CertConfig>::format(const gc::CertConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(),
                        "{{Dir:{} CACert:{} CAKey:{} ServerCert:{} ServerKey:{} MasterCACert:{} GatewayCert:{} "
                        "GatewayKey:{}}}",
                        c.Dir, c.CACert, c.CAKey, c.ServerCert, c.ServerKey, c.MasterCACert, c.GatewayCert,
                        c.GatewayKey);
}
auto fmt::formatter<gc::ServerConfig>::format(const gc::ServerConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{{IP:{} Port:{} SSLPort:{} ReconnectInterval:{}}}", c.IP, c.Port, c.SSLPort,
                        c.ReconnectInterval);
}
auto fmt::formatter<gc::TimeoutConfig>::format(const gc::TimeoutConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(),
                        "{{CmdTimeout:{} LongCmdTimeout:{} InputCmdTimeout:{} FaceInputCmdTimeout:{} "
                        "UpgradeCmdTimeout:{} KeepAliveTimeout:{}}}",
                        c.CmdTimeout, c.LongCmdTimeout, c.InputCmdTimeout, c.FaceInputCmdTimeout,
                        c.UpgradeCmdTimeout, c.KeepAliveTimeout);
}
auto fmt::formatter<gc::GatewayNetworkConfig>::format(const gc::GatewayNetworkConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  // The client CA and the bounds show only when they are set, so the
  // default record prints as it always has.
  auto out = fmt::format_to(ctx.out(), "{{IP:{} Port:{} MaxRecvSize:{}", c.IP, c.Port, c.MaxRecvSize);
  // Each optional part brings its own leading space and continues from the iterator that the
  // previous call returned; using ctx.out() again would lose the position. A record with only
  // MaxStreams 8 set ends in " MaxStreams:8}".
  if (!c.ClientCACert.empty()) out = fmt::format_to(out, " ClientCACert:{}", c.ClientCACert);
  if (c.MaxStreams) out = fmt::format_to(out, " MaxStreams:{}", *c.MaxStreams);
  if (c.MaxQueuedEventBytes) out = fmt::format_to(out, " MaxQueuedEventBytes:{}", *c.MaxQueuedEventBytes);
  if (c.MaxRequestBytes) out = fmt::format_to(out, " MaxRequestBytes:{}", *c.MaxRequestBytes);
  if (c.PingIdleMs) out = fmt::format_to(out, " PingIdleMs:{}", *c.PingIdleMs);
  if (c.PingTimeoutMs) out = fmt::format_to(out, " PingTimeoutMs:{}", *c.PingTimeoutMs);
  // Closes the brace opened by the first call, which is left open so that the optional parts fall
  // inside it.
  return fmt::format_to(out, "}}");
}
auto fmt::formatter<gc::MasterGatewayNetworkConfig>::format(const gc::MasterGatewayNetworkConfig& c,
                                                            format_context& ctx) const -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{{Use:{} IP:{} Port:{}}}", c.Use, c.IP, c.Port);
}
auto fmt::formatter<gc::KeysConfig>::format(const gc::KeysConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  // Only whether a value is set, never the value.
  auto shown = [](bool set) { return set ? "<set>" : "<default>"; };
  // This text reaches the log through the formatter of GatewayConfig, so a new secret added to
  // KeysConfig must be shown in the same reduced way.
  return fmt::format_to(ctx.out(), "{{CommunicationKey:{} PinHashKey:{} PadByte:{}}}",
                        shown(c.CommunicationKey.has_value()), shown(c.PinHashKey.has_value()),
                        shown(c.PadByte.has_value()));
}
auto fmt::formatter<gc::GatewayConfig>::format(const gc::GatewayConfig& c, format_context& ctx) const
    -> decltype(ctx.out()) {
  // Each section is rendered by its own formatter. Path is left out of the text.
  return fmt::format_to(ctx.out(), "{{Cert:{} DeviceServer:{} Timeout:{} RPCServer:{} MasterGateway:{} Log:{} Keys:{}}}",
                        c.Cert, c.DeviceServer, c.Timeout, c.RPCServer, c.MasterGateway, c.Log, c.Keys);
}
