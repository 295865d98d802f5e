#include "gateway/master/command/session.h"

#include <array>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/thread/start.h"

namespace relvane::gateway::master::command {

namespace {

namespace err = util::err;

thread_local const SessionScope* tSessionScope = nullptr;

}  // namespace

err::Result<std::uint64_t> MasterSession::OnEnd(std::function<void()> stop, std::function<void()> pump) {
  std::lock_guard lock(mu_);
  if (Ended()) return err::Fail("no session with the master");
  if (live_.size() >= maxRelays_) {
    return err::Fail(fmt::format("too many relays in this session (at most {})", maxRelays_));
  }
  if (pump && !pump_.joinable()) {
    // Without the pump an idle relay would never be served: the relay is
    // refused whole instead, and a later one starts the pump.
    util::thread::Job loop = [this] { pumpLoop(); };
    auto t = util::thread::Start(loop);
    if (!t) return err::Fail(t.error());
    pump_ = std::move(*t);
  }
  auto id = next_++;
  stops_.emplace(id, std::move(stop));
  live_.insert(id);
  if (pump) pumps_.emplace(id, std::make_shared<std::function<void()>>(std::move(pump)));
  return id;
}

void MasterSession::Forget(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    stops_.erase(id);
    pumps_.erase(id);
    live_.erase(id);
  }
  cv_.notify_all();
}

void MasterSession::pumpLoop() {
  std::vector<std::shared_ptr<std::function<void()>>> pumps;
  std::unique_lock lock(mu_);
  while (!Ended()) {
    cv_.wait_for(lock, kPumpInterval);
    if (Ended()) break;
    pumps.clear();
    for (const auto& [_, p] : pumps_) pumps.push_back(p);
    // Unlocked: a pump may end its relay, which then forgets itself here.
    lock.unlock();
    for (const auto& p : pumps) (*p)();
    pumps.clear();
    lock.lock();
  }
}

MasterSession::~MasterSession() {
  {
    std::lock_guard lock(mu_);
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  if (pump_.joinable()) pump_.detach();
}

std::shared_ptr<grpc::ChannelInterface> MasterSession::Channel() {
  std::lock_guard lock(mu_);
  if (Ended()) return nullptr;
  return channel_;
}

bool MasterSession::End(std::chrono::milliseconds wait) {
  std::map<std::uint64_t, std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    if (!Ended()) {
      ended_.store(true, std::memory_order_release);
      stops.swap(stops_);
    }
  }
  cv_.notify_all();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  for (auto& [_, stop] : stops) stop();
  {
    // A relay's call ends once the RPC library has run its last reaction;
    // cancelled, that takes no longer than the library's own turn.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return live_.empty(); })) return false;
  }
  return Release();
}

bool MasterSession::Release() {
  // Destroyed after the lock is given back: the connection may go with it.
  std::shared_ptr<grpc::ChannelInterface> last;
  std::lock_guard lock(mu_);
  if (!Ended() || !live_.empty()) return false;
  last = std::move(channel_);
  return true;
}

std::size_t MasterSession::Relays() {
  std::lock_guard lock(mu_);
  return live_.size();
}

SessionScope::SessionScope(std::shared_ptr<MasterSession> session)
    : session_(std::move(session)), outer_(tSessionScope) {
  tSessionScope = this;
}

SessionScope::~SessionScope() { tSessionScope = outer_; }

std::shared_ptr<MasterSession> SessionScope::Current() {
  return tSessionScope == nullptr ? nullptr : tSessionScope->session_;
}

std::string NewChanID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The identifier only tells relays apart; without the system's source
    // a seeded generator still does that.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& c : b) c = static_cast<unsigned char>(gen());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace relvane::gateway::master::command
