/*
 * Turns log entries into single text lines and hands them to one process-wide sink, standard error
 * or a rotated file. An entry passes the atomic threshold, has overlong text cut, is formatted
 * without a lock, and is then written under the state's mutex. Settings and sink live under that
 * same mutex, while the threshold and the position flag are atomics, so a suppressed entry costs
 * one load. Sinks report a failed write by throwing, and the write path catches that and falls
 * back to standard error. A sink must not log through here itself, because the mutex is already
 * held.
 */
#include "util/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "util/conv/quote.h"
#include "util/log/output.h"

namespace relvane::util::log {
namespace {

// 64 bits wide so that a size in megabytes cannot overflow: 4096 MB is 4294967296 bytes, past a
// 32-bit integer.
constexpr std::int64_t kMegabyte = 1024 * 1024;

// Until the configuration is applied everything is written, with positions.
constinit std::atomic<int> g_threshold{static_cast<int>(Level::Trace)};
constinit std::atomic<bool> g_show_file{true};

// Settings and output; function-local so logging works during static
// initialisation of other components.
struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  // Level 6 matches the initial values of the two atomics above; SetLogLevel keeps all three in
  // step afterwards.
  LogConfig config{.Level = 6};
};

State& GetState() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

// From 1 up the threshold is one higher than the configured number, because Fatal has no setting
// of its own: 3 gives Info (4), which lets Info through and stops Debug (5).
Level ThresholdFor(LogLevel level) {
  switch (level) {
    case 0: return Level::Panic;
    case 1: return Level::Error;
    case 2: return Level::Warn;
    case 3: return Level::Info;
    case 4: return Level::Debug;
    default: return Level::Trace;  // above 5 and negative values
  }
}

}  // namespace

std::string_view LevelTag(Level level) {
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

std::string Formatter::Format(Level level, std::chrono::system_clock::time_point time, Fields fields,
                              std::string_view message, const std::source_location& loc) const {
  using namespace std::chrono;
  auto t = system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the time, so before the epoch -250 becomes 750 and the field
  // stays within three digits.
  if (ms < 0) ms += 1000;
  std::string line;
  line.reserve(64 + message.size());
  fmt::format_to(std::back_inserter(line), "[{}] {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} ", LevelTag(level),
                 tm.tm_year + 1900, tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // Stable, so fields that share a key keep the order in which they were added.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) fmt::format_to(std::back_inserter(line), "[{}:{}] ", k, v);
  line += message;
  if (ShowFile) {
    std::string_view file = loc.file_name();
    if (auto p = file.find_last_of('/'); p != std::string_view::npos) file = file.substr(p + 1);
    fmt::format_to(std::back_inserter(line), " ({}:{}) ", file, loc.line());
  }
  line += '\n';
  return line;
}

// A write may accept only part of the line, so the loop goes on from where it stopped. After an
// error the start of the line may already be out.
void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  const char* p = msg.payload.data();
  std::size_t left = msg.payload.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex(fmt::format("write: {}", std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  auto st = writer_.Write(std::string_view(msg.payload.data(), msg.payload.size()));
  if (!st) throw spdlog::spdlog_ex(st.error().Text());
}

// The previous sink goes back to the caller, who can restore it with a second call.
std::shared_ptr<spdlog::sinks::sink> SetSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

void Write(Level level, Fields fields, std::string_view message, const std::source_location& loc) {
  if (!Enabled(level)) return;
  Formatter f;
  f.ShowFile = g_show_file.load(std::memory_order_relaxed);
  for (auto& field : fields)
    if (field.second.size() > kMaxLogText) field.second = conv::QuoteUpTo(field.second, kMaxLogText);
  // Declared outside the branch because `message` becomes a view into it and is read again by
  // Format. Text of exactly 8192 bytes is left as it is.
  std::string capped;
  if (message.size() > kMaxLogText) {
    capped = conv::QuoteUpTo(message, kMaxLogText);
    message = capped;
  }
  std::string line = f.Format(level, std::chrono::system_clock::now(), std::move(fields), message, loc);
  spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  try {
    s.sink->log(msg);
  } catch (const std::exception& e) {
    std::string text = fmt::format("Failed to write to log, {}\n", e.what());
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
}

void SetLogLevel(LogLevel level) {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  s.config.Level = level;
  g_threshold.store(static_cast<int>(ThresholdFor(level)), std::memory_order_relaxed);
  g_show_file.store(level >= 4, std::memory_order_relaxed);
}

// The file is opened once only to learn whether it can be; on failure UseFile is cleared, so
// GetConfig reports the output really in use.
void SetConfig(const LogConfig& given) {
  LogConfig config = given;
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  if (config.UseFile) {
    // Appended to, never emptied: the previous run's lines are kept.
    int fd = ::open(config.Filename.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      std::string text =
          fmt::format("Cannot create the logfile {}: open {}: {}. Use stderr instead", config.Filename,
                      config.Filename, std::strerror(errno));
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      config.UseFile = false;
    } else {
      ::close(fd);
      sink = std::make_shared<RotatingFileSink>(config.Filename, std::int64_t{config.MaxSizeMB} * kMegabyte,
                                                config.MaxDays, config.MaxBackups);
    }
  }
  {
    auto& s = GetState();
    std::lock_guard lock(s.mu);
    s.config = config;
    s.sink = std::move(sink);
  }
  // Outside the block above, since SetLogLevel locks the same non-recursive mutex and would
  // deadlock within it.
  SetLogLevel(config.Level);
}

LogConfig GetConfig() {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  return s.config;
}

// Only the address is printed; the object behind it is never read.
Entry WithConn(const void* identity, ConnKind kind) {
  auto id = fmt::format("{}", fmt::ptr(identity));
  switch (kind) {
    case ConnKind::TCP: return WithField("TCP", id);
    case ConnKind::TLS: return WithField("TLS", id);
    case ConnKind::Other: break;
  }
  return WithField("Conn", id);
}

Entry WithConnFields(const void* identity, ConnKind kind, const std::map<std::string, std::string>& fields) {
  Entry e = WithConn(identity, kind);
  for (const auto& [k, v] : fields) e.Add(k, v);
  return e;
}

}  // namespace relvane::util::log
