/*
 * Fills the handler table with the lift commands, which all work on one table of lift records kept
 * in the device's state. The generic table handlers store, return and delete records, while the
 * handlers here read or change the records in place. The three floor commands share one routine
 * that checks the request and then applies a small change function to each named floor.
 */
#include "tools/devsim/lift.h"

#include <vector>

#include "proto/command/lift/data/lift.h"
#include "tools/devsim/table.h"

namespace relvane::tools::devsim {

namespace {

namespace data = proto::command::lift::data;
namespace c = proto::packet::cmd;

// A floor command: the lift in Param1, the floor indexes (16 bits each) as
// the payload, the flag in Code.
Reply ChangeFloors(const Request& req, DeviceState& st, void (*change)(data::VL2FloorStatus&, std::uint8_t)) {
  if (req.payload.size() % 2 != 0) return Reply::Error(kCodeInvalidParam);
  std::vector<std::uint16_t> floors;
  util::conv::ByteReader r(req.payload);
  while (!r.Empty()) floors.push_back(*r.U16());
  bool ok = true;
  const auto flag = static_cast<std::uint8_t>(req.header.Code);
  const bool found = st.Slot<Table<data::VL2Lift>>()->Update(req.header.Param1, [&](data::VL2Lift& lift) {
    // Every index is checked before a floor changes, so a bad one leaves the lift untouched: with
    // NumFloors 4, a request for floors 1 and 4 fails on 4 < 4 and floor 1 keeps its state.
    for (auto f : floors) ok = ok && f < lift.NumFloors && f < lift.Floor.size();
    if (!ok) return;
    for (auto f : floors) change(lift.Floor[f].Status, flag);
  });
  // An unknown lift leaves found false. An empty floor list for a known lift succeeds and changes
  // nothing.
  return found && ok ? Reply{} : Reply::Error(kCodeInvalidParam);
}

}  // namespace

void InstallLifts(HandlerTable& t) {
  InstallTable<data::VL2Lift>(t, c::VL2_CMD_SET_LIFT, c::VL2_CMD_GET_LIFT, c::VL2_CMD_DEL_LIFT,
                              [](const data::VL2Lift& r) { return r.LiftID; });
  t.handlers[c::VL2_CMD_GET_LIFT_STATUS] = [](const Request&, DeviceState& st) {
    util::conv::ByteWriter w;
    for (const auto& lift : st.Slot<Table<data::VL2Lift>>()->Records()) {
      data::VL2LiftStatus s{.LiftID = lift.LiftID, .NumFloors = lift.NumFloors, .AlarmFlags = lift.AlarmFlags,
                            .TamperOn = lift.TamperOn};
      // The bound is the status record's array, not NumFloors, so entries past the lift's last
      // floor are copied as well.
      for (std::size_t k = 0; k < s.Floors.size(); ++k) s.Floors[k] = lift.Floor[k].Status;
      util::record::EncodeTo(w, s);
    }
    return Reply::WithPayload(w.Take());
  };
  t.handlers[c::VL2_CMD_SET_LIFT_ALARM] = [](const Request& req, DeviceState& st) {
    auto ids = RequestIds(req);
    auto lifts = st.Slot<Table<data::VL2Lift>>();
    if (!ids) return Reply::Error(kCodeInvalidParam);
    // A first pass over all ids keeps the command all-or-nothing.
    for (auto id : *ids)
      if (!lifts->Find(id)) return Reply::Error(kCodeInvalidParam);
    for (auto id : *ids)
      lifts->Update(id, [&](data::VL2Lift& l) { l.AlarmFlags = static_cast<std::uint8_t>(req.header.Code); });
    return Reply{};
  };
  t.handlers[c::VL2_CMD_ACTIVATE_FLOOR] = [](const Request& req, DeviceState& st) {
    return ChangeFloors(req, st, [](data::VL2FloorStatus& s, std::uint8_t flag) {
      s.Activated = 1;
      s.ActivateFlags = flag;
    });
  };
  t.handlers[c::VL2_CMD_DEACTIVATE_FLOOR] = [](const Request& req, DeviceState& st) {
    return ChangeFloors(req, st, [](data::VL2FloorStatus& s, std::uint8_t flag) {
      s.Activated = 0;
      s.DeactivateFlags = flag;
    });
  };
  t.handlers[c::VL2_CMD_RELEASE_FLOOR] = [](const Request& req, DeviceState& st) {
    // Release resets the whole status, both flag fields included, and ignores the flag in Code.
    return ChangeFloors(req, st, [](data::VL2FloorStatus& s, std::uint8_t) { s = {}; });
  };
}

}  // namespace relvane::tools::devsim
