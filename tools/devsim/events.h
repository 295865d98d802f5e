#pragma once

// The event log of a simulated device: it keeps event records (each with
// optional extended parts: attendance key, job code, image, temperature),
// answers the log commands from them (plain and filtered reads, the extended
// read by kinds, clearing, monitoring on and off) and pushes real-time event
// notifications on demand.
//
//   auto log = devsim::Events(dev);
//   log->Add(devsim::LogEntry{.Event = rec, .TNAKey = 3});
//   devsim::PushEvent(dev, rec, /*temperature*/ 365);

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/command/event/data/event.h"
#include "tools/devsim/device.h"
#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

using EventRec = proto::command::event::data::VL2Event;

// One entry of the log. The extended read sends the extended information and
// the user identifier of every entry, and each optional part the entry has.
struct LogEntry {
  EventRec Event;
  std::optional<std::uint8_t> TNAKey;
  std::optional<std::uint32_t> JobCode;
  std::optional<Bytes> Image;
  std::optional<std::uint32_t> Temperature;
};

class EventLog {
 public:
  // Appends the entry; an Event.ID of 0 takes the next number (one above the
  // highest so far). Returns the id.
  std::uint32_t Add(LogEntry entry);
  std::uint32_t Add(const EventRec& event) { return Add(LogEntry{.Event = event}); }
  std::vector<LogEntry> Entries() const;
  std::size_t Size() const;
  void Clear();

  // Switched by the monitoring commands.
  bool Monitoring() const;
  void SetMonitoring(bool on);
  // How many times the log was cleared by the gateway.
  std::uint32_t Clears() const;

  // The answers of the log commands: entries with an id above `after`, at
  // most `count` of them (0: all).
  Bytes Read(std::uint32_t after, std::uint32_t count) const;
  Bytes Search(std::uint32_t after, std::uint32_t count, ByteSpan filters) const;
  Bytes ReadExt(std::uint32_t kinds, std::uint32_t after, std::uint32_t count) const;

  // Used by the handlers.
  void CountClear();

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
  bool monitoring_ = false;
  std::uint32_t clears_ = 0;
};

// The device's log (a slot of its state: a database clear replaces it).
std::shared_ptr<EventLog> Events(Device& device);
std::shared_ptr<EventLog> Events(DeviceState& state);

// Sends the record as a real-time notification (0x2000) with the temperature
// in Param2.
util::err::Status PushEvent(Device& device, const EventRec& event, std::uint32_t temperature = 0);

// The log commands.
void InstallEvents(HandlerTable& table);

}  // namespace relvane::tools::devsim
