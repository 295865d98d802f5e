#include "proto/socket/io/io.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::proto::socket::io {
namespace {

thread_local bool t_in_io_thread = false;

// The CPUs this process may run on (a gateway pinned to two cores gets two
// I/O threads), falling back to the machine's count; never fewer than two.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

// Lives for the whole process: sockets of process-wide tables may outlive any
// static destructor order, so the context itself is never destroyed. The
// threads are stopped and joined at exit, before other statics go away.
struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    std::size_t n = std::max<std::size_t>(2, UsableCpus());
    threads.reserve(n);
    const auto serve = [this] {
      t_in_io_thread = true;
      util::thread::SetName("io");
      for (;;) {
        try {
          ctx.run();
          break;
        } catch (...) {
          // A handler must not throw; if one does, the thread goes on
          // serving the other connections.
        }
      }
    };
    // The first is indispensable; the gateway serves with fewer of the
    // others when the system has no more threads to give.
    threads.push_back(util::thread::StartOrExit(serve, "I/O"));
    for (std::size_t i = 1; i < n; ++i) {
      util::thread::Job more = serve;
      auto t = util::thread::Start(more);
      if (!t) {
        util::log::Warn(fmt::format("Serving devices with {} I/O threads: {}", threads.size(), t.error()));
        break;
      }
      threads.push_back(std::move(*t));
    }
  }

  void Stop() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

Pool* g_pool = nullptr;
std::once_flag g_once;

void StopPool() {
  if (g_pool) g_pool->Stop();
}

Pool& GetPool() {
  std::call_once(g_once, [] {
    // OpenSSL keeps per-thread state (random generators, error queues) that
    // it frees when a thread ends. Initialising it first makes its own exit
    // clean-up run after the I/O threads have been joined.
    OPENSSL_init_ssl(0, nullptr);
    // Asio's error categories are function-local statics made on first use.
    // Making them now, before the exit handler is registered, keeps them
    // alive until the I/O threads that report errors through them are joined.
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_ssl_category();
    (void)asio::ssl::error::get_stream_category();
    g_pool = new Pool();  // never deleted, see Pool
    std::atexit(StopPool);
  });
  return *g_pool;
}

}  // namespace

asio::io_context& GetIoContext() { return GetPool().ctx; }

std::size_t IoThreadCount() { return GetPool().threads.size(); }

bool InIoThread() { return t_in_io_thread; }

}  // namespace relvane::proto::socket::io
