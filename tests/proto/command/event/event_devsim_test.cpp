// The event commands over real loopback links against simulated devices: the
// gateway dials each device; the device answers from its event log and
// pushes notifications through the receive loop to the channels.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proto/command/event/event.h"
#include "proto/device/connect/connect.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "tests/support/links.h"
#include "tools/devsim/device.h"
#include "tools/devsim/events.h"

namespace relvane::proto::command::event {
namespace {

using namespace std::chrono_literals;
using data::EventCode;
using util::conv::Bytes;
namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;

using Linked = test::LinkedDevice;

data::VL2Event Rec(std::uint32_t id, std::uint16_t code, const std::string& user = {}, std::uint32_t device = 0) {
  data::VL2Event e{.ID = id, .Timestamp = 1000 + id, .DeviceID = device, .Code = static_cast<EventCode>(code)};
  std::copy(user.begin(), user.end(), e.EntityID.begin());
  return e;
}

class EventOverLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings::GetTimeoutConfig();
    settings::GetTimeoutConfig().CmdTimeout = 1000;
    settings::GetTimeoutConfig().LongCmdTimeout = 1000;
    InstallEventReceiver();
  }
  void TearDown() override {
    links_.UnlinkAll();
    settings::GetTimeoutConfig() = saved_;
  }
  // A device that waits for the gateway, dialled and linked; replies are
  // split to `maxPacket` bytes when it is not 0.
  Linked Dial(std::uint32_t id, std::uint32_t maxPacket = 0) { return links_.Dial(id, maxPacket); }

  EventHandler& handler = GetEventHandler();
  test::DeviceLinks links_;
  settings::TimeoutConfig saved_;
};

TEST_F(EventOverLinks, LogReadsFilterAndClear) {
  auto dev = Dial(701, 256);  // a reply of many fragments
  auto log = devsim::Events(*dev.device);
  for (std::uint32_t i = 1; i <= 40; ++i) log->Add(Rec(i, i % 2 ? 0x1000 : 0x1100, i % 4 == 0 ? "alice" : "bob"));

  auto all = handler.GetLog(dev.conn, 701, 0, 0);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 40u);
  EXPECT_EQ(all->front(), Rec(1, 0x1000, "bob"));

  auto some = handler.GetLog(dev.conn, 701, 11, 5);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 5u);
  EXPECT_EQ(some->front().ID, 11u);
  auto reads = dev.device->Requests(cmd::VL2_CMD_GET_LOG);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].header.Param1, 0u);
  EXPECT_EQ(reads[0].header.Param2, 0u);
  EXPECT_EQ(reads[1].header.Param1, 10u);
  EXPECT_EQ(reads[1].header.Param2, 5u);

  std::vector<data::VL2EventFilter> filters(1);
  filters[0].UserID = data::VL2UserID::Of("alice");
  auto alice = handler.GetLogWithFilter(dev.conn, 701, 0, 0, filters);
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_EQ(alice->size(), 10u);
  auto sent = dev.device->WaitForCommand(cmd::VL2_CMD_SEARCH_LOG);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload, util::record::Encode(filters[0]));

  ASSERT_TRUE(handler.ClearLog(dev.conn, 701));
  EXPECT_EQ(log->Clears(), 1u);
  auto none = handler.GetLog(dev.conn, 701, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EventOverLinks, MonitoringSwitchesAndMisbehavingDevices) {
  auto a = Dial(711), b = Dial(712), c = Dial(713);
  ASSERT_TRUE(handler.EnableMonitoring(a.conn, 711));
  EXPECT_TRUE(devsim::Events(*a.device)->Monitoring());
  ASSERT_TRUE(handler.DisableMonitoring(a.conn, 711));
  EXPECT_FALSE(devsim::Events(*a.device)->Monitoring());

  // One device never answers, one refuses: one device error each.
  b.device->SetFault(cmd::VL2_CMD_START_LOG_MON, devsim::Fault{.noReply = true});
  c.device->SetFault(cmd::VL2_CMD_START_LOG_MON, devsim::Fault{.code = devsim::kCodeInvalidParam});
  ConnTable conns{{711, a.conn}, {712, b.conn}, {713, c.conn}};
  auto errs = handler.EnableMonitoringMulti(conns);
  ASSERT_EQ(errs.size(), 2u);
  std::map<std::uint32_t, std::string> byID;
  for (const auto& e : errs) byID[e.DeviceID] = e.Error.Text();
  EXPECT_EQ(byID[712], "Cannot receive multiple async packets: Timeout for receiving async packets");
  EXPECT_NE(byID[713].find("Cannot receive multiple async packets: Async packet error: 0 packets: Packet error"),
            std::string::npos)
      << byID[713];
  EXPECT_TRUE(devsim::Events(*a.device)->Monitoring());
  b.device->ClearFaults();
  c.device->ClearFaults();

  EXPECT_TRUE(handler.DisableMonitoringMulti(conns).empty());
  EXPECT_TRUE(handler.ClearLogMulti(conns).empty());
  for (auto* d : {a.device.get(), b.device.get(), c.device.get()}) {
    EXPECT_FALSE(devsim::Events(*d)->Monitoring());
    EXPECT_EQ(devsim::Events(*d)->Clears(), 1u);
  }

  // A log read whose device goes silent fails with the link's text.
  a.device->SetFault(cmd::VL2_CMD_GET_LOG, devsim::Fault{.noReply = true});
  auto r = handler.GetLog(a.conn, 711, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot get log: Cannot receive multiple async packets: Timeout for receiving async packets");
}

TEST_F(EventOverLinks, ExtendedLogsPageThroughTheDevice) {
  auto dev = Dial(721, 512);
  auto log = devsim::Events(*dev.device);
  // 3000 entries: every 500th has an image, every 10th a key, every 7th a
  // job code, every 3rd a temperature.
  for (std::uint32_t i = 1; i <= 3000; ++i) {
    devsim::LogEntry e{.Event = Rec(i, 0x1000, "u" + std::to_string(i), 721)};
    if (i % 500 == 0) e.Image = Bytes(100 + i / 500, static_cast<std::uint8_t>(i));
    if (i % 10 == 0) e.TNAKey = static_cast<std::uint8_t>(i % 16 + 1);
    if (i % 7 == 0) e.JobCode = i * 3;
    if (i % 3 == 0) e.Temperature = 360 + i % 10;
    log->Add(std::move(e));
  }
  auto pages = [&] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& r : dev.device->Requests(cmd::VL2_CMD_GET_LOG_EXT)) out.emplace_back(r.header.Param1, r.header.Param2);
    dev.device->ClearLog();
    return out;
  };
  using Pages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // Images: pages of 1024 until a page is short.
  auto images = handler.GetImageLog(dev.conn, 721, 0, 10);
  ASSERT_TRUE(images) << images.error().Text();
  ASSERT_EQ(images->size(), 6u);
  EXPECT_EQ(images->front().ID, 500u);
  EXPECT_EQ(images->front().Image, Bytes(101, static_cast<std::uint8_t>(500)));
  EXPECT_EQ(images->front().UserID.Text(), "u500");
  EXPECT_EQ(images->front().DeviceID, 721u);
  EXPECT_EQ(pages(), (Pages{{0, 1024}, {1024, 1024}, {2048, 1024}}));

  // Attendance: the maximum reached on the first page; start 1001.
  auto tna = handler.GetTNALog(dev.conn, 721, 1001, 5);
  ASSERT_TRUE(tna);
  ASSERT_EQ(tna->size(), 5u);
  EXPECT_EQ(tna->front().ID, 1010u);
  EXPECT_EQ(pages(), (Pages{{1000, 4096}}));

  // Job codes with maximum 0: one request, everything.
  auto jobs = handler.GetJobCodeLog(dev.conn, 721, 0, 0);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 3000u / 7);
  EXPECT_EQ(pages(), (Pages{{0, 0}}));

  // Temperatures with a maximum above the page: the maximum is the count.
  auto temps = handler.GetTemperatureLog(dev.conn, 721, 0, 5000);
  ASSERT_TRUE(temps);
  EXPECT_EQ(temps->size(), 1000u);
  EXPECT_EQ(temps->back().Temperature, 360u);
  EXPECT_EQ(pages(), (Pages{{0, 5000}}));
}

TEST_F(EventOverLinks, ExtendedLogDevicesThatLie) {
  auto dev = Dial(731);
  // A record that promises more sub-records than it sends, then ends inside
  // the user identifier.
  dev.device->On(cmd::VL2_CMD_GET_LOG_EXT, [](const devsim::Request&, devsim::DeviceState&) {
    util::conv::ByteWriter w;
    util::record::EncodeTo(w, data::VL2EventExtHeader{9, 0x3, 100});
    w.U32(0x2).U32(32).Raw(Bytes(10, 'a'));
    return devsim::Reply::WithPayload(w.Take());
  });
  auto r = handler.GetImageLog(dev.conn, 731, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot get image log: Cannot get image log: Cannot convert the image event: Cannot read user ID");

  // A device whose pages never advance is asked once more, then left.
  dev.device->On(cmd::VL2_CMD_GET_LOG_EXT, [](const devsim::Request& req, devsim::DeviceState&) {
    util::conv::ByteWriter w;
    for (std::uint32_t i = 0; i < req.header.Param2; ++i) {
      util::record::EncodeTo(w, data::VL2EventExtHeader{5, 0, 0});
    }
    return devsim::Reply::WithPayload(w.Take());
  });
  dev.device->ClearLog();
  auto stuck = handler.GetTNALog(dev.conn, 731, 0, 10);
  ASSERT_TRUE(stuck) << stuck.error().Text();
  EXPECT_TRUE(stuck->empty());
  EXPECT_EQ(dev.device->Requests(cmd::VL2_CMD_GET_LOG_EXT).size(), 2u);
}

TEST_F(EventOverLinks, PushedEventsReachTheChannels) {
  auto a = Dial(741), b = Dial(742);
  auto all = handler.MakeLogChan({}, {}, 64);
  auto onlyB = handler.MakeLogChan({742}, {0x5000}, 64);
  auto tiny = handler.MakeLogChan({}, {}, 2);
  ASSERT_TRUE(all && onlyB && tiny);
  auto qAll = handler.StartRealtimeLog(*all);
  auto qB = handler.StartRealtimeLog(*onlyB);
  auto qTiny = handler.StartRealtimeLog(*tiny);
  ASSERT_TRUE(qAll && qB && qTiny);

  ASSERT_TRUE(devsim::PushEvent(*a.device, Rec(1, 0x1000, "x", 741), 365));
  ASSERT_TRUE(devsim::PushEvent(*b.device, Rec(2, 0x5001, {}, 742)));
  ASSERT_TRUE(devsim::PushEvent(*b.device, Rec(3, 0x1000, {}, 742)));
  // A notification too short for a record is dropped by the gateway.
  ASSERT_TRUE(b.device->SendEvent(Bytes(47, 0)));

  std::vector<EventPtr> got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) (*qAll)->PopFor(100ms, got);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::uint32_t, std::uint32_t> temps;
  for (const auto& e : got) temps[e->Event.ID] = e->Temperature;
  EXPECT_EQ(temps, (std::map<std::uint32_t, std::uint32_t>{{1, 365}, {2, 0}, {3, 0}}));

  std::vector<EventPtr> gotB;
  (*qB)->PopFor(1s, gotB);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(gotB[0]->Event.ID, 2u);

  // A flood: the small queue keeps two and counts the rest.
  for (std::uint32_t i = 10; i < 60; ++i) ASSERT_TRUE(devsim::PushEvent(*a.device, Rec(i, 0x1000, {}, 741)));
  got.clear();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < 50 && std::chrono::steady_clock::now() < deadline) (*qAll)->PopFor(100ms, got);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ((*qTiny)->Size(), 2u);
  EXPECT_EQ((*qTiny)->Dropped(), 51u);

  for (auto id : {*all, *onlyB, *tiny}) {
    EXPECT_TRUE(handler.StopRealtimeLog(id));
    EXPECT_TRUE(handler.DeleteLogChan(id));
  }
}

}  // namespace
}  // namespace relvane::proto::command::event
