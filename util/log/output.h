#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::util::log {

// Builds the text of one entry: level tag, local time in the year-day-month
// layout, the fields in ascending byte order of their keys, the message, the
// caller's position when ShowFile is on, and a line feed.
class Formatter {
 public:
  // The timestamp layout the gateway always uses (year, day, month).
  static constexpr std::string_view kTimestampFormat = "2006-02-01 15:04:05.000";

  bool NoColors = true;
  bool ShowFile = false;

  std::string Format(Level level, std::chrono::system_clock::time_point time, Fields fields, std::string_view message,
                     const std::source_location& loc) const;
};

// The four-letter tag printed for a level.
std::string_view LevelTag(Level level);

// Writes each line with one write call to a file descriptor (standard error).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int fd_;
};

// A log file that is rotated when a write would make it larger than the
// maximum size. Rotated files are named after the file with a UTC timestamp
// before the extension; after every rotation the ones beyond the newest
// max_backups, and the ones older than max_days by their name, are deleted
// (0 or less: no limit). The file is always appended to.
class RotatingFileWriter {
 public:
  // max_bytes 0 or less means 100 megabytes.
  RotatingFileWriter(std::string filename, std::int64_t max_bytes, std::int32_t max_days, std::int32_t max_backups);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  err::Status Write(std::string_view data);

  // The name a file rotated at time t gets.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  err::Status OpenExistingOrNew(std::size_t write_len);
  err::Status OpenNew();
  err::Status Rotate();
  void RemoveOldBackups();

  std::string filename_;
  std::int64_t max_bytes_;
  std::int32_t max_days_;
  std::int32_t max_backups_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The spdlog sink in front of the rotating writer; a failed write throws.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::string filename, std::int64_t max_bytes, std::int32_t max_days, std::int32_t max_backups)
      : writer_(std::move(filename), max_bytes, max_days, max_backups) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFileWriter writer_;
};

// Replaces the output (tests capture lines this way); returns the previous one.
std::shared_ptr<spdlog::sinks::sink> SetSink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace relvane::util::log
