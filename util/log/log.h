#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/conv/value_format.h"
#include "util/err/error.h"

namespace relvane::util::log {

// Thresholds from least to most verbose. A configured level 0..5 maps onto
// them (0 panic, 1 error, 2 warning, 3 info, 4 debug, 5 and above trace).
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// The configured level: 0 switches logging off, 1 errors only, 5 the most
// verbose; values above 5 act like 5 and negative values like 5 without
// caller positions.
using LogLevel = std::int32_t;

// The `log` section of the gateway configuration. A record that is not
// filled from a file holds zeros; the configuration puts its defaults in.
struct LogConfig {
  LogLevel Level = 0;
  bool UseFile = false;
  std::string Filename;
  std::int32_t MaxSizeMB = 0;
  std::int32_t MaxDays = 0;
  std::int32_t MaxBackups = 0;
};

// Applies the settings: output (standard error or the rotated file) and
// level. Called once by the configuration load at start-up.
void SetConfig(const LogConfig& config);
// Applies a configured level: the threshold and whether caller positions are
// shown (level 4 and above).
void SetLogLevel(LogLevel level);
// The settings in force (level 6 and no file until SetConfig runs).
LogConfig GetConfig();

// True when an entry at this level would be written; read atomically, so a
// caller can skip building an expensive message.
bool Enabled(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The most of one entry's message, and of each field's value, that is
// written: past it the text is cut and ends in "... (<N> bytes)". Messages
// quote request values by a bounded part already; this keeps any line that
// does not from growing with what a client sent.
inline constexpr std::size_t kMaxLogText = 8 * 1024;

// Writes one entry. Fields are printed in sorted key order; the caller's
// position is added when the formatter shows files (levels 4 and 5).
void Write(Level level, Fields fields, std::string_view message, const std::source_location& loc);

// A format string together with the position of the statement that uses it,
// so printf-style calls can report their caller.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// An entry with fields, logged at a chosen level.
class Entry {
 public:
  Entry() = default;

  Entry&& WithField(std::string key, std::string value) && {
    fields_.emplace_back(std::move(key), std::move(value));
    return std::move(*this);
  }
  template <typename T>
  Entry&& WithField(std::string key, const T& value) && {
    fields_.emplace_back(std::move(key), fmt::format("{}", value));
    return std::move(*this);
  }
  Entry& Add(std::string key, std::string value) & {
    fields_.emplace_back(std::move(key), std::move(value));
    return *this;
  }

  void Error(std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(Level::Error, msg, loc);
  }
  void Warn(std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(Level::Warn, msg, loc);
  }
  void Info(std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(Level::Info, msg, loc);
  }
  void Debug(std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(Level::Debug, msg, loc);
  }
  void Trace(std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(Level::Trace, msg, loc);
  }
  void Log(Level level, std::string_view msg, const std::source_location& loc = std::source_location::current()) const {
    Emit(level, msg, loc);
  }
  // A failure of the work of a call, at error level. The end of the call it
  // worked for (its deadline passed, its client cancelled) is no failure of
  // the gateway's and is logged once for the call by whoever answers it: here
  // only at debug level, so that a client that ends a call on many devices
  // does not write a line per device.
  void Failure(const err::Error& e, const std::source_location& loc = std::source_location::current()) const {
    const bool callEnd = e.GetCode() == err::Code::kCancelled || e.GetCode() == err::Code::kDeadlineExceeded;
    const Level level = callEnd ? Level::Debug : Level::Error;
    if (Enabled(level)) Write(level, fields_, e.Text(), loc);
  }

  // printf-style forms: the message is only formatted when the level is on.
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emitf(Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emitf(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emitf(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emitf(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Emitf(Level::Trace, f, std::forward<Args>(args)...);
  }

  const Fields& GetFields() const { return fields_; }

 private:
  void Emit(Level level, std::string_view msg, const std::source_location& loc) const {
    if (Enabled(level)) Write(level, fields_, msg, loc);
  }
  template <typename... Args>
  void Emitf(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) const {
    if (Enabled(level)) Write(level, fields_, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  Fields fields_;
};

inline Entry WithField(std::string key, std::string value) { return Entry().WithField(std::move(key), std::move(value)); }
template <typename T>
Entry WithField(std::string key, const T& value) {
  return Entry().WithField(std::move(key), fmt::format("{}", value));
}
inline Entry WithFields(const std::map<std::string, std::string>& fields) {
  Entry e;
  for (const auto& [k, v] : fields) e.Add(k, v);
  return e;
}
// The devices one entry is about: a single id as the usual "devID" field;
// several as "devIDs" with the first few and the count, so that a request
// naming thousands of devices writes one short line, not one each.
inline constexpr std::size_t kListedDevices = 8;
template <typename Ids>
Entry WithDevices(const Ids& ids) {
  const auto n = static_cast<std::size_t>(std::size(ids));
  if (n == 1) return WithField("devID", *std::begin(ids));
  std::string text;
  std::size_t i = 0;
  for (const auto& id : ids) {
    if (i == kListedDevices) break;
    if (i++ > 0) text += ' ';
    text += fmt::format("{}", id);
  }
  if (n > kListedDevices) text += fmt::format(" ... ({} in all)", n);
  return WithField("devIDs", text);
}
// One field "event": a record with each value after its field name (the
// "%+v" form of records whose formatter has it), any other value as text.
template <typename T>
Entry WithEvent(const T& value) {
  if constexpr (std::is_base_of_v<conv::ValueFormatter, fmt::formatter<T>>) {
    return Entry().WithField("event", fmt::format("{:+}", value));
  } else {
    return Entry().WithField("event", fmt::format("{}", value));
  }
}
// The field that names a device connection: "TLS" or "TCP" with the
// connection's identity as a hexadecimal address, "Conn" for other kinds.
enum class ConnKind { TCP, TLS, Other };
Entry WithConn(const void* identity, ConnKind kind);
// The connection field, then every entry of the table.
Entry WithConnFields(const void* identity, ConnKind kind, const std::map<std::string, std::string>& fields);

inline void Error(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Entry().Error(msg, loc);
}
inline void Warn(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Entry().Warn(msg, loc);
}
inline void Info(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Entry().Info(msg, loc);
}
inline void Debug(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Entry().Debug(msg, loc);
}
inline void Trace(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Entry().Trace(msg, loc);
}

// One value of a Println call, rendered only when the entry is written. The
// first one also carries the caller's position.
class PrintValue {
 public:
  template <typename T>
  PrintValue(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit by design
      : value_(&v), render_(&Render<T>), loc_(l) {}
  void AppendTo(std::string& out) const { render_(out, value_); }
  const std::source_location& Loc() const { return loc_; }

 private:
  template <typename T>
  static void Render(std::string& out, const void* v) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
  }
  const void* value_;
  void (*render_)(std::string&, const void*);
  std::source_location loc_;
};

// A logger fixed to one level, with a printf-style and a print-values form.
class VerizeLogger {
 public:
  constexpr explicit VerizeLogger(Level level) : level_(level) {}

  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(level_)) Write(level_, {}, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  // The values rendered as text and separated by one space.
  template <typename... Rest>
  void Println(PrintValue first, const Rest&... rest) const {
    if (!Enabled(level_)) return;
    std::string msg;
    first.AppendTo(msg);
    ((msg += ' ', fmt::format_to(std::back_inserter(msg), "{}", rest)), ...);
    Write(level_, {}, msg, first.Loc());
  }

 private:
  Level level_;
};

inline constexpr VerizeLogger ErrorLogger{Level::Error};
inline constexpr VerizeLogger WarningLogger{Level::Warn};
inline constexpr VerizeLogger InfoLogger{Level::Info};
inline constexpr VerizeLogger DebugLogger{Level::Debug};
inline constexpr VerizeLogger TraceLogger{Level::Trace};

}  // namespace relvane::util::log

// Prints the settings with each field's name before its value.
template <>
struct fmt::formatter<relvane::util::log::LogConfig> : fmt::formatter<std::string_view> {
  auto format(const relvane::util::log::LogConfig& c, format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{{Level:{} UseFile:{} Filename:{} MaxSizeMB:{} MaxDays:{} MaxBackups:{}}}",
                          c.Level, c.UseFile, c.Filename, c.MaxSizeMB, c.MaxDays, c.MaxBackups);
  }
};
