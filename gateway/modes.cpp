/*
 * Turns the command line into one run of the program and its exit status. Main parses the
 * arguments, answers the version and help options itself, and otherwise hands over to a
 * certificate mode or to RunGateway, which loads the configuration before it sets the log level
 * and starts up.
 */
#include "gateway/modes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "gateway/startup.h"
#include "gateway/version.h"
#include "gateway/cert_mode.h"
#include "util/log/log.h"

namespace relvane::gateway {
namespace {

void WriteAll(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

config::GatewayConfig& GetGatewayConfig(const std::string& path, bool* success) {
  auto st = config::InitConfig(path);
  if (!st) {
    util::log::Error(fmt::format("Cannot read the config file: {}. The config is set to the default", path));
  }
  if (success != nullptr) *success = st.has_value();
  return config::GetGatewayConfig();
}

void PrintUsage() { WriteAll(stdout, UsageText()); }

int RunGateway(const Options& options) {
  // Null for success: an unreadable file is logged and the gateway goes on with the defaults.
  const auto& cfg = GetGatewayConfig(options.ConfigPath, nullptr);
  // Levels beyond the 32-bit range act like the nearest end of it.
  util::log::LogLevel level = cfg.Log.Level;
  // A negative level means none was given, so the configured one is reported and SetLogLevel is
  // not called here.
  if (options.LogLevel >= 0) {
    level = static_cast<util::log::LogLevel>(
        std::min<std::int64_t>(options.LogLevel, std::numeric_limits<util::log::LogLevel>::max()));
    util::log::SetLogLevel(level);
  }
  util::log::Info(fmt::format("{} {} is starting... (log level: {})", kProduct, BuildDate, level));
  return Start(options.MasterAddress);
}

int Main(const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? "relvane" : argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  ParseResult parsed = ParseCommandLine(program, args);
  switch (parsed.Outcome) {
    case ParseOutcome::kHelp: WriteAll(stderr, parsed.ErrorOutput); return 0;
    case ParseOutcome::kError: WriteAll(stderr, parsed.ErrorOutput); return 2;
    case ParseOutcome::kOk: break;
  }
  const Options& o = parsed.Opts;
  // The order of these tests is the precedence: with several options set only the first match
  // acts, so version wins over help, and CreateCA over CreateServerCert.
  if (o.Version) {
    WriteAll(stdout, VersionLine());
    return 0;
  }
  if (o.Help) {
    PrintUsage();
    return 0;
  }
  if (o.CreateCA) return RunCertificateMode(true, o.ConfigPath);
  if (o.CreateServerCert) return RunCertificateMode(false, o.ConfigPath);
  return RunGateway(o);
}

}  // namespace relvane::gateway
