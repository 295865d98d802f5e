/*
 * Translates status-signal settings between the RPC messages and the fixed-size device record,
 * whose LED and buzzer tables are indexed by device state. On the way in, the whole message is
 * checked first, then each entry is converted and stored at its state's index; the first failure
 * ends the conversion and no partial record gets out. On the way out, the tables are walked by
 * index, and slots that are not enabled or signals that are empty are left out.
 */
#include "gateway/service/status/impl/convert.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "gateway/service/checked.h"

namespace relvane::gateway::service::status::impl {

namespace data = proto::command::config::data;

namespace {

// A state by its name, or by its number when it has none.
std::string StateName(qnex::status::DeviceStatus s) {
  // The name is empty for a number the enum does not define, so an unnamed 99 is reported as "99"
  // and error texts still identify the entry.
  const std::string& name = qnex::status::DeviceStatus_Name(s);
  return name.empty() ? std::to_string(std::to_underlying(s)) : name;
}

bool HasSlot(qnex::status::DeviceStatus s) {
  // The message can carry a number outside the enum's names, and this value later indexes the
  // record's arrays. Valid states run from 0 to kNumDeviceStatuses - 1.
  return s >= 0 && static_cast<std::size_t>(s) < data::kNumDeviceStatuses;
}

// A slot with neither duration nor delay holds no signal.
template <typename Signal>
bool Empty(const Signal& s) {
  // Either value alone keeps a signal: duration 0 with delay 100 counts. A colour or tone with
  // both at 0 does not, so such a signal is missing when the record is read back.
  return s.Duration == 0 && s.Delay == 0;
}

// Shared by the LED and buzzer lists; `kind` only words the errors. Repeated states are looked for
// across the whole list before any entry's size or state is examined, and an empty list passes.
template <typename Entries>
util::err::Status CheckEntries(const Entries& entries, const char* kind) {
  // A state has one slot: of two different entries for it one would be lost.
  if (auto st = NamedOnce(
          fmt::format("{} state", kind), entries, [](const auto& e) { return StateName(e.devicestatus()); },
          [](const auto& a, const auto& b) { return google::protobuf::util::MessageDifferencer::Equals(a, b); });
      !st)
    return st;
  for (const auto& e : entries) {
    if (static_cast<std::size_t>(e.signals_size()) > data::kMaxStatusSignals) {
      return util::err::Fail(util::err::Errorf("Too many {} signals for {}: {} > {}", kind,
                                               StateName(e.devicestatus()), e.signals_size(),
                                               data::kMaxStatusSignals));
    }
    // A state outside the table names no slot of the record.
    if (!HasSlot(e.devicestatus()))
      return util::err::Fail(util::err::Errorf("Invalid device status for {} signals: {}", kind,
                                               StateName(e.devicestatus())));
  }
  return util::err::Ok();
}

// A null pointer stands for a request without a config. LED entries are checked first, so a
// message wrong in both lists reports the LED error.
util::err::Status Check(const qnex::status::StatusConfig* c) {
  if (c == nullptr) return util::err::Fail("Config should not be null");
  if (auto st = CheckEntries(c->ledstate(), "LED"); !st) return st;
  return CheckEntries(c->buzzerstate(), "buzzer");
}

}  // namespace

util::err::Status validateStatusConfig(const qnex::status::StatusConfig* config) { return Check(config); }

// Converts one entry without looking at its state; the caller picks the slot. The results of the
// Set calls are not tested one by one, because `in` carries any failure to Finish.
util::err::Result<data::VL2LEDStatus> convertToVL2LEDStatus(const qnex::status::LEDStatus& s) {
  data::VL2LEDStatus rec;
  Checked in;
  // Marks the slot as used. convertToStatusConfig skips every slot where this is not 1, even if
  // its other fields are filled.
  rec.Enabled = 1;
  in.Set(rec.Count, "count", s.count());
  const auto n = in.Count("LED signals", s.signals(), data::kMaxStatusSignals);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& sig = At(s.signals(), k);
    auto& out = rec.Signals[k];
    in.Set(out.Color, "color", sig.color());
    in.Set(out.Duration, "duration", sig.duration());
    in.Set(out.Delay, "delay", sig.delay());
  }
  return std::move(in).Finish(rec);
}

util::err::Result<data::VL2BuzzerStatus> convertToVL2BuzzerStatus(const qnex::status::BuzzerStatus& s) {
  data::VL2BuzzerStatus rec;
  Checked in;
  rec.Enabled = 1;
  in.Set(rec.Count, "count", s.count());
  const auto n = in.Count("buzzer signals", s.signals(), data::kMaxStatusSignals);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& sig = At(s.signals(), k);
    auto& out = rec.Signals[k];
    in.Set(out.Tone, "tone", sig.tone());
    // Stored as exactly 1 or 0, since reading back takes only 1 as true.
    out.Fadeout = sig.fadeout() ? 1 : 0;
    in.Set(out.Duration, "duration", sig.duration());
    in.Set(out.Delay, "delay", sig.delay());
  }
  return std::move(in).Finish(rec);
}

util::err::Result<data::VL2StatusConfig> convertToVL2StatusConfig(const qnex::status::StatusConfig& c) {
  data::VL2StatusConfig rec;
  // The checks first: every state inside the table, at most 3 signals.
  if (auto st = validateStatusConfig(&c); !st) return util::err::Fail(st.error());
  // Two entries for one state are equal (checked above): either may go in.
  for (const auto& s : c.ledstate()) {
    auto entry = convertToVL2LEDStatus(s);
    if (!entry) return util::err::Fail(entry.error());
    // The check above has refused states without a slot, so the index is inside the array: an
    // entry for state 2 fills LEDState[2].
    rec.LEDState[static_cast<std::size_t>(s.devicestatus())] = *entry;
  }
  for (const auto& s : c.buzzerstate()) {
    auto entry = convertToVL2BuzzerStatus(s);
    if (!entry) return util::err::Fail(entry.error());
    rec.BuzzerState[static_cast<std::size_t>(s.devicestatus())] = *entry;
  }
  return rec;
}

// Neither Enabled nor the range of `state` is examined here; the caller decides whether the slot
// counts.
qnex::status::BuzzerStatus convertToBuzzerStatus(std::uint32_t state, const data::VL2BuzzerStatus& rec) {
  qnex::status::BuzzerStatus out;
  out.set_devicestatus(static_cast<qnex::status::DeviceStatus>(state));
  out.set_count(rec.Count);
  for (const auto& sig : rec.Signals) {
    // Skipping closes gaps: signals in slots 0 and 2 with slot 1 empty come out as entries 0 and
    // 1, and writing that message back puts them in slots 0 and 1.
    if (Empty(sig)) continue;
    auto* s = out.add_signals();
    s->set_tone(static_cast<qnex::device::BuzzerTone>(sig.Tone));
    s->set_fadeout(sig.Fadeout == 1);
    s->set_duration(sig.Duration);
    s->set_delay(sig.Delay);
  }
  return out;
}

qnex::status::StatusConfig convertToStatusConfig(const data::VL2StatusConfig& rec) {
  qnex::status::StatusConfig c;
  for (std::uint32_t i = 0; i < data::kNumDeviceStatuses; ++i) {
    const auto& led = rec.LEDState[i];
    // An enabled state is reported with its count even if all its signals are empty. LED and
    // buzzer are decided separately, so a state may appear in one list only.
    if (led.Enabled == 1) {
      auto* out = c.add_ledstate();
      out->set_devicestatus(static_cast<qnex::status::DeviceStatus>(i));
      out->set_count(led.Count);
      for (const auto& sig : led.Signals) {
        if (Empty(sig)) continue;
        auto* s = out->add_signals();
        s->set_color(static_cast<qnex::device::LEDColor>(sig.Color));
        s->set_duration(sig.Duration);
        s->set_delay(sig.Delay);
      }
    }
    if (rec.BuzzerState[i].Enabled == 1) *c.add_buzzerstate() = convertToBuzzerStatus(i, rec.BuzzerState[i]);
  }
  return c;
}

}  // namespace relvane::gateway::service::status::impl
