/*
 * Keeps a device's event log in memory and turns the log commands into reads, searches, clears and
 * monitoring switches on it. Entries stay sorted by id, and the three read forms share one walk
 * that skips ids up to a given one and stops at a count; they differ in what they filter and
 * encode. One mutex guards the log's fields, so commands and direct calls may come from different
 * threads. Pushing an event goes through the device and does not itself add an entry here.
 */
#include "tools/devsim/events.h"

#include <algorithm>

#include "proto/command/event/ext.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/packet/header.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {

namespace data = proto::command::event::data;
namespace ev = proto::command::event;
using proto::packet::PayloadHeader;

// The next number comes from the entries present, not from a running counter: with ids 3 and 7
// stored the new entry gets 8, and an empty log, also one just cleared, starts again at 1.
std::uint32_t EventLog::Add(LogEntry entry) {
  std::lock_guard lk(mu_);
  if (entry.Event.ID == 0) {
    std::uint32_t top = 0;
    for (const auto& e : entries_) top = std::max(top, e.Event.ID);
    entry.Event.ID = top + 1;
  }
  // Copied out before the entry is moved into the vector, because the search and the return value
  // still need it.
  const auto id = entry.Event.ID;
  // Kept in id order, as a device's log is.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), id,
                             [](std::uint32_t v, const LogEntry& e) { return v < e.Event.ID; });
  // The position found lies after any equal ids, so duplicates are kept in the order they were
  // added: a second 5 added to 3, 5, 7 goes between 5 and 7.
  entries_.insert(at, std::move(entry));
  return id;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add or clear.
std::vector<LogEntry> EventLog::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

std::size_t EventLog::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void EventLog::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

// Clears and counts under one lock. The clear command uses this method, while a direct Clear()
// leaves the counter alone.
void EventLog::CountClear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  ++clears_;
}

std::uint32_t EventLog::Clears() const {
  std::lock_guard lk(mu_);
  return clears_;
}

bool EventLog::Monitoring() const {
  std::lock_guard lk(mu_);
  return monitoring_;
}

void EventLog::SetMonitoring(bool on) {
  std::lock_guard lk(mu_);
  monitoring_ = on;
}

namespace {

// The entries after `after`, at most count (0: all), that pass `keep`.
template <typename Keep, typename Emit>
void Walk(const std::vector<LogEntry>& entries, std::uint32_t after, std::uint32_t count, Keep keep, Emit emit) {
  std::uint32_t n = 0;
  for (const auto& e : entries) {
    if (e.Event.ID <= after || !keep(e)) continue;
    // The limit is tested after the filter, so skipped entries do not use it up. With ids 1 to 5,
    // after 2 and count 2, entries 3 and 4 are emitted and the loop ends at 5.
    if (count != 0 && n == count) break;
    emit(e);
    ++n;
  }
}

// A filter as this simulator applies it: every set criterion must hold; a
// code matches by main code (0: any).
bool Matches(const data::VL2EventFilter& f, const EventRec& e) {
  const auto user = f.UserID.Text();
  if (!user.empty() && util::conv::TrimBufToString(util::conv::ByteSpan(e.EntityID)) != user) return false;
  // Zero leaves a bound open, and both ends are inclusive: Start 100 and End 200 accept the
  // timestamps 100 and 200.
  if (f.Start != 0 && e.Timestamp < f.Start) return false;
  if (f.End != 0 && e.Timestamp > f.End) return false;
  // The mask drops the low byte on both sides, so a filter code of 0x1000 matches 0x1003 but not
  // 0x1100.
  if (data::Value(f.Code) != 0 && (data::Value(f.Code) & 0xFF00) != (data::Value(e.Code) & 0xFF00)) return false;
  // This is the key inside the event record; the optional TNAKey of the log entry plays no part in
  // a search.
  if (f.TNAKey != 0 && f.TNAKey != e.TNAKey) return false;
  return true;
}

void Frame(util::conv::ByteWriter& w, std::uint32_t mask, std::uint32_t size) {
  util::record::EncodeTo(w, PayloadHeader{mask, size});
}

}  // namespace

Bytes EventLog::Read(std::uint32_t after, std::uint32_t count) const {
  std::lock_guard lk(mu_);
  util::conv::ByteWriter w;
  Walk(entries_, after, count, [](const LogEntry&) { return true; },
       [&](const LogEntry& e) { util::record::EncodeTo(w, e.Event); });
  return w.Take();
}

Bytes EventLog::Search(std::uint32_t after, std::uint32_t count, ByteSpan filters) const {
  std::vector<data::VL2EventFilter> fs;
  util::conv::ByteReader r(filters);
  // A tail shorter than one filter is ignored. The loop condition ensures the bytes of a whole
  // filter are there, which is why the decode result is dropped.
  while (r.Remaining() >= data::VL2EventFilter::kSize) {
    data::VL2EventFilter f;
    (void)util::record::DecodeFrom(r, f);
    fs.push_back(f);
  }
  std::lock_guard lk(mu_);
  util::conv::ByteWriter w;
  Walk(entries_, after, count,
       [&](const LogEntry& e) {
         // Filters are alternatives: one match is enough, although within a filter all set
         // criteria must hold. No filters select every entry.
         return fs.empty() || std::any_of(fs.begin(), fs.end(), [&](const auto& f) { return Matches(f, e.Event); });
       },
       [&](const LogEntry& e) { util::record::EncodeTo(w, e.Event); });
  return w.Take();
}

Bytes EventLog::ReadExt(std::uint32_t kinds, std::uint32_t after, std::uint32_t count) const {
  std::lock_guard lk(mu_);
  util::conv::ByteWriter w;
  Walk(entries_, after, count, [](const LogEntry&) { return true; }, [&](const LogEntry& e) {
    // The parts are gathered in their own writer because the header sent before them needs their
    // mask and total size, known only at the end.
    util::conv::ByteWriter subs;
    std::uint32_t mask = 0;
    auto part = [&](std::uint32_t kind, util::conv::ByteSpan bytes) {
      // The mask is built from the parts really written, so an entry without an image does not
      // show kExtImage even when it was asked for.
      if ((kinds & kind) == 0) return;
      mask |= kind;
      Frame(subs, kind, static_cast<std::uint32_t>(bytes.size()));
      subs.Raw(bytes);
    };
    part(ev::kExtInfo, util::record::Encode(data::VL2EventExtInfo{e.Event.Timestamp, e.Event.DeviceID, e.Event.Code}));
    part(ev::kExtUserID, e.Event.EntityID);
    if (e.TNAKey) part(ev::kExtTNAKey, Bytes{*e.TNAKey});
    if (e.JobCode) part(ev::kExtJobCode, util::conv::ByteWriter().U32(*e.JobCode).Data());
    if (e.Image) part(ev::kExtImage, *e.Image);
    if (e.Temperature) part(ev::kExtTemperature, util::conv::ByteWriter().U32(*e.Temperature).Data());
    // The size counts each part's frame along with its bytes. An entry with none of the requested
    // kinds still gets its header, with mask 0 and size 0.
    util::record::EncodeTo(w, data::VL2EventExtHeader{e.Event.ID, mask, static_cast<std::uint32_t>(subs.Size())});
    w.Raw(subs.Data());
  });
  return w.Take();
}

std::shared_ptr<EventLog> Events(DeviceState& state) { return state.Slot<EventLog>(); }
std::shared_ptr<EventLog> Events(Device& device) { return Events(device.State()); }

util::err::Status PushEvent(Device& device, const EventRec& event, std::uint32_t temperature) {
  return device.SendEvent(util::record::Encode(event), temperature);
}

void InstallEvents(HandlerTable& t) {
  namespace pc = proto::packet::cmd;
  auto& h = t.handlers;
  h[pc::VL2_CMD_GET_LOG] = [](const Request& req, DeviceState& st) {
    return Reply::WithPayload(Events(st)->Read(req.header.Param1, req.header.Param2));
  };
  h[pc::VL2_CMD_SEARCH_LOG] = [](const Request& req, DeviceState& st) {
    return Reply::WithPayload(Events(st)->Search(req.header.Param1, req.header.Param2, req.payload));
  };
  h[pc::VL2_CMD_GET_LOG_EXT] = [](const Request& req, DeviceState& st) {
    // Code selects the kinds here; Param1 and Param2 are the start id and the count, as in the
    // plain read.
    return Reply::WithPayload(Events(st)->ReadExt(req.header.Code, req.header.Param1, req.header.Param2));
  };
  h[pc::VL2_CMD_CLEAR_LOG] = [](const Request&, DeviceState& st) {
    Events(st)->CountClear();
    return Reply{};
  };
  h[pc::VL2_CMD_START_LOG_MON] = [](const Request&, DeviceState& st) {
    Events(st)->SetMonitoring(true);
    return Reply{};
  };
  h[pc::VL2_CMD_STOP_LOG_MON] = [](const Request&, DeviceState& st) {
    Events(st)->SetMonitoring(false);
    return Reply{};
  };
}

}  // namespace relvane::tools::devsim
