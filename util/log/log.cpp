#include "util/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace relvane::util::log {
namespace {

// Until the configuration is applied everything is written, with positions.
std::atomic<int> g_threshold{static_cast<int>(Level::Trace)};
std::atomic<bool> g_show_file{true};
std::mutex g_mu;

const char* Tag(Level level) {
  switch (level) {
    case Level::Panic: return "PANI";
    case Level::Fatal: return "FATA";
    case Level::Error: return "ERRO";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
    case Level::Trace: return "TRAC";
  }
  return "UNKN";
}

}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

void Write(Level level, Fields fields, std::string_view message, const std::source_location& loc) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string line = fmt::format("[{}] {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} ", Tag(level), tm.tm_year + 1900,
                                 tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) line += fmt::format("[{}:{}] ", k, v);
  line += message;
  if (g_show_file.load(std::memory_order_relaxed)) {
    std::string_view file = loc.file_name();
    if (auto p = file.find_last_of('/'); p != std::string_view::npos) file = file.substr(p + 1);
    line += fmt::format(" ({}:{}) ", file, loc.line());
  }
  line += '\n';
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Entry WithConn(const void* identity, ConnKind kind) {
  auto id = fmt::format("{}", fmt::ptr(identity));
  switch (kind) {
    case ConnKind::TCP: return WithField("TCP", id);
    case ConnKind::TLS: return WithField("TLS", id);
    case ConnKind::Other: break;
  }
  return WithField("Conn", id);
}

}  // namespace relvane::util::log
