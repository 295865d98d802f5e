/*
 * Answers the zone commands of a simulated device from a store kept in the device's state.
 * InstallKind registers the add, get, delete and alarm handlers for one record type, and a clear
 * handler where the kind has such a command; InstallZones runs it for each type and adds the
 * arming and status handlers. The handlers share one ZoneStore, keyed by kind and id, so zones of
 * different kinds may carry the same id. Added records are kept as encoded bytes for get, while
 * the status bits live beside them and are what alarm and arm requests change.
 */
#include "tools/devsim/zone.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "proto/command/zone/kinds.h"
#include "proto/command/zone/data/zone.h"
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

namespace {

namespace zone = proto::command::zone;
namespace data = proto::command::zone::data;
namespace c = proto::packet::cmd;

constexpr std::uint8_t kAlarmBit = static_cast<std::uint8_t>(data::ZoneStatus::ALARM);
constexpr std::uint8_t kArmBit = static_cast<std::uint8_t>(data::ZoneStatus::ARM);
constexpr std::size_t kUserIDSize = 32;

// The image is what get returns. SetBits touches only status, so a later alarm or arming shows in
// the status reply and not in the image.
struct StoredZone {
  util::conv::Bytes image;
  std::uint8_t status = 0;
  std::uint8_t disabled = 0;
};

// Every zone of the device, by kind and id.
class ZoneStore {
 public:
  using Key = std::pair<data::ZoneType, std::uint32_t>;

  // Replaces a zone of the same kind and id entirely, its status bits included, so adding an armed
  // zone again drops its arm bit.
  void Put(data::ZoneType type, std::uint32_t id, StoredZone z) {
    std::lock_guard lk(mu_);
    zones_[{type, id}] = std::move(z);
  }
  // Returns copies, so callers can walk the result without the lock. The map sorts by kind and
  // then id, which gives ascending ids.
  std::vector<std::pair<std::uint32_t, StoredZone>> Of(data::ZoneType type) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::uint32_t, StoredZone>> out;
    for (const auto& [key, z] : zones_)
      if (key.first == type) out.emplace_back(key.second, z);
    return out;
  }
  bool Has(data::ZoneType type, std::uint32_t id) const {
    std::lock_guard lk(mu_);
    return zones_.contains({type, id});
  }
  // Sets or clears status bits of the zones; false (and nothing changed)
  // when one of them is not stored.
  bool SetBits(data::ZoneType type, const std::vector<std::uint32_t>& ids, std::uint8_t bits, bool on) {
    std::lock_guard lk(mu_);
    // All ids are checked before the first change, under the same lock, so a partly valid list
    // alters nothing. An empty list succeeds without effect.
    for (auto id : ids)
      if (!zones_.contains({type, id})) return false;
    for (auto id : ids) {
      auto& s = zones_[{type, id}].status;
      s = on ? static_cast<std::uint8_t>(s | bits) : static_cast<std::uint8_t>(s & ~bits);
    }
    return true;
  }
  // An id that is not stored is ignored, so deleting it still succeeds.
  void Erase(data::ZoneType type, std::uint32_t id) {
    std::lock_guard lk(mu_);
    zones_.erase({type, id});
  }
  void EraseAll(data::ZoneType type) {
    std::lock_guard lk(mu_);
    std::erase_if(zones_, [type](const auto& e) { return e.first.first == type; });
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, StoredZone> zones_;
};

// Finds the part of a record that holds ZoneID and Disabled: some types nest it in a member,
// others are that part themselves. The choice is made at compile time by which member exists.
template <typename Z>
const auto& Head(const Z& z) {
  if constexpr (requires { z.IntrusionAlarmZone; }) {
    return z.IntrusionAlarmZone;
  } else if constexpr (requires { z.InterlockZone; }) {
    return z.InterlockZone;
  } else {
    return z;
  }
}

// The status a zone starts with: the alarm its record says it is in.
template <typename Z>
std::uint8_t InitialStatus(const Z& z) {
  if constexpr (requires { z.Alarmed; }) {
    return z.Alarmed == 1 ? kAlarmBit : 0;
  } else {
    return 0;
  }
}

// The handlers capture nothing: kind and type are compile-time constants, and the store is looked
// up from the device state on each request.
template <typename Z>
void InstallKind(HandlerTable& t) {
  constexpr const zone::Kind& kind = zone::KindOf<Z>::kKind;
  constexpr data::ZoneType type = kind.type;
  t.handlers[kind.add] = [](const Request& req, DeviceState& st) {
    auto zones = zone::ReadZones<Z>(req.payload);
    // Param1 must equal the number of records decoded. This precedes the first Put, so a rejected
    // request stores nothing.
    if (!zones || zones->size() != req.header.Param1) return Reply::Error(kCodeInvalidParam);
    auto store = st.Slot<ZoneStore>();
    for (const auto& z : *zones) {
      util::conv::ByteWriter w;
      zone::KindOf<Z>::Write(w, z);
      store->Put(type, Head(z).ZoneID, {.image = w.Take(), .status = InitialStatus(z), .disabled = Head(z).Disabled});
    }
    return Reply{};
  };
  t.handlers[kind.get] = [](const Request&, DeviceState& st) {
    util::conv::Bytes out;
    // Images are joined in id order with no separator or count; a kind without zones gives an
    // empty payload.
    for (const auto& [id, z] : st.Slot<ZoneStore>()->Of(type)) out.insert(out.end(), z.image.begin(), z.image.end());
    return Reply::WithPayload(std::move(out));
  };
  t.handlers[kind.del] = [](const Request& req, DeviceState& st) {
    auto store = st.Slot<ZoneStore>();
    // Tested before the ids are read, so a delete-all request does not depend on its payload being
    // a valid id list.
    if (IsDeleteAll(req)) {
      store->EraseAll(type);
      return Reply{};
    }
    auto ids = RequestIds(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    for (auto id : *ids) store->Erase(type, id);
    return Reply{};
  };
  t.handlers[kind.alarm] = [](const Request& req, DeviceState& st) {
    auto ids = RequestIds(req);
    // Code 1 raises the alarm and any other value clears it. One unknown id rejects the whole
    // request.
    if (!ids || !st.Slot<ZoneStore>()->SetBits(type, *ids, kAlarmBit, req.header.Code == 1))
      return Reply::Error(kCodeInvalidParam);
    return Reply{};
  };
  // Kinds without a clear command get no such handler, so kNoCommand is never used as a table key.
  if constexpr (kind.clear != zone::kNoCommand) {
    t.handlers[kind.clear] = [](const Request& req, DeviceState& st) {
      const bool all = IsDeleteAll(req);
      // Param1 counts 32-byte user ids, so 3 users need exactly 96 bytes, unless the request is
      // for all. Param2 names the zone, which must exist.
      if (!all && req.payload.size() != std::size_t{req.header.Param1} * kUserIDSize)
        return Reply::Error(kCodeInvalidParam);
      if (!st.Slot<ZoneStore>()->Has(type, req.header.Param2)) return Reply::Error(kCodeInvalidParam);
      return Reply{};
    };
  }
}

}  // namespace

void InstallZones(HandlerTable& t) {
  InstallKind<data::VL2AntiPassbackZone>(t);
  InstallKind<data::VL2TimedAntiPassbackZone>(t);
  InstallKind<data::VL2FireAlarmZone>(t);
  InstallKind<data::VL2ScheduledLockUnlockZone>(t);
  InstallKind<data::VL2IntrusionAlarmZoneBlob>(t);
  InstallKind<data::VL2InterlockZoneBlob>(t);
  InstallKind<data::VL2LiftLockUnlockZone>(t);
  // Arming is registered here and not in InstallKind because it applies to intrusion alarm zones
  // alone; it works like the alarm handler, on a different bit.
  t.handlers[c::VL2_CMD_SET_INTRUSION_ALARM_ZONE_ARM] = [](const Request& req, DeviceState& st) {
    auto ids = RequestIds(req);
    if (!ids || !st.Slot<ZoneStore>()->SetBits(data::ZoneType::INTRUSION_ALARM, *ids, kArmBit, req.header.Code == 1))
      return Reply::Error(kCodeInvalidParam);
    return Reply{};
  };
  t.handlers[c::VL2_CMD_GET_ZONE_STATUS] = [](const Request& req, DeviceState& st) {
    auto ids = RequestIds(req);
    if (!ids) return Reply::Error(kCodeInvalidParam);
    const auto type = static_cast<data::ZoneType>(req.header.Param2);
    util::conv::ByteWriter w;
    for (const auto& [id, z] : st.Slot<ZoneStore>()->Of(type)) {
      // An empty id list selects every zone of the kind. Requested ids that are not stored are
      // simply absent from the reply, which follows the store's id order and not the request's.
      if (!ids->empty() && std::find(ids->begin(), ids->end(), id) == ids->end()) continue;
      util::record::EncodeTo(w, data::VL2ZoneStatus{.ZoneID = id,
                                                    .Status = static_cast<data::ZoneStatus>(z.status),
                                                    .Disabled = z.disabled});
    }
    return Reply::WithPayload(w.Take());
  };
}

}  // namespace relvane::tools::devsim
