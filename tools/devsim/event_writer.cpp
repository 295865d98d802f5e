// Offered events (load generation): counted in, written in batches when
// nothing else waits, shed when no room is left.

#include <algorithm>

#include "tools/devsim/records.h"
#include "tools/devsim/session.h"

namespace relvane::tools::devsim::detail {

void Session::OfferEvents(std::uint32_t n) {
  std::uint32_t cur = unsentEvents_.load(std::memory_order_relaxed);
  std::uint32_t take = 0;
  do {
    take = std::min(n, Device::kEventHoldBack - std::min(cur, Device::kEventHoldBack));
  } while (take != 0 && !unsentEvents_.compare_exchange_weak(cur, cur + take, std::memory_order_relaxed));
  if (take < n) dev_->nEventsShed += n - take;
  // From nothing unsent the writer may have stopped: wake it. Otherwise it
  // is running and finds the new ones when its batch is written.
  if (take != 0 && cur == 0) Post([](Session& s) { s.StartEvents(); });
}

void Session::StartEvents() {
  if (closed_) {
    ShedUnsentEvents();
    return;
  }
  if (eventsRunning_) return;
  eventsRunning_ = true;
  producers_.push_back([self = shared_from_this()](Bytes& out) { return self->NextEvents(out); });
  WriteNext();
}

bool Session::NextEvents(Bytes& out) {
  const std::uint32_t n = std::min(unsentEvents_.load(std::memory_order_relaxed), Device::kEventBatch);
  const std::uint32_t now = UnixNow();
  for (std::uint32_t i = 0; i < n; ++i) {
    Header h = MakeHeader(dev_->opts.id, cmd::kNotifyEvent, dev_->ownSeq++);
    const Bytes rec = EventRecord(++dev_->lastEventID, now, dev_->opts.id, 0x1000);
    const Bytes one = EncodePacket(h, rec, OutCipher());
    out.insert(out.end(), one.begin(), one.end());
  }
  dev_->nEvents += n;
  if (unsentEvents_.fetch_sub(n, std::memory_order_relaxed) - n != 0) return true;
  eventsRunning_ = false;
  return false;
}

void Session::ShedUnsentEvents() {
  if (auto left = unsentEvents_.exchange(0, std::memory_order_relaxed)) dev_->nEventsShed += left;
}

}  // namespace relvane::tools::devsim::detail
