#include "util/thread/start.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::util::thread {

namespace {

std::mutex gFailMu;
std::shared_ptr<std::function<bool()>> gFail;

bool Injected() {
  // Read once: the variable is set, or not, when the process starts.
  static const char* const failWhile = std::getenv("RELVANE_FAIL_THREAD_STARTS");
  if (failWhile != nullptr && ::access(failWhile, F_OK) == 0) return true;
  std::shared_ptr<std::function<bool()>> f;
  {
    std::lock_guard lock(gFailMu);
    f = gFail;
  }
  return f && (*f)();
}

err::Error StartError(const char* why) { return err::Error(fmt::format("Cannot start a thread: {}", why)); }

}  // namespace

err::Result<std::thread> Start(Job& fn) {
  if (Injected()) return err::Fail(StartError("Resource temporarily unavailable"));
  // The thread's state holds a pointer, not the function: should the start
  // fail, the function never left its box.
  auto box = std::make_unique<Job>(std::move(fn));
  Job* raw = box.get();
  try {
    std::thread t([raw] {
      std::unique_ptr<Job> own(raw);
      (*own)();
    });
    box.release();  // the thread owns it now
    return t;
  } catch (const std::system_error& e) {
    fn = std::move(*box);
    return err::Fail(StartError(e.what()));
  } catch (const std::bad_alloc&) {
    fn = std::move(*box);
    return err::Fail(StartError("out of memory"));
  }
}

err::Status StartDetached(Job& fn) {
  auto t = Start(fn);
  if (!t) return err::Fail(t.error());
  t->detach();
  return err::Ok();
}

std::thread StartOrExit(Job fn, std::string_view what) {
  auto t = Start(fn);
  if (t) return std::move(*t);
  const std::string text = fmt::format("Cannot start the {} thread: {}", what, t.error().Message());
  log::Error(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Other threads run: no static destructor may pull their state away.
  std::_Exit(1);
}

void SetStartFailure(std::function<bool()> fail) {
  auto f = fail ? std::make_shared<std::function<bool()>>(std::move(fail)) : nullptr;
  std::lock_guard lock(gFailMu);
  gFail = std::move(f);
}

}  // namespace relvane::util::thread
