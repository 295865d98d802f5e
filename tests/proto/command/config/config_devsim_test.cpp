// Configuration reads and writes over real loopback links against simulated
// devices: the gateway dials each device, and the device keeps what the
// gateway writes by mask.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/command/config/config.h"
#include "proto/device/connect/connect.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "tests/support/links.h"
#include "tests/support/log_capture.h"
#include "tools/devsim/device.h"
#include "tools/devsim/handlers.h"
#include "tools/devsim/state.h"

namespace relvane::proto::command::config {
namespace {

using tools::devsim::ConfigSpace;
using util::conv::Bytes;
using util::conv::ByteWriter;
namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;

using Linked = test::LinkedDevice;

// Every test dials devices under ids of its own, so one test's stored records are not read by
// another. The handler comes from GetConfigHandler, not from the fixture, while the links belong
// to the fixture.
class ConfigOverLinks : public ::testing::Test {
 protected:
  // A device that waits for the gateway, dialled and linked.
  Linked Dial(std::uint32_t id) { return links_.Dial(id); }
  // Runs after a failed ASSERT too, so a test that stops halfway still gives up its links.
  void TearDown() override { links_.UnlinkAll(); }
  ConfigHandler& handler = GetConfigHandler();
  test::DeviceLinks links_;
};

// Byte i is seed + 13 * i modulo 256: seed 0x42 gives 0x42, 0x4F, 0x5C. As 13 is odd, no value
// repeats within 256 bytes, so a shifted or swapped field shows up in a comparison.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Through the framework's own record helpers (the kind only names the
// failure).
template <typename Rec>
Rec FromBytes(const Bytes& b) {
  Rec rec;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
  // decode the test goes on with whatever the record holds.
  EXPECT_TRUE(detail::DecodeBlock(kinds::kSystem, b, rec));
  return rec;
}

// The inverse of FromBytes, so that records can be compared as the bytes a device keeps.
template <typename Rec>
Bytes ToBytes(const Rec& rec) {
  return detail::Pack(rec);
}

// Every one-record kind: a write lands in the device under its mask and
// space, and a read returns what was written.
TEST_F(ConfigOverLinks, EveryKindIsWrittenAndReadBackByMask) {
  auto dev = Dial(601);
// Expands to one block per row: write an image, compare it with the device's copy, put another
// pattern into the device, then read. The swap matters, since a read that merely returned the
// written record would fail against the 0x42 pattern. The image's seed is the low byte of the mask
// plus 1, so mask 0x4 starts at 5 and mask 0x200 at 1.
#define RELVANE_ROUND_TRIP(G, S, M, R, K, F, ...)                                                               \
  {                                                                                                          \
    const Kind& kind = kinds::K;                                                                             \
    const auto space = kind.space == Space::Extended ? ConfigSpace::kExtended : ConfigSpace::kNormal;        \
    Bytes image = Pattern(kind.sizes[0], static_cast<std::uint8_t>(kind.masks[0] + 1));                      \
    if (#F == std::string("action_")) image[0] = 0; /* no items: ids stay as written */                      \
    const auto rec = FromBytes<R>(image);                                                                    \
    auto st = handler.S(dev.conn, 601, rec);                                                                 \
    ASSERT_TRUE(st) << #S << ": " << st.error().Text();                                                      \
    EXPECT_EQ(dev.device->State().Config(space, kind.masks[0]), image) << #S;                                \
    dev.device->State().SetConfig(space, kind.masks[0], Pattern(kind.sizes[0], 0x42));                       \
    auto got = handler.G(dev.conn, 601);                                                                     \
    ASSERT_TRUE(got) << #G << ": " << got.error().Text();                                                    \
    EXPECT_EQ(ToBytes(*got), Pattern(kind.sizes[0], 0x42)) << #G;                                            \
  }
  // An ASSERT in a row returns from the whole test, so the rows after it and the checks below do
  // not run.
  RELVANE_CONFIG_ONE_RECORD_KINDS(RELVANE_ROUND_TRIP)
#undef RELVANE_ROUND_TRIP

  // Two-record kinds keep both blocks.
  data::VL2RS485ConfigEx ex;
  // Only the extended record is passed; the null legacy pointer leaves that record out of the
  // write. A legacy record in the reply therefore comes from the device's own state.
  ex.NumOfChannels = 2;
  ASSERT_TRUE(handler.SetRS485Config(dev.conn, 601, nullptr, &ex));
  auto rs = handler.GetRS485Config(dev.conn, 601);
  ASSERT_TRUE(rs) << rs.error().Text();
  ASSERT_TRUE(rs->Second);
  EXPECT_EQ(rs->Second->NumOfChannels, 2);
  ASSERT_TRUE(rs->First) << "the device keeps a legacy record too";

  data::VL2CardConfig card;
  card.ByteOrder = 9;
  ASSERT_TRUE(handler.SetCardConfig(dev.conn, 601, card, nullptr));
  {
    // A device without a SEOS record: no failure, only a warning.
    auto builtin = devsim::BuiltinHandlers()->handlers.at(devsim::cmd::kGetConfig);
    // Wraps the built-in handler and clears the SEOS bit from a copy of the request. The mask
    // 0x20000040 becomes 0x40, so the device answers with the card block alone.
    dev.device->On(devsim::cmd::kGetConfig, [builtin](const devsim::Request& req, devsim::DeviceState& st) {
      devsim::Request noSEOS = req;
      noSEOS.header.Param2 &= ~0x20000000u;
      return builtin(noSEOS, st);
    });
    // Has to exist before the read, as the warning is logged while the reply is parsed.
    test::LogCapture log;
    auto cards = handler.GetCardConfig(dev.conn, 601);
    ASSERT_TRUE(cards) << cards.error().Text();
    EXPECT_EQ(cards->First->ByteOrder, 9);
    EXPECT_FALSE(cards->Second);
    EXPECT_TRUE(log.Contains("No SEOS config"));
    // Puts the built-in handler back, so the reads below see full replies again.
    dev.device->On(devsim::cmd::kGetConfig, builtin);
  }

  data::VL2FaceConfigExt face;
  face.MaskCheckMode = 3;
  data::VL2ThermalCameraConfig camera;
  // One field in each record is enough to show that the two blocks were not mixed up.
  camera.ROI.X = 4;
  ASSERT_TRUE(handler.SetThermalConfig(dev.conn, 601, face, camera));
  auto thermal = handler.GetThermalConfig(dev.conn, 601);
  ASSERT_TRUE(thermal) << thermal.error().Text();
  EXPECT_EQ(thermal->First->MaskCheckMode, 3);
  EXPECT_EQ(thermal->Second->ROI.X, 4);

  // A Wiegand device behind the controller: its own id, the controller's link.
  data::VL2WiegandDeviceConfig wd;
  wd.Tamper.DeviceID = 0x77;
  ASSERT_TRUE(handler.SetWiegandDeviceConfig(dev.conn, 0x12345, wd));
  // The third argument picks the records kept under 0x12345. The device itself is 601, so a write
  // filed under the controller's id would not be found here.
  EXPECT_EQ(dev.device->State().Config(ConfigSpace::kNormal, 0x100000, 0x12345), ToBytes(wd));
  auto wdBack = handler.GetWiegandDeviceConfig(dev.conn, 0x12345);
  ASSERT_TRUE(wdBack);
  EXPECT_EQ(wdBack->Tamper.DeviceID, 0x77u);
}

TEST_F(ConfigOverLinks, DeviceErrorsReachTheCaller) {
  auto dev = Dial(602);
  devsim::Fault refuse;
  refuse.code = 257;
  // The fault is tied to one command, so only plain config reads are refused.
  dev.device->SetFault(cmd::VL2_CMD_GET_CONFIG, refuse);
  auto got = handler.GetAuthConfig(dev.conn, 602);
  ASSERT_FALSE(got);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text
  // after StartCode: prints the packet and is left out of the comparison.
  EXPECT_EQ(got.error().Text().rfind("Cannot get auth config: Cannot get config: Packet error: 257: Async packet error: "
                                     "Packet error: VL_ERR_INVALID_PARAM {StartCode:",
                                     0),
            0u)
      << got.error().Text();

  // The auth record written here belongs to the extended space, so the fault must sit on the
  // extended set command. Unlike the read above, the write's error carries no "Cannot ..." prefix.
  dev.device->SetFault(cmd::VL2_CMD_SET_CONFIG_EX, refuse);
  auto st = handler.SetAuthConfigEx(dev.conn, 602, data::VL2AuthConfigEx{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Packet error: 257: Async packet error: Packet error: VL_ERR_INVALID_PARAM", 0), 0u)
      << st.error().Text();
}

TEST_F(ConfigOverLinks, MultiDeviceWritesReachEveryDeviceWithItsOwnIds) {
  auto a = Dial(611);
  auto b = Dial(612);
  ConnMap conns{{611, a.conn}, {612, b.conn}};

  data::VL2TriggerActionConfig rec;
  rec.NumItems = 1;
  // Both device ids of the item stay zero, which asks the handler to fill in the id of each
  // target: 611 in one copy, 612 in the other.
  rec.Items[0].Action.Type = data::ACTION_RELAY;
  auto errs = handler.SetActionConfigMulti(conns, rec);
  EXPECT_TRUE(errs.empty());
  for (auto* d : {&a, &b}) {
    auto stored = FromBytes<data::VL2TriggerActionConfig>(*d->device->State().Config(ConfigSpace::kNormal, 0x200));
    EXPECT_EQ(stored.Items[0].Trigger.DeviceID, d->device->ID());
    EXPECT_EQ(stored.Items[0].Action.DeviceID, d->device->ID());
  }

  // One device refuses: one entry, for it alone.
  devsim::Fault refuse;
  refuse.code = 257;
  // Only 612 refuses, so a write that gave up at the first error or blamed both devices would be
  // caught.
  b.device->SetFault(cmd::VL2_CMD_SET_CONFIG, refuse);
  data::VL2IPConfig ip;
  ip.Port = 4242;
  errs = handler.SetIPConfigMulti(conns, ip, data::VL2IPConfigExt{});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].DeviceID, 612u);
  // The refusal by 612 did not keep the record from 611.
  EXPECT_EQ(FromBytes<data::VL2IPConfig>(*a.device->State().Config(ConfigSpace::kNormal, 0x4)).Port, 4242);
}

TEST_F(ConfigOverLinks, ConnectionModeSwitchesOneDeviceOrMany) {
  auto& server = proto::settings::GetServerConfig();
  // The switch to DEVICE_TO_SERVER copies these settings into the device's IP record, so they are
  // set before the first call.
  server.IP = "127.0.0.1";
  server.Port = 51300;
  server.SSLPort = 51301;
  auto a = Dial(621);
  auto b = Dial(622);

  ASSERT_TRUE(handler.SetConnectionMode(a.conn, 621, DEVICE_TO_SERVER));
  auto ip = FromBytes<data::VL2IPConfig>(*a.device->State().Config(ConfigSpace::kNormal, 0x4));
  EXPECT_EQ(ip.ConnectionMode, 1);
  // Read as a C string, so the comparison ends at the first zero byte of the fixed-size field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip.ServerAddr.data())), "127.0.0.1");
  EXPECT_EQ(ip.ServerPort, 51300);
  EXPECT_EQ(ip.SSLServerPort, 51301);
  EXPECT_EQ(a.device->Requests(cmd::VL2_CMD_SET_CONFIG).size(), 1u);
  // 0x400004 is 0x4 | 0x400000: the IP record and its extension travel in one set request.
  ASSERT_EQ(a.device->Requests(cmd::VL2_CMD_SET_CONFIG)[0].header.Param2, 0x400004u);

  // Already in that mode: read, nothing written.
  ASSERT_TRUE(handler.SetConnectionMode(a.conn, 621, DEVICE_TO_SERVER));
  EXPECT_EQ(a.device->Requests(cmd::VL2_CMD_SET_CONFIG).size(), 1u);

  // The two devices start in different modes: 621 must go from 1 back to 0, while 622 needs no
  // write.
  auto errs = handler.SetConnectionModeMulti(ConnMap{{621, a.conn}, {622, b.conn}}, SERVER_TO_DEVICE);
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(FromBytes<data::VL2IPConfig>(*a.device->State().Config(ConfigSpace::kNormal, 0x4)).ConnectionMode, 0);
  auto bIP = FromBytes<data::VL2IPConfig>(*b.device->State().Config(ConfigSpace::kNormal, 0x4));
  EXPECT_EQ(bIP.ConnectionMode, 0);
  EXPECT_TRUE(b.device->Requests(cmd::VL2_CMD_SET_CONFIG).empty()) << "device 622 was in mode 0 already";
  auto aIP = FromBytes<data::VL2IPConfig>(*a.device->State().Config(ConfigSpace::kNormal, 0x4));
  EXPECT_EQ(aIP.ServerPort, 51300) << "mode 0 leaves the server fields as they were";
}

}  // namespace
}  // namespace relvane::proto::command::config
