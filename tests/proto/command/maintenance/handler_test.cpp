/*
 * Checks the device maintenance command in both directions: how its requests are laid out, and how
 * its decoders treat replies of various lengths. Most tests build a packet directly with the
 * request functions and inspect its header and payload bytes. The upload tests look at buffer
 * identity instead, since large images should be shared rather than copied; one of them drives the
 * multi-device handler over dialled links, with a capturing object in place of the real sender.
 * The reply tests feed hand-made byte buffers at and around the minimum length to the decoders.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/command/exchange/exchange.h"
#include "proto/command/maintenance/handler.h"
#include "tests/support/captured_requests.h"
#include "tests/support/links.h"
#include "util/conv/bytes.h"

namespace relvane::proto::command::maintenance {
namespace {

using proto::packet::SimplePacket;
using util::conv::Bytes;

// One row of the request table: the packet as built, then the header values expected of it. The
// name labels a failed expectation, because a plain loop would not tell which row broke.
struct Want {
  const char* name;
  SimplePacket got;
  std::uint16_t command;
  std::uint16_t code;
  std::uint32_t param1;
  std::uint32_t param2;
  std::uint32_t payloadSize;
};

TEST(DeviceRequests, HeadersCarryCommandCodeAndParameters) {
  Bytes image(1 << 20, 0xAB);
  proto::packet::Payload img(image);
  proto::packet::Payload res(Bytes{1, 2, 3, 4, 5});
  // All rows use device 9, so the loop checks the ID once for the whole table. The 32-byte hash
  // key still expects a 64-byte payload because the request pads it. 0xDEADBEEF lies above the
  // signed 32-bit range, so a time passed through a signed type and widened would show up.
  const std::vector<Want> cases = {
      {"capability", request::GetCapability(9), 0x122, 0, 0, 0, 0},
      {"get hash key", request::GetHashKey(9), 0x17, 0, 0, 0, 0},
      {"set hash key", request::SetHashKey(9, Bytes(32, 1)), 0x18, 0, 0, 0, 64},
      {"reset config with network", request::ResetConfig(9, true, false), 0x102, 0, 0, 0, 0},
      {"reset config keeping network, with db", request::ResetConfig(9, false, true), 0x105, 1, 0, 0, 0},
      {"firmware", request::UpgradeFirmware(9, img), 0x123, 0xFF, 1 << 20, 0, 1 << 20},
      {"factory reset", request::FactoryReset(9), 0x124, 0, 0, 0, 0},
      {"clear db", request::ClearDB(9), 0x125, 0, 0, 0, 0},
      {"reboot", request::Reboot(9), 0x126, 0, 0, 0, 0},
      {"set time", request::SetTime(9, 0xDEADBEEF), 0x127, 0, 0xDEADBEEF, 0, 0},
      {"get time", request::GetTime(9), 0x128, 0, 0, 0, 0},
      {"resource", request::UpgradeResource(9, data::ResourceType::LANGUAGE_PACK, 1, res), 0x130, 0, 5, 1, 5},
      {"lock", request::LockDevice(9), 0x131, 0, 0, 0, 0},
      {"unlock", request::UnlockDevice(9), 0x132, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto& h = c.got.Header;
    EXPECT_EQ(h.DeviceID, 9u) << c.name;
    EXPECT_EQ(static_cast<std::uint16_t>(h.Command), c.command) << c.name;
    EXPECT_EQ(h.Code, c.code) << c.name;
    EXPECT_EQ(h.Param1, c.param1) << c.name;
    EXPECT_EQ(h.Param2, c.param2) << c.name;
    EXPECT_EQ(h.PayloadSize, c.payloadSize) << c.name;
    // The header's size field and the real payload length are compared separately, so a header
    // that misstates its payload fails even when the bytes are right.
    EXPECT_EQ(c.got.DummyPayload.size(), c.payloadSize) << c.name;
    EXPECT_EQ(h.TotalNo, 1) << c.name;
    EXPECT_EQ(h.Flag, 0) << c.name;
    EXPECT_EQ(h.SequenceNO, 0) << c.name;
  }
}

TEST(DeviceRequests, UploadsShareTheCallersBytes) {
  auto buf = std::make_shared<const Bytes>(Bytes(4096, 7));
  proto::packet::Payload image(buf);
  auto a = request::UpgradeFirmware(1, image);
  auto b = request::UpgradeFirmware(2, image);
  // This compares pointers, not contents: a copy holding the same 4096 bytes would fail.
  EXPECT_EQ(a.DummyPayload.Buffer(), buf);
  EXPECT_EQ(b.DummyPayload.Buffer(), buf);
}

// The uploads to many devices build their payload once: every device's
// request shares the caller's payload (the firmware, a language pack) or
// the one resource payload the command framed for the call, and the
// requests alone hold it once the command has returned.
TEST(DeviceRequests, EveryDeviceOfAnUploadSharesOnePayload) {
  test::DeviceLinks links;
  const auto linked = links.DialEach({61721, 61722, 61723});
  ASSERT_EQ(linked.conns.size(), 3u);
  const ConnTable& conns = linked.conns;
  test::CapturedRequests captured;
  exchange::DefaultAsyncCmdHandler async(captured);
  DefaultDeviceHandler handler(async);
  const std::vector<proto::packet::Payload> images = {Bytes(3000, 0x31), Bytes(500, 0x32)};
  // A case hands its upload a payload; the framed case ignores it and sends the two images
  // instead. Its size is 3000 + 500 bytes plus a 12-byte head for each image, 3524 in all.
  struct Case {
    const char* name;
    std::function<void(proto::packet::Payload)> upload;
    std::size_t size;  // of the payload each device gets
  };
  const std::vector<Case> cases = {
      {"firmware", [&](proto::packet::Payload p) { (void)handler.UpgradeFirmwareMulti(conns, p); }, 4096},
      {"resource",
       [&](proto::packet::Payload p) {
         (void)handler.UpgradeResourceMulti(conns, data::ResourceType::LANGUAGE_PACK, 1, p);
       },
       4096},
      {"framed resources",
       [&](proto::packet::Payload) {
         (void)handler.UpgradeMultipleResourceMulti(conns, data::ResourceType::SLIDE_IMAGES, 0, 2, images);
       },
       3000 + 500 + 2 * 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = std::make_shared<const Bytes>(Bytes(4096, 7));
    c.upload(proto::packet::Payload(buf));
    auto got = captured.Take();
    ASSERT_EQ(got.size(), conns.size());
    // A weak pointer watches the shared buffer without keeping it alive, so the checks below can
    // tell when the last real holder lets go.
    const std::weak_ptr<const void> owner = got.front().DummyPayload.Buffer();
    for (const auto& p : got) {
      EXPECT_EQ(p.DummyPayload.size(), c.size);
      EXPECT_EQ(p.DummyPayload.Buffer(), owner.lock()) << "device " << p.Header.DeviceID << " has a payload of its own";
    }
    // Dropping the test's own reference leaves the captured requests as the expected holders. The
    // buffer must survive this and die with got.clear(); a reference kept elsewhere would leave it
    // unexpired.
    buf.reset();
    EXPECT_FALSE(owner.expired());
    got.clear();
    EXPECT_TRUE(owner.expired());
  }
}

TEST(DeviceRequests, HashKeyIsPaddedOrCutToSixtyFourBytes) {
  Bytes shortKey(32, 0x11);
  auto p = request::SetHashKey(1, shortKey);
  auto data = p.DummyPayload.ToBytes();
  ASSERT_EQ(data.size(), 64u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), shortKey);
  EXPECT_EQ(Bytes(data.begin() + 32, data.end()), Bytes(32, 0));

  Bytes longKey(80);
  // Each byte equals its index, so the comparison proves that bytes 0 to 63 are kept and 64 to 79
  // dropped, not some other stretch of the key.
  for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<std::uint8_t>(i);
  data = request::SetHashKey(1, longKey).DummyPayload.ToBytes();
  EXPECT_EQ(data, Bytes(longKey.begin(), longKey.begin() + 64));
}

TEST(DeviceRequests, SlideImagesSkipEmptyItemsKeepingTheirPositions) {
  const std::vector<proto::packet::Payload> items = {Bytes(10, 1), Bytes{}, Bytes(20, 2)};
  auto p = request::UpgradeMultipleResource(4, data::ResourceType::SLIDE_IMAGES, 0, 3, items);
  EXPECT_EQ(p.Header.Code, 3);
  EXPECT_EQ(p.Header.Param2, 3u);
  // The two non-empty items take 12 + 10 and 12 + 20 bytes, 54 together; the empty one adds not
  // even a head.
  EXPECT_EQ(p.Header.Param1, 54u);
  auto payload = p.DummyPayload.ToBytes();
  ASSERT_EQ(payload.size(), 54u);
  // Reads advance through the payload, so their order must follow the layout: index, a fixed word,
  // length, then the image bytes. The size assertion above covers the 34 bytes consumed here,
  // which keeps the dereferenced reads within the data.
  util::conv::ByteReader r(payload);
  EXPECT_EQ(*r.U32(), 0u);
  EXPECT_EQ(*r.U32(), 0x00474E50u);
  EXPECT_EQ(*r.U32(), 10u);
  ASSERT_TRUE(r.Skip(10));
  EXPECT_EQ(*r.U32(), 2u) << "the empty second image keeps its index free";
  EXPECT_EQ(*r.U32(), 0x00474E50u);
  EXPECT_EQ(*r.U32(), 20u);
}

TEST(DeviceReplies, CapabilityNeedsEightyOneBytes) {
  Bytes reply(81, 0);
  reply[55] = 0x80;
  auto caps = DecodeCapability(reply);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->VoipExSupported());
  Bytes longer = reply;
  // The three extra bytes are 0xFF rather than zero, so a decoder that let them leak into the
  // flags would give a different value.
  longer.resize(84, 0xFF);
  auto same = DecodeCapability(longer);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->FeatureFlag, caps->FeatureFlag);
  auto shortReply = DecodeCapability(Bytes(80, 0));
  ASSERT_FALSE(shortReply);
  EXPECT_TRUE(shortReply.error().Text().starts_with("Cannot parse device capability: ")) << shortReply.error().Text();
  EXPECT_EQ(shortReply.error().GetCode(), util::err::Code::kDeviceError) << "the device's answer, without a record";
}

TEST(DeviceReplies, HashKeyNeedsThirtyTwoBytes) {
  auto bad = DecodeHashKey(Bytes(16, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid key: 16");
  // Forty distinct bytes show that a longer reply is accepted and that the key is its first 32
  // bytes, 0 to 31.
  Bytes forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i);
  auto key = DecodeHashKey(forty);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), Bytes(forty.begin(), forty.begin() + 32));
}

}  // namespace
}  // namespace relvane::proto::command::maintenance
