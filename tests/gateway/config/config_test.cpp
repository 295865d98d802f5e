/*
 * Checks how the gateway's configuration file is decoded, applied to the process and tested for
 * valid ranges. The DecodeConfig tests work on JSON text and the value it returns. The ConfigTest
 * cases write real files and call InitConfig, which changes process-wide state: the gateway
 * configuration, the device settings, the key settings and the logger. The fixture therefore
 * captures the log and puts that state back after each test. CheckRanges is a separate step that
 * runs on the configuration InitConfig has stored.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/config/config.h"
#include "proto/settings/settings.h"
#include "tests/support/log_capture.h"
#include "util/crypto/keys.h"
#include "util/log/output.h"

namespace relvane::gateway::config {
namespace {

namespace fs = std::filesystem;

using test::CaptureSink;

// A plain GatewayConfig has empty and zero fields; the working defaults come only from SetDefault.
// Tests use this function for the second state and GatewayConfig{} for the first.
GatewayConfig Defaults() {
  GatewayConfig c;
  c.SetDefault();
  return c;
}

// Every test starts from the process's initial state and restores it.
class ConfigTest : public ::testing::Test {
 protected:
  // SetSink returns the sink it replaces, which is kept so that TearDown can put it back. From
  // here on log lines go to capture_, where Log() reads them.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "relvane-cfg-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    capture_ = std::make_shared<CaptureSink>();
    previous_sink_ = util::log::SetSink(capture_);
  }
  // The previous sink is put back after the log configuration, so it is the one left in place
  // whatever SetConfig does to the sink. The directory goes last, when the capturing sink is no
  // longer installed.
  void TearDown() override {
    util::log::SetConfig(util::log::LogConfig{.Level = 6});
    util::log::SetSink(previous_sink_);
    GetGatewayConfig() = GatewayConfig{};
    proto::settings::GetCertConfig() = proto::settings::CertConfig{};
    // These settings are put back field by field. ReconnectInterval is read through load(), as an
    // atomic is, and a struct that holds a std::atomic cannot be assigned as a whole like the two
    // configurations around it.
    auto& s = proto::settings::GetServerConfig();
    s.IP.clear();
    s.Port = 51212;
    s.SSLPort = 51213;
    s.ReconnectInterval = 30000;
    proto::settings::GetTimeoutConfig() = proto::settings::TimeoutConfig{};
    util::crypto::SetKeySettings(util::crypto::DefaultKeySettings());
    fs::remove_all(dir_);
  }
  // The name may contain directories, which are created first. An existing file is overwritten, so
  // a loop can reuse one name. The stream is a temporary and closes at the end of its statement,
  // so the file is complete when the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  // Reads whichever sink capture_ points to now; a test that installs a new one starts with an
  // empty text.
  std::string Log() { return capture_->Text(); }

  fs::path dir_;
  std::shared_ptr<CaptureSink> capture_;
  std::shared_ptr<spdlog::sinks::sink> previous_sink_;
};

TEST(DecodeConfig, Table) {
  // Nearly all values differ, with the numbers running from 1 to 15, so two fields swapped in the
  // decoder show up as a mismatch. The lists in braces depend on the order in which the members
  // are declared.
  GatewayConfig full;
  full.Cert = {"/c", "a", "b", "c", "d", "e", "f", "g"};
  full.DeviceServer = {"10.0.0.1", 1, 2, 3};
  full.Timeout = {4, 5, 6, 7, 8, 9};
  full.RPCServer = {"h", 10, 11};
  full.MasterGateway = {true, "m", 12};
  full.Log = {5, true, "l", 13, 14, 15};
  const std::string full_json = R"({
    "cert": {"dir": "/c", "ca_cert": "a", "ca_key": "b", "server_cert": "c", "server_key": "d",
             "master_ca_cert": "e", "gateway_cert": "f", "gateway_key": "g"},
    "device_server": {"ip": "10.0.0.1", "port": 1, "ssl_port": 2, "reconnect_interval": 3},
    "timeout": {"cmd": 4, "long_cmd": 5, "input_cmd": 6, "face_input_cmd": 7, "upgrade_cmd": 8, "keep_alive": 9},
    "rpc_server": {"ip": "h", "port": 10, "max_recv_size": 11},
    "master_gateway": {"use": true, "ip": "m", "port": 12},
    "log": {"level": 5, "use_file": true, "filename": "l", "max_size_MB": 13, "max_days": 14, "max_backups": 15},
    "unknown": [1, 2, {"x": null}]
  })";

  // The decoder does not fill in defaults: with only the log section given, the rest stays empty
  // or zero as in a plain GatewayConfig.
  GatewayConfig only_log;
  only_log.Log.Level = 5;
  GatewayConfig upper = only_log;
  upper.DeviceServer.Port = 7;
  upper.Timeout.CmdTimeout = 0;
  // 9000000000 is above 2147483647, the largest 32-bit value. Time-outs are 64 bits wide, whereas
  // ports and the log level are limited to 32 bits.
  GatewayConfig big_timeout;
  big_timeout.Timeout.KeepAliveTimeout = 9'000'000'000;
  // Decoding checks the type and its width, not the meaning. A time-out of -1 and the lowest
  // 32-bit log level are therefore accepted here; refusing a negative time-out is left to
  // CheckRanges.
  GatewayConfig negative;
  negative.Timeout.CmdTimeout = -1;
  negative.Log.Level = -2147483648;

  struct Case {
    const char* name;
    std::string json;
    std::optional<GatewayConfig> want;  // nullopt: decoding fails
    std::string error_part;
  };
  // An error names the JSON kind, the field with its section and the type expected. The port
  // 2147483648 is one above the 32-bit maximum, so it fails as a number that does not fit. Unknown
  // keys are ignored and a null section or value counts as not given. An empty file is a syntax
  // error, while an empty object is valid.
  const std::vector<Case> cases = {
      {"every key", full_json, full, ""},
      {"only a log object", R"({"log": {"level": 5}})", only_log, ""},
      {"keys in any letter case", R"({"LOG": {"LEVEL": 5}, "Device_Server": {"PORT": 7}, "timeout": null})", upper,
       ""},
      {"null values leave fields alone", R"({"log": {"level": 5, "filename": null}})", only_log, ""},
      {"64-bit time-outs", R"({"timeout": {"keep_alive": 9000000000}})", big_timeout, ""},
      {"negative values", R"({"timeout": {"cmd": -1}, "log": {"level": -2147483648}})", negative, ""},
      {"empty object", "{}", GatewayConfig{}, ""},
      {"port as a string", R"({"device_server": {"port": "51212"}})", std::nullopt,
       "cannot unmarshal string into field device_server.port of type int32"},
      {"port out of range", R"({"rpc_server": {"port": 2147483648}})", std::nullopt,
       "cannot unmarshal number 2147483648 into field rpc_server.port of type int32"},
      {"fraction", R"({"log": {"level": 3.5}})", std::nullopt, "field log.level of type int32"},
      {"bool as a number", R"({"master_gateway": {"use": 1}})", std::nullopt, "master_gateway.use of type bool"},
      {"text as a number", R"({"cert": {"dir": 5}})", std::nullopt, "cert.dir of type string"},
      {"budget as text", R"({"rpc_server": {"max_request_bytes": "64MiB"}})", std::nullopt,
       "json: cannot unmarshal string into field rpc_server.max_request_bytes of type int64"},
      {"budget as a fraction", R"({"rpc_server": {"max_request_bytes": 1.5}})", std::nullopt,
       "json: cannot unmarshal number 1.5 into field rpc_server.max_request_bytes of type int64"},
      {"time-out as a bool", R"({"timeout": {"cmd": true}})", std::nullopt,
       "json: cannot unmarshal bool into field timeout.cmd of type int64"},
      {"optional number as an object", R"({"rpc_server": {"ping_idle_ms": {}}})", std::nullopt,
       "json: cannot unmarshal object into field rpc_server.ping_idle_ms of type int32"},
      {"section not an object", R"({"cert": "x"})", std::nullopt, "into field cert of type CertConfig"},
      {"not an object", "[1]", std::nullopt, "cannot unmarshal array"},
      {"syntax error", R"({"log": )", std::nullopt, "parse error"},
      {"empty file", "", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.json);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // The comparison goes through the formatted text, which also makes a failure readable. That
    // text shows key settings only as set or default, so their bytes are tested separately below.
    EXPECT_EQ(fmt::format("{}", *got), fmt::format("{}", *c.want)) << c.name;
  }
}

TEST(DecodeConfig, KeySettingsAreOptionalAndNeverPrinted) {
  // A key is written as 64 hexadecimal digits, which give 32 bytes; each pair aa becomes 0xaa.
  const std::string key(64, 'a');
  auto got = DecodeConfig(R"({"keys": {"communication_key": ")" + key + R"(", "pad_byte": 255}})");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Keys.CommunicationKey);
  EXPECT_EQ((*got->Keys.CommunicationKey)[0], 0xaa);
  // A key that is not given stays unset, so whoever applies the settings can tell it from one that
  // is given.
  EXPECT_FALSE(got->Keys.PinHashKey);
  EXPECT_EQ(got->Keys.PadByte, 0xff);
  const std::string printed = fmt::format("{}", *got);
  EXPECT_EQ(printed.find(key), std::string::npos);
  // The other fields are empty or zero here, so 255 could only come from the pad byte.
  EXPECT_EQ(printed.find("255"), std::string::npos);
  EXPECT_NE(printed.find("Keys:{CommunicationKey:<set> PinHashKey:<default> PadByte:<set>}"), std::string::npos);

  // The text has the right length of 64, but its last two characters are not hexadecimal digits,
  // so it fails on content and not on size. The other two inputs are a key of only two bytes and a
  // pad byte one above 255.
  const std::string secret = std::string(62, '1') + "zz";
  for (const std::string& bad : {R"({"keys": {"pin_hash_key": ")" + secret + R"("}})",
                                 std::string(R"({"keys": {"pin_hash_key": "abcd"}})"),
                                 std::string(R"({"keys": {"pad_byte": 256}})")}) {
    auto r = DecodeConfig(bad);
    ASSERT_FALSE(r) << bad;
    // The error text may end up in a log, so it must not repeat the key that was refused.
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos);
  }
}

// Fixes both the default values and the layout of the formatted text, including the order of the
// fields. A change to either has to be made here too. The receive limit of 75497472 bytes is 72
// MiB.
TEST(GatewayConfig, Defaults) {
  const std::string want =
      "{Cert:{Dir:cert CACert:ca.crt CAKey:ca_key.pem ServerCert:server.crt ServerKey:server_key.pem "
      "MasterCACert:master_ca.crt GatewayCert:gateway.crt GatewayKey:gateway_key.pem} "
      "DeviceServer:{IP: Port:51212 SSLPort:51213 ReconnectInterval:30000} "
      "Timeout:{CmdTimeout:5000 LongCmdTimeout:10000 InputCmdTimeout:10000 FaceInputCmdTimeout:60000 "
      "UpgradeCmdTimeout:30000 KeepAliveTimeout:32000} "
      "RPCServer:{IP:localhost Port:4000 MaxRecvSize:75497472} "
      "MasterGateway:{Use:false IP: Port:4010} "
      "Log:{Level:3 UseFile:false Filename:logs/sdk MaxSizeMB:100 MaxDays:30 MaxBackups:100} "
      "Keys:{CommunicationKey:<default> PinHashKey:<default> PadByte:<default>}}";
  EXPECT_EQ(fmt::format("{}", Defaults()), want);
}

TEST_F(ConfigTest, GoodFileIsAppliedWithResolvedPaths) {
  // The file lies one directory below dir_, so paths resolved against the file's directory give a
  // different result from paths resolved against dir_ or the working directory.
  const std::string path = Write("gw/config.json", R"({
    "cert": {"dir": "cert", "ca_cert": "ca.crt", "server_cert": "s.crt", "server_key": "s.pem"},
    "device_server": {"ip": "127.0.0.1", "port": 1000, "ssl_port": 1001, "reconnect_interval": 5},
    "timeout": {"cmd": 0, "long_cmd": 1, "input_cmd": 2, "face_input_cmd": 3, "upgrade_cmd": 4, "keep_alive": 6},
    "log": {"level": 2, "filename": "../logs/sdk"}
  })");
  ASSERT_TRUE(InitConfig(path));
  const auto& c = GetGatewayConfig();
  // The relative cert becomes gw/cert under dir_, and ../logs/sdk steps out of gw and becomes
  // logs/sdk with the dots removed. The certificate file names are not joined to the directory;
  // they stay as written.
  EXPECT_EQ(c.Cert.Dir, (dir_ / "gw/cert").string());
  EXPECT_EQ(c.Log.Filename, (dir_ / "logs/sdk").string());
  EXPECT_EQ(c.Path, path);

  // InitConfig also copies the sections into the settings that the device side reads. These are
  // checked separately because a correct GatewayConfig does not prove that the copies were made.
  const auto& cert = proto::settings::GetCertConfig();
  EXPECT_EQ(cert.Dir, (dir_ / "gw/cert").string());
  EXPECT_EQ(cert.ServerCert, "s.crt");
  EXPECT_EQ(cert.ServerKey, "s.pem");
  const auto& server = proto::settings::GetServerConfig();
  EXPECT_EQ(server.IP, "127.0.0.1");
  EXPECT_EQ(server.Port, 1000);
  EXPECT_EQ(server.SSLPort, 1001);
  EXPECT_EQ(server.ReconnectInterval.load(), 5);
  const auto& t = proto::settings::GetTimeoutConfig();
  // A time-out of 0 is passed on unchanged, as InitConfig does not check ranges.
  EXPECT_EQ(t.CmdTimeout, 0);
  EXPECT_EQ(t.LongCmdTimeout, 1);
  EXPECT_EQ(t.KeepAliveTimeout, 6);

  // The lines before the log section is applied are written at the initial
  // level; afterwards the file's level 2 holds.
  const std::string log = Log();
  // The line about reading shows Dir:cert as it stands in the file. The line about initialising is
  // matched only up to Dir:, and what follows depends on the temporary directory.
  for (const char* want : {"[INFO] ", "Read gateway config: {Cert:{Dir:cert CACert:ca.crt",
                           "Init gateway config: {Cert:{Dir:" ,
                           "Set device cert config: {Dir:", "Set device server config: {IP:127.0.0.1 Port:1000 "
                           "SSLPort:1001 ReconnectInterval:5}",
                           "Set device timeout config: {CmdTimeout:0 LongCmdTimeout:1 InputCmdTimeout:2 "
                           "FaceInputCmdTimeout:3 UpgradeCmdTimeout:4 KeepAliveTimeout:6}"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // Level 2 lets warnings through and holds back information lines.
  EXPECT_EQ(util::log::GetConfig().Level, 2);
  EXPECT_FALSE(util::log::Enabled(util::log::Level::Info));
  EXPECT_TRUE(util::log::Enabled(util::log::Level::Warn));
}

// A file that decodes is taken as it is: a missing key becomes zero or empty and does not get its
// default. Defaults come only when loading fails, as the next test shows. The zero ports left here
// are what CheckRanges refuses later.
TEST_F(ConfigTest, PartialFileLeavesMissingKeysEmpty) {
  const std::string path = Write("config.json", R"({"log": {"level": 5}})");
  ASSERT_TRUE(InitConfig(path));
  const auto& c = GetGatewayConfig();
  EXPECT_EQ(c.Cert.Dir, dir_.string());  // the empty value resolves to the file's directory
  EXPECT_EQ(c.Cert.ServerCert, "");
  EXPECT_EQ(c.RPCServer.Port, 0);
  EXPECT_EQ(proto::settings::GetTimeoutConfig().CmdTimeout, 0);
  EXPECT_EQ(proto::settings::GetServerConfig().Port, 0);
  EXPECT_EQ(util::log::GetConfig().Level, 5);
}

TEST_F(ConfigTest, FailuresPutEveryDefaultInPlace) {
  struct Case {
    const char* name;
    // A function and not a finished path, so each file is written only when its case runs. The
    // result also replaces {path} in the expected log text.
    std::function<std::string()> make;  // returns the path
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"missing file", [&] { return (dir_ / "none.json").string(); },
       "[path:{path}] Cannot read the gateway config file: open {path}: No such file or directory"},
      {"directory", [&] { return dir_.string(); }, "Cannot read the gateway config file: read {path}: Is a directory"},
      {"wrong type", [&] { return Write("bad.json", R"({"log": {"level": 5}, "rpc_server": {"port": "4000"}})"); },
       "Cannot decode the gateway config file: json: cannot unmarshal string into field rpc_server.port"},
      {"syntax", [&] { return Write("syntax.json", "{"); }, "Cannot decode the gateway config file: "},
      // A value of the wrong type beside good ones: none of the file is used,
      // its ports and budget included.
      {"budget as text",
       [&] {
         return Write("text.json", R"({"rpc_server": {"port": 4100, "max_request_bytes": "64MiB"},
                                      "device_server": {"port": 6000}})");
       },
       "Cannot decode the gateway config file: json: cannot unmarshal string into field "
       "rpc_server.max_request_bytes of type int64"},
      {"budget as a fraction",
       [&] { return Write("fraction.json", R"({"rpc_server": {"port": 4100, "max_request_bytes": 1.5}})"); },
       "Cannot decode the gateway config file: json: cannot unmarshal number 1.5 into field "
       "rpc_server.max_request_bytes of type int64"},
  };
  for (const auto& c : cases) {
    // A new sink for each case keeps the lines of earlier cases out, which the check on the start
    // of the log relies on.
    capture_ = std::make_shared<CaptureSink>();
    util::log::SetSink(capture_);
    // The case before left the level at 3. Setting it to 6 makes the check for level 3 below prove
    // that this call to InitConfig changed it.
    util::log::SetConfig(util::log::LogConfig{.Level = 6});
    // Installed again after SetConfig, so the capturing sink is in place for InitConfig whatever
    // SetConfig does to the sink.
    util::log::SetSink(capture_);
    // This is also the default time-out, so the check below holds whether a failure leaves the
    // device settings alone or writes the defaults. A value taken from a partly read file would
    // show.
    proto::settings::GetTimeoutConfig().CmdTimeout = 5000;
    const std::string path = c.make();
    auto st = InitConfig(path);
    EXPECT_FALSE(st) << c.name;
    GatewayConfig want = Defaults();
    // Path records the file that was asked for, even though nothing in it was used.
    want.Path = path;
    EXPECT_EQ(fmt::format("{}", GetGatewayConfig()), fmt::format("{}", want)) << c.name;
    EXPECT_EQ(GetGatewayConfig().Cert.Dir, "cert") << c.name;  // not resolved after a failure
    EXPECT_EQ(proto::settings::GetTimeoutConfig().CmdTimeout, 5000) << c.name;
    EXPECT_EQ(util::log::GetConfig().Level, 3) << c.name;
    EXPECT_FALSE(util::log::GetConfig().UseFile) << c.name;
    std::string logged = c.logged;
    // Replaces every {path}, which is 6 characters long; the missing-file text has it twice. The
    // search starts from the beginning each time, so it ends only because the path itself does not
    // contain {path}.
    for (auto p = logged.find("{path}"); p != std::string::npos; p = logged.find("{path}")) {
      logged.replace(p, 6, path);
    }
    const std::string log = Log();
    // The error has to be the first line written, so a failed load logs nothing ahead of it.
    EXPECT_TRUE(log.starts_with("[ERRO] ")) << c.name << ": " << log;
    EXPECT_NE(log.find(logged), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(ConfigTest, KeySettingsReplaceOnlyTheKeysGiven) {
  const auto defaults = util::crypto::DefaultKeySettings();
  // The digits come in both letter cases, and so do the key names in the file, because both
  // spellings are accepted. The pairs 00, 11 and so on up to FF appear twice, which makes byte 1
  // equal 0x11 and byte 31 equal 0xff.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const std::string path = Write("config.json", R"({"KEYS": {"Pin_Hash_Key": ")" + hex + R"(", "pad_byte": 7}})");
  ASSERT_TRUE(InitConfig(path));
  const auto& k = util::crypto::GetKeySettings();
  // The key that was not given keeps the value already in force. That is the built-in one here,
  // because TearDown restores the defaults after each test.
  EXPECT_EQ(k.communication_key, defaults.communication_key);
  EXPECT_EQ(k.pin_hash_key[0], 0x00);
  EXPECT_EQ(k.pin_hash_key[1], 0x11);
  EXPECT_EQ(k.pin_hash_key[31], 0xff);
  EXPECT_EQ(k.pad_byte, 7);
  const std::string log = Log();
  EXPECT_EQ(log.find(hex), std::string::npos);
  // Looks for a piece of the key in lower case as well, which would catch a log line that prints
  // only part of it or prints it in one letter case.
  EXPECT_EQ(log.find("aabbcc"), std::string::npos);
  EXPECT_NE(log.find("Keys:{CommunicationKey:<default> PinHashKey:<set> PadByte:<set>}"), std::string::npos) << log;
}

TEST_F(ConfigTest, WithoutKeySettingsTheBuiltInKeysStay) {
  const auto defaults = util::crypto::DefaultKeySettings();
  auto other = defaults;
  // Adding 1 guarantees a value other than the default, and the cast wraps 255 to 0. Had
  // InitConfig written the built-in settings back, the comparison below would fail.
  other.pad_byte = static_cast<std::uint8_t>(defaults.pad_byte + 1);
  util::crypto::SetKeySettings(other);
  ASSERT_TRUE(InitConfig(Write("config.json", R"({"keys": {"pin_hash_key": null}})")));
  EXPECT_EQ(util::crypto::GetKeySettings().pad_byte, other.pad_byte);  // nothing given: nothing replaced
}

// Start-up's range check on files read by the real loader: a complete, valid
// file with one value changed. Every value out of range is named with its key;
// the edges of each range pass.
TEST_F(ConfigTest, RangeCheckNamesTheKeyOutOfRange) {
  // This document has to pass CheckRanges as it stands, or the accepted cases would fail for an
  // unrelated reason. It leaves out max_streams, the byte budgets and the ping times: those are
  // optional, and their absence is not an error.
  const nlohmann::json base = {
      {"device_server", {{"port", 51212}, {"ssl_port", 51213}, {"reconnect_interval", 30000}}},
      {"timeout",
       {{"cmd", 5000},
        {"long_cmd", 10000},
        {"input_cmd", 10000},
        {"face_input_cmd", 60000},
        {"upgrade_cmd", 30000},
        {"keep_alive", 32000}}},
      {"rpc_server", {{"port", 4000}, {"max_recv_size", 75497472}}},
      {"master_gateway", {{"use", true}, {"ip", "127.0.0.1"}, {"port", 4010}}},
  };
  struct Case {
    std::string section, key;
    nlohmann::json value;  // null: the key is left out of the file
    std::string error;     // empty: accepted
    // Passed on to CheckRanges. When false, the port of the master gateway is not looked at, so
    // even 70000 is accepted.
    bool masterPortUsed = true;
  };
  // Each limit is tried on both sides where it matters: 1023 fails and 1024 passes, 1048575 fails
  // and 1048576 passes. The port 116749 is 65536 + 51213, so cutting it to 16 bits would turn it
  // into a valid port. The budget 4294967296 does not fit in 32 bits and has to pass. A required
  // key that is left out is reported as 0.
  const std::vector<Case> cases = {
      {"device_server", "port", 70000, "device_server.port 70000 is out of range: it must be from 1 to 65535"},
      {"device_server", "port", 0, "device_server.port 0 is out of range"},
      {"device_server", "port", -1, "device_server.port -1 is out of range"},
      {"device_server", "port", nullptr, "device_server.port 0 is out of range"},
      {"device_server", "ssl_port", 116749, "device_server.ssl_port 116749 is out of range"},
      {"device_server", "ssl_port", 65535, ""},
      {"device_server", "port", 1, ""},
      {"rpc_server", "port", 65536, "rpc_server.port 65536 is out of range"},
      {"rpc_server", "port", 0, "rpc_server.port 0 is out of range"},
      {"master_gateway", "port", 70000, "master_gateway.port 70000 is out of range"},
      {"master_gateway", "port", 70000, "", false},  // not dialled: not looked at
      {"rpc_server", "max_recv_size", -1,
       "rpc_server.max_recv_size -1 is out of range: it must be from 1024 to 2147483647"},
      {"rpc_server", "max_recv_size", 0, "rpc_server.max_recv_size 0 is out of range"},
      {"rpc_server", "max_recv_size", nullptr, "rpc_server.max_recv_size 0 is out of range"},
      {"rpc_server", "max_recv_size", 1023, "rpc_server.max_recv_size 1023 is out of range"},
      {"rpc_server", "max_recv_size", 1024, ""},
      {"rpc_server", "max_recv_size", 2147483647, ""},
      {"timeout", "cmd", 0, "timeout.cmd 0 is out of range: it must be a positive number of milliseconds"},
      {"timeout", "long_cmd", -5, "timeout.long_cmd -5 is out of range"},
      {"timeout", "input_cmd", nullptr, "timeout.input_cmd 0 is out of range"},
      {"timeout", "face_input_cmd", 0, "timeout.face_input_cmd 0 is out of range"},
      {"timeout", "upgrade_cmd", 0, "timeout.upgrade_cmd 0 is out of range"},
      {"timeout", "keep_alive", -1, "timeout.keep_alive -1 is out of range"},
      {"timeout", "keep_alive", 1, ""},
      {"rpc_server", "max_streams", 0, "rpc_server.max_streams 0 is out of range: it must be from 1 to 2147483647"},
      {"rpc_server", "max_streams", -3, "rpc_server.max_streams -3 is out of range"},
      {"rpc_server", "max_streams", 1, ""},
      {"rpc_server", "max_queued_event_bytes", 1048575,
       "rpc_server.max_queued_event_bytes 1048575 is out of range: it must be from 1048576 to 9223372036854775807"},
      {"rpc_server", "max_queued_event_bytes", -1, "rpc_server.max_queued_event_bytes -1 is out of range"},
      {"rpc_server", "max_queued_event_bytes", 1048576, ""},
      {"rpc_server", "max_request_bytes", 0, "rpc_server.max_request_bytes 0 is out of range"},
      {"rpc_server", "max_request_bytes", 4294967296, ""},
      {"rpc_server", "ping_idle_ms", 0, "rpc_server.ping_idle_ms 0 is out of range: it must be from 1 to 2147483647"},
      {"rpc_server", "ping_timeout_ms", -1, "rpc_server.ping_timeout_ms -1 is out of range"},
      {"rpc_server", "ping_idle_ms", 1, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.section + "." + c.key + " = " + c.value.dump();
    // A fresh copy for each case, so exactly one value differs from the valid document.
    auto doc = base;
    // The key is removed rather than written as null, so the case tests a key that is absent from
    // the file.
    if (c.value.is_null())
      doc[c.section].erase(c.key);
    else
      doc[c.section][c.key] = c.value;
    // Loading must succeed even for values out of range, since they are well-formed numbers of the
    // right type. A failure here would put the defaults in place and CheckRanges would then look
    // at those.
    ASSERT_TRUE(InitConfig(Write("config.json", doc.dump()))) << name;
    auto st = CheckRanges(GetGatewayConfig(), c.masterPortUsed);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << name;
      // The expected text is only a part of the message. Most cases give the key and the value,
      // and some also spell out the allowed range.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << name << ": " << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace relvane::gateway::config
