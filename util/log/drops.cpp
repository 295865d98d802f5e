#include "util/log/drops.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <vector>

#include "util/log/log.h"
#include "util/thread/name.h"
#include "util/thread/start.h"

namespace relvane::util::log {

struct DropWarnings::State {
  State(Clock::duration i, std::size_t l) : interval(i), lines(l) {}

  const Clock::duration interval;
  const std::size_t lines;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool starting = false;  // a caller starts the thread

  // The interval in progress: it starts with the first line asked for
  // after a quiet time and ends `interval` later with the sums.
  bool open = false;
  Clock::time_point end{};
  std::uint64_t number = 0;  // the marks of the sources counted in it
  std::size_t used = 0;
  struct Sum {
    std::uint64_t sources = 0;
    std::uint64_t drops = 0;
  };
  // By kind, in the order the kinds first came.
  std::vector<std::pair<const DropKind*, Sum>> sums;

  struct Call {
    Clock::time_point at;
    std::weak_ptr<Source> source;
  };
  std::map<const Source*, Call> calls;

  // The lines of the sums, and a new interval to come.
  std::vector<std::string> CloseLocked() {
    std::vector<std::string> out;
    for (auto& [kind, sum] : sums) {
      if (sum.drops > 0) out.push_back(DropText(kind->sum(sum.sources), sum.drops, kind->what));
      sum = {};
    }
    open = false;
    used = 0;
    return out;
  }

  Clock::time_point NextLocked() const {
    auto next = Clock::time_point::max();
    if (open) next = end;
    for (const auto& [key, call] : calls) next = std::min(next, call.at);
    return next;
  }
};

DropWarnings::DropWarnings(Clock::duration interval, std::size_t lines)
    : s_(std::make_shared<State>(interval, lines)) {}

DropWarnings::~DropWarnings() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    lines = s_->CloseLocked();
  }
  s_->cv.notify_all();
  if (thread_.joinable()) {
    // The last reference may go on the thread itself (a source it called
    // back held it): the thread then ends on its own, holding its state.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  for (const auto& l : lines) Warn(l);
}

DropWarnings::Clock::duration DropWarnings::Interval() const { return s_->interval; }

void DropWarnings::EnsureThread(std::unique_lock<std::mutex>& lock) {
  if (thread_.joinable() || s_->starting) {
    s_->cv.notify_one();
    return;
  }
  // Without a thread the sums and the calls wait for the next one asked
  // for; nothing is lost, only told later.
  s_->starting = true;
  util::thread::Job job = [s = s_] { Run(s); };
  lock.unlock();
  auto t = util::thread::Start(job);
  lock.lock();
  s_->starting = false;
  if (t) thread_ = std::move(*t);
}

bool DropWarnings::Line(const DropKind& kind, std::uint64_t n, std::uint64_t& mark, Clock::time_point now) {
  std::unique_lock lock(s_->mu);
  State& s = *s_;
  if (!s.open) {
    s.open = true;
    s.end = now + s.interval;
    ++s.number;
    s.used = 0;
    EnsureThread(lock);
  }
  if (s.used < s.lines) {
    ++s.used;
    return true;
  }
  auto it = std::find_if(s.sums.begin(), s.sums.end(), [&](const auto& e) { return e.first == &kind; });
  if (it == s.sums.end()) it = s.sums.insert(s.sums.end(), {&kind, {}});
  it->second.drops += n;
  if (mark != s.number) {
    mark = s.number;
    ++it->second.sources;
  }
  return false;
}

void DropWarnings::CallAt(const std::shared_ptr<Source>& source, Clock::time_point at) {
  std::unique_lock lock(s_->mu);
  auto [it, fresh] = s_->calls.try_emplace(source.get(), State::Call{at, source});
  if (!fresh) {
    // A source gone leaves its entry until its time; one made at its
    // address replaces it.
    if (it->second.source.expired()) it->second = {at, source};
    if (at >= it->second.at) return;
    it->second.at = at;
  }
  EnsureThread(lock);
}

void DropWarnings::WriteSums() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s_->mu);
    lines = s_->CloseLocked();
  }
  for (const auto& l : lines) Warn(l);
}

void DropWarnings::Run(const std::shared_ptr<State>& sp) {
  util::thread::SetName("drop-warnings");
  State& s = *sp;
  std::unique_lock lock(s.mu);
  while (!s.stop) {
    const auto next = s.NextLocked();
    if (next == Clock::time_point::max()) {
      s.cv.wait(lock);
    } else {
      s.cv.wait_until(lock, next);
    }
    if (s.stop) break;
    const auto now = Clock::now();
    std::vector<std::string> lines;
    if (s.open && now >= s.end) lines = s.CloseLocked();
    std::vector<std::shared_ptr<Source>> due;
    for (auto it = s.calls.begin(); it != s.calls.end();) {
      if (it->second.at > now) {
        ++it;
        continue;
      }
      if (auto src = it->second.source.lock()) due.push_back(std::move(src));
      it = s.calls.erase(it);
    }
    lock.unlock();
    for (const auto& l : lines) Warn(l);
    for (const auto& src : due) src->Due(now);
    // A source may go with its last reference here, and so may the warnings
    // object: the state stays while this thread holds it.
    due.clear();
    lock.lock();
  }
}

const std::shared_ptr<DropWarnings>& ProcessDropWarnings() {
  static const auto* w = new std::shared_ptr<DropWarnings>(std::make_shared<DropWarnings>());
  return *w;
}

}  // namespace relvane::util::log
