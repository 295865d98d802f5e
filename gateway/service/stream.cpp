#include "gateway/service/stream.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::gateway::service {

// The streams of one client connection (by its peer address): the places it
// holds, oldest first, and, on the streams' thread, the writes that wait for
// its turn.
struct ClientConn {
  std::string peer;
  std::list<StreamSlot*> slots;  // under the table's lock
  std::deque<std::function<void()>> ready;  // on the streams' thread
  bool queued = false;                      // on the streams' thread: in the round
};

namespace {

std::atomic<std::size_t> maxStreams{kDefaultMaxStreams};
std::atomic<std::size_t> openStreams{0};
std::atomic<bool> refusing{false};

}  // namespace

// The places, by connection.
struct SlotTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ClientConn>> conns;  // those holding places
  bool evicting = false;  // this episode's line is written

  static SlotTable& Get() {
    static auto* t = new SlotTable;
    return *t;
  }

  void AddLocked(StreamSlot& slot, const std::shared_ptr<ClientConn>& conn) {
    slot.conn_ = conn;
    slot.held_ = true;
    conn->slots.push_back(&slot);
    openStreams.fetch_add(1);
  }

  void RemoveLocked(StreamSlot& slot) {
    if (!slot.held_) return;
    slot.held_ = false;
    auto& c = *slot.conn_;
    c.slots.remove(&slot);
    if (c.slots.empty()) conns.erase(c.peer);
    openStreams.fetch_sub(1);
  }
};

void SetMaxStreams(std::size_t max) { maxStreams.store(max); }
std::size_t MaxStreams() { return maxStreams.load(); }
std::size_t OpenStreams() { return openStreams.load(); }

std::unique_ptr<StreamSlot> StreamSlot::Take(const std::string& peer, std::function<void()> evict) {
  auto& t = SlotTable::Get();
  std::unique_ptr<StreamSlot> slot(new StreamSlot());
  slot->evict_ = std::move(evict);
  std::function<void()> evicted;
  std::size_t victimHeld = 0;
  bool logEviction = false;
  const std::size_t max = maxStreams.load();
  {
    std::lock_guard lock(t.mu);
    auto& conn = t.conns[peer];
    const bool fresh = !conn;
    if (fresh) {
      conn = std::make_shared<ClientConn>();
      conn->peer = peer;
    }
    if (openStreams.load() < max) {
      t.evicting = false;
      t.AddLocked(*slot, conn);
      return slot;
    }
    // At the bound: a connection under its share takes the oldest place of
    // the connection holding the most.
    const std::size_t holders = t.conns.size();
    const std::size_t share = max / std::max<std::size_t>(holders, 1);
    ClientConn* most = nullptr;
    for (const auto& [p, c] : t.conns) {
      if (c.get() != conn.get() && (most == nullptr || c->slots.size() > most->slots.size())) most = c.get();
    }
    if (conn->slots.size() >= share || most == nullptr || most->slots.size() <= conn->slots.size() + 1) {
      if (fresh) t.conns.erase(peer);
      return nullptr;
    }
    victimHeld = most->slots.size();
    StreamSlot* victim = most->slots.front();
    evicted = std::move(victim->evict_);
    t.RemoveLocked(*victim);
    t.AddLocked(*slot, conn);
    logEviction = !std::exchange(t.evicting, true);
  }
  if (logEviction) {
    util::log::Warn(fmt::format("Too many open streams: {} are open. End the oldest stream of the client connection "
                                "holding the most ({}) to make room for another connection",
                                max, victimHeld));
  }
  if (evicted) evicted();
  return slot;
}

StreamSlot::~StreamSlot() {
  auto& t = SlotTable::Get();
  std::lock_guard lock(t.mu);
  t.RemoveLocked(*this);
}

void NoteRefusedStream() {
  if (!refusing.exchange(true))
    util::log::Warn(fmt::format("Too many open streams: {} are open. Refuse new ones until some end", maxStreams.load()));
}

void NoteOpenedStream() { refusing.store(false, std::memory_order_relaxed); }

grpc::Status TooManyStreams() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("Too many open streams: the gateway serves at most {} at a time "
                                  "(rpc_server.max_streams); close a stream or try again later",
                                  maxStreams.load()));
}

namespace streams {

namespace {

// The posted work and the alarm that brings it to the streams' thread: one
// alarm for every wake-up that comes while it is set.
class Posted final : public StreamOp {
 public:
  void Add(std::function<void()> fn, grpc::CompletionQueue* ops) {
    {
      std::lock_guard lock(mu_);
      fns_.push_back(std::move(fn));
      if (set_ || ops == nullptr) return;
      set_ = true;
    }
    // Due at once: the alarm only carries the wake-up onto the queue.
    alarm_.Set(ops, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<StreamOp*>(this));
  }

  // The alarm has gone off (on the streams' thread): what was posted until
  // now runs; what is posted meanwhile sets the alarm again.
  void Completed(bool) override {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      set_ = false;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }

  // Sets the alarm for what was posted before the queue existed.
  void Started(grpc::CompletionQueue* ops) {
    {
      std::lock_guard lock(mu_);
      if (set_ || fns_.empty()) return;
      set_ = true;
    }
    alarm_.Set(ops, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<StreamOp*>(this));
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
  bool set_ = false;
  grpc::Alarm alarm_;
};

// The rounds of the writing, on the streams' thread: each connection with
// writes waiting runs one in its turn. A round runs when the streams' queue
// has nothing more to hand out at once, so the completions that came
// meanwhile (each of which may put a stream in line) are all handled
// between rounds.
class Rounds {
 public:
  bool Idle() const { return ring_.empty(); }

  void Add(const std::shared_ptr<ClientConn>& conn, std::function<void()> fn) {
    conn->ready.push_back(std::move(fn));
    if (!conn->queued) {
      conn->queued = true;
      ring_.push_back(conn);
    }
  }

  // The connections waiting now, one write each; a connection that still
  // has writes waiting goes to the back for the next round.
  void Run() {
    for (std::size_t n = ring_.size(); n > 0; --n) {
      auto conn = std::move(ring_.front());
      ring_.pop_front();
      auto fn = std::move(conn->ready.front());
      conn->ready.pop_front();
      if (conn->ready.empty()) {
        conn->queued = false;
      } else {
        ring_.push_back(conn);
      }
      fn();
    }
  }

 private:
  std::deque<std::shared_ptr<ClientConn>> ring_;
};

// The queues of open calls: enough that the walk over the tags in flight on
// one stays short beside thousands of open streams. Calls fill the first
// queue up to kCallsPerQueue before the next is used, so that a gateway with
// few streams keeps them all on the first, where the thread sleeps.
constexpr std::size_t kOpsQueues = 8;
constexpr std::size_t kCallsPerQueue = 512;
// While calls are open on the other queues, the thread that sleeps on the
// first looks at them again after a pause: what completes there without a
// write of this thread (a write the transport sent later, a client gone)
// waits at most that long. The pause starts short and doubles while nothing
// comes, up to kBusyPauseNs: writes the transport finishes on its own
// threads come back within that, and a longer pause left streams waiting
// for their turn while the thread slept. Only after kQuietNs with nothing at
// all does it grow to kIdlePauseNs, so that a gateway with many quiet streams
// wakes 100 times a second, not 10,000.
constexpr std::int64_t kFirstPauseNs = 20'000;
constexpr std::int64_t kBusyPauseNs = 100'000;
constexpr std::int64_t kIdlePauseNs = 10'000'000;
constexpr std::int64_t kQuietNs = 50'000'000;

struct OpsQueue {
  std::unique_ptr<grpc::CompletionQueue> cq;
  std::atomic<std::size_t> calls{0};  // asked for and not yet deleted
};

// The queues live until the process ends, as their threads do.
struct Queues {
  std::mutex mu;
  std::vector<std::function<void(grpc::ServerCompletionQueue*)>> starts;
  std::unique_ptr<grpc::ServerCompletionQueue> calls;
  OpsQueue ops[kOpsQueues];
  std::atomic<grpc::CompletionQueue*> started{nullptr};  // the first of `ops` once the threads run
  Posted posted;
  Rounds rounds;  // the streams' thread only
};

Queues& TheQueues() {
  static auto* q = new Queues;
  return *q;
}

// A completion queue that does no polling: its thread waits for completions
// only and never reads a connection.
std::unique_ptr<grpc::CompletionQueue> NonPollingQueue() {
  grpc_completion_queue_attributes attr{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT, GRPC_CQ_NON_POLLING, nullptr};
  return std::make_unique<grpc::CompletionQueue>(
      grpc_completion_queue_create(grpc_completion_queue_factory_lookup(&attr), &attr, nullptr));
}

util::err::Status Serve(grpc::CompletionQueue* cq, const char* name) {
  util::thread::Job serve = [cq, name] {
    util::thread::SetName(name);
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<StreamOp*>(tag)->Completed(ok);
  };
  return util::thread::StartDetached(serve);
}

// The thread that writes the streams: it hands out every completion that is
// ready on any of the queues, then runs a round of the writes waiting for
// their turn, and waits (on the first queue, where wake-ups come) only when
// there is neither.
util::err::Status ServeStreams(Queues* q) {
  util::thread::Job serve = [q] {
    util::thread::SetName("streams");
    void* tag = nullptr;
    bool ok = false;
    std::int64_t pause = kFirstPauseNs;
    std::int64_t quiet = 0;  // the pauses slept through since the last completion or round
    for (;;) {
      bool handed = false;
      bool others = false;
      for (auto& ops : q->ops) {
        if (&ops != &q->ops[0]) {
          if (ops.calls.load(std::memory_order_relaxed) == 0) continue;
          others = true;
        }
        for (;;) {
          auto got = ops.cq->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
          if (got == grpc::CompletionQueue::SHUTDOWN) return;
          if (got != grpc::CompletionQueue::GOT_EVENT) break;
          static_cast<StreamOp*>(tag)->Completed(ok);
          handed = true;
        }
      }
      if (!q->rounds.Idle()) {
        q->rounds.Run();
        pause = kFirstPauseNs;
        quiet = 0;
        continue;
      }
      if (handed) {
        pause = kFirstPauseNs;
        quiet = 0;
        continue;
      }
      gpr_timespec until = gpr_inf_future(GPR_CLOCK_MONOTONIC);
      if (others) {
        until = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(pause, GPR_TIMESPAN));
        quiet += pause;
        pause = quiet >= kQuietNs ? kIdlePauseNs : std::min(pause * 2, kBusyPauseNs);
      }
      switch (q->ops[0].cq->AsyncNext(&tag, &ok, until)) {
        case grpc::CompletionQueue::GOT_EVENT:
          static_cast<StreamOp*>(tag)->Completed(ok);
          pause = kFirstPauseNs;
          quiet = 0;
          break;
        case grpc::CompletionQueue::TIMEOUT:
          break;
        case grpc::CompletionQueue::SHUTDOWN:
          return;
      }
    }
  };
  return util::thread::StartDetached(serve);
}

}  // namespace

void Attach(grpc::ServerBuilder& builder) {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  // Only new calls arrive here: its thread is one more poller of the server
  // and is seldom busy.
  q.calls = builder.AddCompletionQueue();
}

void OnStart(std::function<void(grpc::ServerCompletionQueue*)> first) {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  q.starts.push_back(std::move(first));
}

grpc::CompletionQueue* NextOps() {
  auto& q = TheQueues();
  OpsQueue* pick = &q.ops[0];
  for (auto& ops : q.ops) {
    const std::size_t n = ops.calls.load(std::memory_order_relaxed);
    if (n < kCallsPerQueue) {
      pick = &ops;
      break;
    }
    if (n < pick->calls.load(std::memory_order_relaxed)) pick = &ops;
  }
  // The first call on a further queue wakes the streams' thread, which may
  // be waiting on the first queue alone: from then on it looks there too.
  if (pick->calls.fetch_add(1, std::memory_order_relaxed) == 0 && pick != &q.ops[0]) Post([] {});
  return pick->cq.get();
}

void DoneWithOps(grpc::CompletionQueue* cq) {
  for (auto& ops : TheQueues().ops) {
    if (ops.cq.get() == cq) {
      ops.calls.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

util::err::Status Start() {
  auto& q = TheQueues();
  std::lock_guard lock(q.mu);
  if (!q.calls || q.ops[0].cq) return util::err::Ok();
  for (auto& ops : q.ops) ops.cq = NonPollingQueue();
  for (const auto& first : q.starts) first(q.calls.get());
  // One thread writes every stream: a completion that a write of this thread
  // produces is found by the same thread at its next turn, not handed to
  // another.
  if (auto st = ServeStreams(&q); !st) return st;
  if (auto st = Serve(q.calls.get(), "stream-calls"); !st) return st;
  q.started.store(q.ops[0].cq.get());
  q.posted.Started(q.ops[0].cq.get());
  return util::err::Ok();
}

void Post(std::function<void()> fn) {
  auto& q = TheQueues();
  q.posted.Add(std::move(fn), q.started.load());
}

bool Direct(const void* key) {
  static const void* last = nullptr;  // the streams' thread only
  const bool alone = last == key;
  last = key;
  return alone && TheQueues().rounds.Idle();
}

void Turn(const std::shared_ptr<ClientConn>& conn, std::function<void()> fn) {
  TheQueues().rounds.Add(conn, std::move(fn));
}

}  // namespace streams

}  // namespace relvane::gateway::service

