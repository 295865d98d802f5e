// The threads simulated devices run on.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "tools/devsim/device.h"
#include "util/log/log.h"

namespace relvane::tools::devsim {

// One io_context per thread: the devices are spread over them when they are
// made, so the threads never contend for one scheduler and a device's work
// stays on one thread.
struct Runtime::Impl {
  struct Loop {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([loop = impl_->loops[i].get()] {
      for (;;) {
        try {
          loop->ctx.run();
          return;
        } catch (const std::exception& e) {
          util::log::WithField("err", std::string(e.what())).Error("Simulated device handler failed");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& l : impl_->loops) {
    l->guard.reset();
    l->ctx.stop();
  }
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& Runtime::Context() {
  auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size();
  return impl_->loops[i]->ctx;
}
unsigned Runtime::Threads() const { return static_cast<unsigned>(impl_->threads.size()); }

Runtime& DefaultRuntime() {
  static Runtime rt(2);
  return rt;
}

}  // namespace relvane::tools::devsim
