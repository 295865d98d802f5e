#pragma once

// Collecting what the process's logger writes, for tests that pin log texts
// of code running in the test process.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace relvane::test {

// A logger sink that keeps every line (the logger hands over whole
// formatted lines).
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { text_.append(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::string text_;
};

// Installs a CaptureSink for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // puts the previous sink back
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, one line per entry.
  std::string Text() const;
  bool Contains(const std::string& text) const;
  // Waits until the text has been written; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

}  // namespace relvane::test
