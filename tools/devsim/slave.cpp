/*
 * Answers searches for Wiegand and RS-485 slaves and registers the slaves a request lists. Found
 * devices and registered Wiegand ids live in the device's SlaveBus, whose methods each lock one
 * mutex and return copies. Registered RS-485 slaves go elsewhere: SetLegacy and SetExtended read
 * the parent's configuration record, change a local copy and store it again, so a request they
 * refuse leaves the stored record as it was.
 */
#include "tools/devsim/slave.h"

#include <algorithm>

#include "util/record/record.h"

namespace relvane::tools::devsim {

namespace {

using proto::command::config::data::VL2RS485Config;
using proto::command::config::data::VL2RS485ConfigEx;
namespace record = util::record;

// Each mask selects one stored record. Record and SetConfig must be given the same one, or a
// change would be written over another record.
constexpr std::uint32_t kLegacyMask = 0x8;
constexpr std::uint32_t kExtendedMask = 0x10000000;

Reply IDs(const std::vector<std::uint32_t>& ids) {
  util::conv::ByteWriter w(ids.size() * 4);
  for (auto id : ids) w.U32(id);
  return Reply::WithPayload(w.Take());
}

template <typename Entry>
Reply Entries(const std::vector<Entry>& entries) {
  util::conv::ByteWriter w(entries.size() * Entry::kSize);
  record::EncodeItems<Entry>(w, entries);
  return Reply::WithPayload(w.Take());
}

// Exactly `count` items of the request's payload, or none.
template <typename Entry>
std::optional<std::vector<Entry>> Items(const Request& req, std::uint32_t count) {
  // A payload that is too long is refused just like one that is too short.
  if (req.payload.size() != static_cast<std::size_t>(count) * Entry::kSize) return std::nullopt;
  util::conv::ByteReader r(req.payload);
  auto items = record::DecodeItems<Entry>(r, count);
  if (!items) return std::nullopt;
  return std::move(*items);
}

std::optional<std::vector<std::uint32_t>> IDList(const Request& req) {
  // Makes the payload a whole number of four-byte ids, so the loop below can dereference each U32
  // unchecked. A Param1 of 3 needs 12 bytes.
  if (req.payload.size() != static_cast<std::size_t>(req.header.Param1) * 4) return std::nullopt;
  util::conv::ByteReader r(req.payload);
  std::vector<std::uint32_t> ids;
  while (!r.Empty()) ids.push_back(*r.U32());
  return ids;
}

template <typename Rec>
Rec Record(DeviceState& st, std::uint32_t mask) {
  Rec rec;
  // A record that is absent or does not decode leaves the default Rec, so the setters can start
  // from nothing.
  if (auto bytes = st.Config(ConfigSpace::kNormal, mask)) {
    if (auto got = record::Decode<Rec>(*bytes)) rec = *got;
  }
  return rec;
}

// The legacy slaves all go to the first channel.
Reply SetLegacy(const Request& req, DeviceState& st) {
  auto slaves = Items<VL2RS485SlaveDevice>(req, req.header.Param1);
  auto rec = Record<VL2RS485Config>(st, kLegacyMask);
  auto& ch = rec.Channels[0];
  if (!slaves || slaves->size() > ch.SlaveDevices.size()) return Reply::Error(kCodeInvalidParam);
  ch.NumOfDevice = static_cast<std::uint8_t>(slaves->size());
  // Clears the old entries first: when one slave replaces three, the second and third slots must
  // not keep theirs.
  ch.SlaveDevices = {};
  std::copy(slaves->begin(), slaves->end(), ch.SlaveDevices.begin());
  // Raises a count of 0 to 1 and keeps a higher one, as the other channels are left untouched.
  rec.NumOfChannels = std::max<std::uint8_t>(rec.NumOfChannels, 1);
  st.SetConfig(ConfigSpace::kNormal, kLegacyMask, record::Encode(rec));
  return Reply{};
}

// An extended slave goes to the channel slot its channel names.
Reply SetExtended(const Request& req, DeviceState& st) {
  // The count is taken from Param2 here, while the legacy command has it in Param1.
  auto slaves = Items<VL2RS485SlaveDeviceEx>(req, req.header.Param2);
  if (!slaves) return Reply::Error(kCodeInvalidParam);
  auto rec = Record<VL2RS485ConfigEx>(st, kExtendedMask);
  // The request replaces the slaves of all channels, so a channel it does not name ends up with
  // none.
  for (auto& ch : rec.Channels) {
    ch.NumOfDevice = 0;
    ch.SlaveDevices = {};
  }
  for (const auto& s : *slaves) {
    if (s.ChannelInfo >= rec.Channels.size()) return Reply::Error(kCodeInvalidParam);
    auto& ch = rec.Channels[s.ChannelInfo];
    if (ch.NumOfDevice >= ch.SlaveDevices.size()) return Reply::Error(kCodeInvalidParam);
    ch.ChannelIndex = s.ChannelInfo;
    // NumOfDevice doubles as the next free slot. Slaves for channels 1, 1 and 0 fill slots 0 and 1
    // of channel 1 and slot 0 of channel 0, and NumOfChannels becomes at least 2.
    ch.SlaveDevices[ch.NumOfDevice++] = s;
    rec.NumOfChannels = std::max<std::uint16_t>(rec.NumOfChannels, s.ChannelInfo + 1);
  }
  st.SetConfig(ConfigSpace::kNormal, kExtendedMask, record::Encode(rec));
  return Reply{};
}

}  // namespace

std::vector<std::uint32_t> SlaveBus::WiegandFound() const {
  std::lock_guard lk(mu_);
  return wiegandFound_;
}
void SlaveBus::SetWiegandFound(std::vector<std::uint32_t> ids) {
  std::lock_guard lk(mu_);
  wiegandFound_ = std::move(ids);
}
std::vector<std::uint32_t> SlaveBus::WiegandRegistered() const {
  std::lock_guard lk(mu_);
  return wiegandRegistered_;
}
// Takes the list as given, repeats included; only AddWiegand filters them.
void SlaveBus::SetWiegandRegistered(std::vector<std::uint32_t> ids) {
  std::lock_guard lk(mu_);
  wiegandRegistered_ = std::move(ids);
}
void SlaveBus::AddWiegand(const std::vector<std::uint32_t>& ids) {
  std::lock_guard lk(mu_);
  for (auto id : ids) {
    // Also catches repeats within the request, since earlier ids are already in the list: adding
    // 7, 8, 7 to a list holding 8 gives 8, 7.
    if (std::find(wiegandRegistered_.begin(), wiegandRegistered_.end(), id) == wiegandRegistered_.end())
      wiegandRegistered_.push_back(id);
  }
}
void SlaveBus::DeleteWiegand(const std::vector<std::uint32_t>& ids) {
  std::lock_guard lk(mu_);
  // Ids that are not registered are passed over without an error.
  std::erase_if(wiegandRegistered_, [&](std::uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}
std::vector<VL2RS485SlaveDevice> SlaveBus::RS485Found() const {
  std::lock_guard lk(mu_);
  return rs485Found_;
}
void SlaveBus::SetRS485Found(std::vector<VL2RS485SlaveDevice> slaves) {
  std::lock_guard lk(mu_);
  rs485Found_ = std::move(slaves);
}
std::vector<VL2RS485SlaveDeviceEx> SlaveBus::RS485FoundEx() const {
  std::lock_guard lk(mu_);
  return rs485FoundEx_;
}
// Independent of SetRS485Found: the extended search answers only from this list and the plain
// search only from the other.
void SlaveBus::SetRS485FoundEx(std::vector<VL2RS485SlaveDeviceEx> slaves) {
  std::lock_guard lk(mu_);
  rs485FoundEx_ = std::move(slaves);
}

std::shared_ptr<SlaveBus> Slaves(DeviceState& state) { return state.Slot<SlaveBus>(); }

void InstallSlaves(HandlerTable& t) {
  auto& h = t.handlers;
  h[cmd::kWiegandDiscover] = [](const Request&, DeviceState& st) { return IDs(Slaves(st)->WiegandFound()); };
  h[cmd::kGetWiegandDevice] = [](const Request&, DeviceState& st) { return IDs(Slaves(st)->WiegandRegistered()); };
  h[cmd::kAddWiegandDevice] = [](const Request& req, DeviceState& st) {
    auto ids = IDList(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    Slaves(st)->AddWiegand(*ids);
    return Reply{};
  };
  h[cmd::kDelWiegandDevice] = [](const Request& req, DeviceState& st) {
    auto ids = IDList(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    Slaves(st)->DeleteWiegand(*ids);
    return Reply{};
  };
  h[cmd::kRS485Discover] = [](const Request&, DeviceState& st) { return Entries(Slaves(st)->RS485Found()); };
  h[cmd::kRS485DiscoverEx] = [](const Request&, DeviceState& st) { return Entries(Slaves(st)->RS485FoundEx()); };
  h[cmd::kRS485SetSlave] = SetLegacy;
  h[cmd::kRS485SetSlaveEx] = SetExtended;
}

}  // namespace relvane::tools::devsim
