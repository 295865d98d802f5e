// The registration table: each service once, in the gateway's fixed order.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/service/service.h"

namespace relvane::gateway::service {
namespace {

// The order in which the services go on the RPC server.
const std::vector<std::string_view> kOrder = {
    "qnex.admin.Admin",
    "qnex.cert.Cert",
    "qnex.connect.Connect",
    "qnex.device.Device",
    "qnex.user.User",
    "qnex.card.Card",
    "qnex.finger.Finger",
    "qnex.face.Face",
    "qnex.event.Event",
    "qnex.schedule.Schedule",
    "qnex.tna.TNA",
    "qnex.access.Access",
    "qnex.door.Door",
    "qnex.display.Display",
    "qnex.auth.Auth",
    "qnex.wiegand.Wiegand",
    "qnex.status.Status",
    "qnex.action.TriggerAction",
    "qnex.network.Network",
    "qnex.time.Time",
    "qnex.system.System",
    "qnex.rs485.RS485",
    "qnex.lift.Lift",
    "qnex.apb_zone.APBZone",
    "qnex.timed_apb_zone.TimedAPBZone",
    "qnex.fire_zone.FireAlarmZone",
    "qnex.intrusion_zone.IntrusionAlarmZone",
    "qnex.interlock_zone.InterlockZone",
    "qnex.lock_zone.LockZone",
    "qnex.lift_zone.LiftZone",
    "qnex.thermal.Thermal",
    "qnex.operator.Operator",
    "qnex.rtsp.RTSP",
    "qnex.udp.UDP",
    "qnex.voip.VOIP",
    "qnex.server.Server",
};

// Looks up each row's place in kOrder and checks that the places rise without repeats. A service
// may be absent: places 0, 1, 2, 3, 5 pass, while 0, 1, 3, 2 fail. A new service therefore needs
// an entry in kOrder at its place, or its row stops the test.
TEST(Registration, RowsFollowTheFixedOrder) {
  std::vector<std::size_t> positions;
  for (const auto& row : Registrations()) {
    auto it = std::find(kOrder.begin(), kOrder.end(), row.name);
    // Stops before the end iterator could be turned into a position one past the last entry.
    ASSERT_NE(it, kOrder.end()) << row.name << " is not a service of the gateway";
    positions.push_back(static_cast<std::size_t>(it - kOrder.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // is_sorted accepts equal neighbours, so 0, 1, 1 would pass the check above; the set drops the
  // repeat and its size 2 differs from 3.
  EXPECT_EQ(std::set<std::size_t>(positions.begin(), positions.end()).size(), positions.size()) << "a row twice";
  // The first four are always there.
  ASSERT_GE(positions.size(), 4u);
  // The size assertion before this keeps begin() + 4 inside the vector.
  EXPECT_EQ(std::vector<std::size_t>(positions.begin(), positions.begin() + 4), (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace relvane::gateway::service
