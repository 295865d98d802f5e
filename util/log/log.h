#pragma once

#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace relvane::util::log {

// Thresholds from least to most verbose. A configured level 0..5 maps onto
// them (0 panic, 1 error, 2 warning, 3 info, 4 debug, 5 and above trace).
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// True when an entry at this level would be written; read atomically, so a
// caller can skip building an expensive message.
bool Enabled(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one entry. Fields are printed in sorted key order; the caller's
// position is added when the formatter shows files (levels 4 and 5).
void Write(Level level, Fields fields, std::string_view message, const std::source_location& loc);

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

  const Fields& GetFields() const { return fields_; }

 private:
  void Emit(Level level, std::string_view msg, const std::source_location& loc) const {
    if (Enabled(level)) Write(level, fields_, msg, loc);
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
template <typename T>
Entry WithEvent(const T& value) {
  return Entry().WithField("event", fmt::format("{}", value));
}
// The field that names a device connection: "TLS" or "TCP" with the
// connection's identity as a hexadecimal address, "Conn" for other kinds.
enum class ConnKind { TCP, TLS, Other };
Entry WithConn(const void* identity, ConnKind kind);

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

}  // namespace relvane::util::log
