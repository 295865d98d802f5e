#pragma once

// What the unary calls in progress, and what they left on device links, may
// hold of their requests, in bytes.
//
// A request is read whole before the gateway sees it (up to the receive
// limit, 72 MiB by default), and it stays while the call runs: a firmware
// image to a device that answers only at its time-out is held for half a
// minute, and what the call builds from it for the link is held beside it.
// Counted only by calls and threads, 32 uploads of 32 MiB took the gateway
// to 2.7 GiB. The budget counts each request once it is decoded; past it a
// call is refused at once (a wait would hold a thread of the server), and a
// request larger than the whole budget still runs, alone.
//
// A call's count outlives the call while what it built is still on a link:
// a request whose first byte has been written when its call ends is written
// whole, however slowly the device reads. So the call's hold is shared
// (Shared) with every request it queues, and goes back when the last of
// them has left the gateway. Requests still waiting in a link's queue leave
// it at their call's end.
//
// Header-only, so the generated RPC adapters can take from it without a
// library of ours.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace relvane::util::limits {

// The budget unless the configuration says otherwise
// (rpc_server.max_request_bytes).
inline constexpr std::size_t kDefaultRequestBytes = std::size_t{256} << 20;

// Requests below this size are not counted: with every unary call on one
// of the server's 512 threads they hold at most a few tens of MiB together,
// and no small call is refused for what large ones hold.
inline constexpr std::size_t kCountedRequestBytes = std::size_t{64} << 10;

// What a request of `size` bytes (its encoded size) costs: the request as
// decoded, and what the call builds from it for the devices (records, the
// packet bytes a link writes), about as large again.
inline constexpr std::size_t RequestCost(std::size_t size) { return size < kCountedRequestBytes ? 0 : 2 * size; }

class RequestBytes {
 public:
  explicit RequestBytes(std::size_t limit) : limit_(limit) {}
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;

  // The bytes of one call, given back when it goes.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), n_(o.n_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->Give(n_);
    }
    // Whether it holds anything (a request too small to count does not).
    bool Counted() const { return owner_ != nullptr; }

   private:
    friend class RequestBytes;
    Hold(RequestBytes* owner, std::size_t n) : owner_(owner), n_(n) {}
    RequestBytes* owner_;
    std::size_t n_;
  };

  // Takes `n` bytes when they fit beside what is held, or when nothing is
  // held (a request larger than the budget runs alone).
  std::optional<Hold> TryTake(std::size_t n) {
    if (n == 0) return Hold(nullptr, 0);
    std::lock_guard lock(mu_);
    if (held_ != 0 && held_ + n > limit_) return std::nullopt;
    held_ += n;
    return Hold(this, n);
  }

  // The hold as a share that the call and each request it queues on a
  // device link keep (see util::thread::CallShare): given back when the last
  // of them lets go. Null when nothing is counted.
  static std::shared_ptr<const void> Shared(Hold h) {
    if (!h.Counted()) return nullptr;
    return std::make_shared<const Hold>(std::move(h));
  }

  std::size_t Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::size_t Limit() const {
    std::lock_guard lock(mu_);
    return limit_;
  }
  // Called at start-up; a lower limit refuses what no longer fits.
  void SetLimit(std::size_t n) {
    std::lock_guard lock(mu_);
    limit_ = n;
  }

  // The refusal (RESOURCE_EXHAUSTED) of a call that does not fit.
  std::string Refusal() const {
    return fmt::format("Too many request bytes in progress: the gateway holds at most {} bytes of requests at a "
                       "time (rpc_server.max_request_bytes); try again later",
                       Limit());
  }

 private:
  void Give(std::size_t n) {
    std::lock_guard lock(mu_);
    held_ -= n;
  }

  mutable std::mutex mu_;
  std::size_t limit_;
  std::size_t held_ = 0;
};

// The process's budget, which every unary call of the RPC server takes from.
inline RequestBytes& GetRequestBytes() {
  static RequestBytes budget(kDefaultRequestBytes);
  return budget;
}

}  // namespace relvane::util::limits
