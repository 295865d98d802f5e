/*
 * Brings replies from a link's receive loop to the threads that wait for them. A table keyed by
 * connection and sequence number leads the loop to a ReplyHandoff, which holds the packets, the
 * result of the send and the reason a wait ended. The waiter drains it and then deletes its entry;
 * a Completion lets one thread sleep for many hand-offs together. State changes under the
 * hand-off's own mutex, while waking the waiter and telling the Completion come after its release,
 * so a callback never runs under that lock.
 */
#include "proto/socket/queue/queue.h"

#include <algorithm>
#include <array>
#include <thread>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "util/log/log.h"

namespace relvane::proto::socket::queue {

namespace {

using util::err::Error;
using util::err::Fail;
using util::err::Ok;
using util::err::Result;
using util::err::Status;

struct Key {
  // Identity only: the key does not keep the connection alive, so an entry must be gone before the
  // address can belong to another connection.
  const socket::connection::Conn* conn;
  std::uint16_t seq;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<const void*>()(k.conn) * 31u + k.seq;
  }
};

// The table is split by connection so that thousands of links do not all
// contend for one lock; each shard keeps the rules of one table (exclusive
// for Add and Delete, shared for Get, never held while waiting).
struct Shard {
  std::shared_mutex mu;
  std::unordered_map<Key, ReplyHandoffPtr, KeyHash> entries;
};
constexpr std::size_t kShards = 64;

std::array<Shard, kShards>& Shards() {
  static auto* shards = new std::array<Shard, kShards>();  // lives for the process
  return *shards;
}

Shard& ShardOf(const socket::connection::Conn* c) {
  // Where the pointer hash is the address itself, aligned objects share their low bits, and the
  // shift drops them to spread the shards: 0x1040 >> 4 is 260, and 260 % 64 gives shard 4. The
  // sequence number stays out, so all entries of a link share one shard, which EndLink relies on.
  return Shards()[(std::hash<const void*>()(c) >> 4) % kShards];
}

std::string KeyText(const Key& k) { return fmt::format("{{{} {}}}", fmt::ptr(k.conn), k.seq); }

}  // namespace

void Completion::Arrive() {
  if (onArrive_) onArrive_();
  // fetch_sub returns the count before the call: with three expected, the calls see 3, 2 and 1,
  // and only the last wakes the waiter. An extra arrival would wrap the unsigned count, so each
  // exchange must report once.
  if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The lock orders this against a waiter between its check and its sleep.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

namespace {

// wait_until with "no deadline" spelt as the clock's largest time, which
// some clocks' arithmetic inside the wait does not survive.
template <typename Pred>
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, pred);
  } else {
    cv.wait_until(lock, deadline, pred);
  }
}

}  // namespace

bool Completion::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const auto all = [&] { return left_.load(std::memory_order_acquire) == 0; };
  queue::WaitUntil(cv_, lock, deadline, [&] { return all() || interrupted_; });
  // Used up on every return, even when the last arrival or the deadline ended the wait, so an
  // interrupt does not outlive the wait it reached.
  interrupted_ = false;
  return all();
}

void Completion::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

bool ReplyHandoff::Offer(packet::SimplePacket packet) {
  CompletionPtr done;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ended_) return false;
    // Looks at both stores: with A in first_ and B in more_, taking A empties first_, yet a new C
    // must still queue behind B or it would overtake it.
    if (!HasPacketLocked()) {
      first_.emplace(std::move(packet));
    } else {
      if (!more_) more_ = std::make_unique<std::deque<packet::SimplePacket>>();
      more_->push_back(std::move(packet));
    }
    ready_.store(true, std::memory_order_release);
    // Moves the pointer out, so later packets find it null and one exchange is counted once.
    done = TakeCompletionLocked();
  }
  cv_.notify_all();
  if (done) done->Arrive();
  return true;
}

std::optional<packet::SimplePacket> ReplyHandoff::Take(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A packet at hand is returned even if an interrupt or the link's end woke the wait. An empty
  // result does not say which cause it had; Failure and Closed help to tell.
  queue::WaitUntil(cv_, lock, deadline, [&] { return HasPacketLocked() || closed_ || ended_ || interrupted_; });
  interrupted_ = false;
  return TakeLocked();
}

std::optional<packet::SimplePacket> ReplyHandoff::TryTake() {
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return TakeLocked();
}

std::optional<packet::SimplePacket> ReplyHandoff::TakeLocked() {
  std::optional<packet::SimplePacket> p;
  if (first_) {
    p = std::move(first_);
    // A moved-from optional still counts as filled; without the reset HasPacketLocked would stay
    // true and the next take would return an empty shell.
    first_.reset();
  } else if (more_ && !more_->empty()) {
    p = std::move(more_->front());
    more_->pop_front();
  }
  ready_.store(HasPacketLocked(), std::memory_order_release);
  return p;
}

std::optional<packet::SimplePacket> ReplyHandoff::Take(Clock::time_point deadline, std::chrono::microseconds spin) {
  if (spin.count() > 0 && !ready_.load(std::memory_order_acquire)) {
    // The spin never passes the deadline: with 20 µs left, a spin of 50 µs ends after 20. Only a
    // packet sets ready_, so a close, link end or interrupt is noticed when the spin is over and
    // the locked Take looks.
    auto until = std::min(deadline, Clock::now() + spin);
    do {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    } while (!ready_.load(std::memory_order_acquire) && Clock::now() < until);
  }
  return Take(deadline);
}

void ReplyHandoff::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void ReplyHandoff::Close() { CloseWith(std::nullopt); }

void ReplyHandoff::Fail(Error e) { CloseWith(std::move(e)); }

void ReplyHandoff::CloseWith(std::optional<Error> failure) {
  CompletionPtr done;
  {
    std::lock_guard lock(mu_);
    if (failure && closed_) return;  // the waiter has gone already
    closed_ = true;
    // Close brings no error and so leaves an earlier failure readable after the waiter has
    // stopped.
    if (failure) failure_ = std::move(failure);
    first_.reset();
    more_.reset();
    ready_.store(false, std::memory_order_release);
    done = TakeCompletionLocked();
  }
  cv_.notify_all();
  if (done) done->Arrive();
}

void ReplyHandoff::LinkEnded(Error e) {
  CompletionPtr done;
  {
    std::lock_guard lock(mu_);
    // After Fail or Close this changes nothing, so the first reason is kept. Held packets and
    // ready_ are left alone for the waiter to drain.
    if (closed_ || ended_) return;
    ended_ = true;
    failure_ = std::move(e);
    done = TakeCompletionLocked();
  }
  cv_.notify_all();
  if (done) done->Arrive();
}

std::optional<Error> ReplyHandoff::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool ReplyHandoff::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ReplyHandoff::SetSent(Status st) {
  CompletionPtr done;
  {
    std::lock_guard lock(mu_);
    sent_ = true;
    sendStatus_ = std::move(st);
    sentAt_ = Clock::now();
    // Only a failed send is an answer in itself; after a good one the completion stays in place
    // for the reply.
    if (!sendStatus_) done = TakeCompletionLocked();
  }
  cv_.notify_all();
  if (done) done->Arrive();
}

void ReplyHandoff::ReportTo(CompletionPtr c) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that guards every change of this state, so an answer is either seen
    // here or finds completion_ set. A packet already taken no longer shows, so call this before
    // the first take.
    if (!HasPacketLocked() && !closed_ && !ended_ && !(sent_ && !sendStatus_)) {
      completion_ = std::move(c);
      return;
    }
  }
  c->Arrive();
}

Status ReplyHandoff::WaitSent() {
  std::unique_lock lock(mu_);
  // Neither a deadline, Interrupt nor Close ends this wait; it relies on SetSent being called for
  // every queued request.
  cv_.wait(lock, [&] { return sent_; });
  return sendStatus_;
}

std::optional<Status> ReplyHandoff::WaitSentUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  queue::WaitUntil(cv_, lock, deadline, [&] { return sent_ || interrupted_; });
  interrupted_ = false;
  if (!sent_) return std::nullopt;
  return sendStatus_;
}

ReplyHandoff::Clock::time_point ReplyHandoff::SentAt() const {
  std::lock_guard lock(mu_);
  // Before SetSent this is the clock's epoch, not a real time; SentAtIfDone tells the two apart.
  return sentAt_;
}

std::optional<ReplyHandoff::Clock::time_point> ReplyHandoff::SentAtIfDone() const {
  std::lock_guard lock(mu_);
  if (!sent_) return std::nullopt;
  return sentAt_;
}

Status Add(const ConnPtr& conn, std::uint16_t seqNO, ReplyHandoffPtr handoff) {
  Key k{conn.get(), seqNO};
  auto& s = ShardOf(k.conn);
  std::unique_lock lock(s.mu);
  if (util::log::Enabled(util::log::Level::Trace)) conn->Log().WithField("cmd", KeyText(k)).Trace("Add command");
  auto [it, inserted] = s.entries.try_emplace(k, std::move(handoff));
  if (!inserted) {
    Error e("Duplicate cmd");
    conn->Log().WithField("cmd", KeyText(k)).Error(e.Text());
    return Fail(e);
  }
  return Ok();
}

Result<ReplyHandoffPtr> Get(const ConnPtr& conn, std::uint16_t seqNO) {
  Key k{conn.get(), seqNO};
  auto& s = ShardOf(k.conn);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(k);
  if (it == s.entries.end()) {
    Error e("No such command");
    if (util::log::Enabled(util::log::Level::Error)) conn->Log().WithField("cmd", KeyText(k)).Error(e.Text());
    return Fail(e);
  }
  // The shared pointer is copied under the lock, so the hand-off stays valid even if its waiter
  // deletes the entry right after.
  return it->second;
}

ReplyHandoffPtr Find(const ConnPtr& conn, std::uint16_t seqNO) {
  Key k{conn.get(), seqNO};
  auto& s = ShardOf(k.conn);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(k);
  return it == s.entries.end() ? nullptr : it->second;
}

void Delete(const ConnPtr& conn, std::uint16_t seqNO) {
  Key k{conn.get(), seqNO};
  auto& s = ShardOf(k.conn);
  std::unique_lock lock(s.mu);
  if (util::log::Enabled(util::log::Level::Trace)) conn->Log().WithField("cmd", KeyText(k)).Trace("Delete command");
  s.entries.erase(k);
}

void EndLink(const ConnPtr& conn, const Error& e) {
  // Collected first and told after the shard lock is released, because LinkEnded takes each
  // hand-off's mutex and may run an arrival callback. The copied pointers keep hand-offs alive if
  // their waiters delete them meanwhile.
  std::vector<ReplyHandoffPtr> waiting;
  {
    auto& s = ShardOf(conn.get());
    std::shared_lock lock(s.mu);
    for (const auto& [k, h] : s.entries)
      if (k.conn == conn.get()) waiting.push_back(h);
  }
  for (const auto& h : waiting) h->LinkEnded(e);
}

std::size_t Size() {
  std::size_t n = 0;
  for (auto& s : Shards()) {
    // Shards are locked one after another, so the sum is no exact snapshot while other threads add
    // or delete.
    std::shared_lock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace relvane::proto::socket::queue
