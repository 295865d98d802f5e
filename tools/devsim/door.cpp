/*
 * Registers the door commands in a handler table and answers them from two tables in the device
 * state, one of door records and one of door statuses. The lock, unlock, release and alarm
 * handlers share one helper, which resolves the requested ids and applies a small change function
 * to each status. A status is created by the first such command for its door, so the status read
 * fills in a default for doors that have none.
 */
#include "tools/devsim/door.h"

#include "proto/command/door/data/door.h"
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

namespace {

namespace data = proto::command::door::data;
namespace c = proto::packet::cmd;

// Changes the status of every listed door; nothing changes when one of them
// is not stored.
Reply ChangeDoors(const Request& req, DeviceState& st, void (*change)(data::VL2DoorStatus&, std::uint8_t)) {
  auto ids = RequestIds(req);
  if (!ids) return Reply::Error(kCodeInvalidParam);
  auto doors = st.Slot<Table<data::VL2Door>>();
  for (auto id : *ids)
    if (!doors->Find(id)) return Reply::Error(kCodeInvalidParam);
  auto status = st.Slot<Table<data::VL2DoorStatus>>();
  // The cast keeps the low eight bits of Code, so a Code of 0x0102 would be stored as 0x02.
  const auto flag = static_cast<std::uint8_t>(req.header.Code);
  for (auto id : *ids) {
    // A door's first command starts from a status that carries just the id, so the change function
    // can set its own fields and leave the others at their defaults.
    if (!status->Find(id)) status->Put(id, data::VL2DoorStatus{.DoorID = id});
    status->Update(id, [&](data::VL2DoorStatus& s) { change(s, flag); });
  }
  return Reply{};
}

}  // namespace

void InstallDoors(HandlerTable& t) {
  InstallTable<data::VL2Door>(t, c::VL2_CMD_SET_DOOR, c::VL2_CMD_GET_DOOR, c::VL2_CMD_DEL_DOOR,
                              [](const data::VL2Door& r) { return r.DoorID; });
  // One status per stored door, in door order; a door never commanded is closed and locked.
  t.handlers[c::VL2_CMD_GET_DOOR_STATUS] = [](const Request&, DeviceState& st) {
    auto status = st.Slot<Table<data::VL2DoorStatus>>();
    util::conv::ByteWriter w;
    // The walk goes over the doors, not the statuses, so a status without a stored door is not
    // sent.
    for (const auto& door : st.Slot<Table<data::VL2Door>>()->Records())
      util::record::EncodeTo(w, status->Find(door.DoorID).value_or(data::VL2DoorStatus{.DoorID = door.DoorID}));
    return Reply::WithPayload(w.Take());
  };
  t.handlers[c::VL2_CMD_LOCK_DOOR] = [](const Request& req, DeviceState& st) {
    return ChangeDoors(req, st, [](data::VL2DoorStatus& s, std::uint8_t flag) {
      s.IsUnlocked = 0;
      s.LockFlags = flag;
    });
  };
  t.handlers[c::VL2_CMD_UNLOCK_DOOR] = [](const Request& req, DeviceState& st) {
    return ChangeDoors(req, st, [](data::VL2DoorStatus& s, std::uint8_t flag) {
      s.IsUnlocked = 1;
      s.UnlockFlags = flag;
    });
  };
  t.handlers[c::VL2_CMD_RELEASE_DOOR] = [](const Request& req, DeviceState& st) {
    // Code is ignored here, and AlarmFlags stays as it was.
    return ChangeDoors(req, st, [](data::VL2DoorStatus& s, std::uint8_t) {
      s.IsUnlocked = 0;
      s.LockFlags = 0;
      s.UnlockFlags = 0;
    });
  };
  t.handlers[c::VL2_CMD_SET_DOOR_ALARM] = [](const Request& req, DeviceState& st) {
    return ChangeDoors(req, st, [](data::VL2DoorStatus& s, std::uint8_t flag) { s.AlarmFlags = flag; });
  };
}

}  // namespace relvane::tools::devsim
