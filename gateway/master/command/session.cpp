#include "gateway/master/command/session.h"

#include <array>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace relvane::gateway::master::command {

namespace {

std::mutex currentMu;
std::shared_ptr<MasterSession> current;

}  // namespace

std::optional<std::uint64_t> MasterSession::OnEnd(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  if (ended_) return std::nullopt;
  auto id = next_++;
  stops_.emplace(id, std::move(stop));
  return id;
}

void MasterSession::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  stops_.erase(id);
}

std::shared_ptr<qnex::master::Master::StubInterface> MasterSession::Stub() {
  std::lock_guard lock(mu_);
  return stub_;
}

void MasterSession::End() {
  std::map<std::uint64_t, std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    stub_.reset();
    stops.swap(stops_);
  }
  for (auto& [_, stop] : stops) stop();
}

bool MasterSession::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void SetMasterClient(std::shared_ptr<MasterSession> session) {
  std::lock_guard lock(currentMu);
  current = std::move(session);
}

std::shared_ptr<MasterSession> GetMasterClient() {
  std::lock_guard lock(currentMu);
  return current;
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
