/*
 * Swaps the process's log sink for one that collects text, and searches that text. The constructor
 * keeps the sink it replaced and the destructor restores it, so nested captures must end in
 * reverse order.
 */
#include "tests/support/log_capture.h"

#include <thread>

#include "util/log/output.h"

namespace relvane::test {

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) { previous_ = util::log::SetSink(sink_); }

LogCapture::~LogCapture() { util::log::SetSink(previous_); }

std::string LogCapture::Text() const { return sink_->Text(); }

bool LogCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The text is checked before the clock, so a zero timeout still gets one look.
  while (!Contains(text)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace relvane::test
