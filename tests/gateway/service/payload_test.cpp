// What an upload hands the device links: one payload per call, shared by
// every device's request, which views the request's own bytes where the call
// keeps its request (the RPC adapter does for a large one) and is one copy
// otherwise; it stays valid after the call has returned while anything (a
// link's queued request) holds it, and is freed with the last holder.
//
// The devices are real links; the requests are kept instead of sent
// (test::CapturedRequests), each a copy of its packet as a link keeps it.

#include "gateway/service/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway/service/device/impl/device.h"
#include "gateway/service/display/impl/display.h"
#include "proto/command/config/config.h"
#include "proto/command/conn/conn.h"
#include "proto/command/maintenance/data/resource.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"
#include "proto/packet/cmd/cmd.h"
#include "service/device/device.svc.pb.h"
#include "service/display/display.svc.pb.h"
#include "tests/support/captured_requests.h"
#include "tests/support/links.h"
#include "util/limits/request_bytes.h"
#include "util/thread/call.h"

namespace relvane::gateway::service {
namespace {

using proto::packet::Payload;
using proto::packet::SimplePacket;
namespace cmd = proto::packet::cmd;
namespace res = proto::command::maintenance::data;

constexpr std::uint32_t kDevices[] = {61701, 61702, 61703};

// A request field of this size is kept by the adapter; one below the
// counted size is not.
const std::size_t kLarge = std::size_t{1} << 20;
const std::size_t kSmall = util::limits::kCountedRequestBytes / 2;

std::string Image(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

std::string TextOf(const SimplePacket& p) {
  const auto b = p.DummyPayload.Span();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class RequestPayloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    linked = links.DialEach({std::begin(kDevices), std::end(kDevices)});
    ASSERT_EQ(linked.conns.size(), std::size(kDevices));
  }
  void TearDown() override { links.UnlinkAll(); }

  template <typename Req>
  static void AddDevices(Req& req) {
    for (auto id : kDevices) req.add_deviceids(id);
  }

  // Checks the requests of one call: one per device, of the command, each
  // payload the one `image` (the same buffer for every device), a view of
  // the request's bytes at `bytes` or a copy of them. The requests are
  // handed back.
  static std::vector<SimplePacket> CheckShared(std::vector<SimplePacket> got, std::size_t devices,
                                               cmd::Command command, const std::string& image,
                                               const void* bytes, bool viewed) {
    EXPECT_EQ(got.size(), devices);
    if (got.empty()) return got;
    const auto& first = got.front().DummyPayload;
    EXPECT_NE(first.Buffer(), nullptr) << "a payload with no owner";
    for (const auto& p : got) {
      EXPECT_EQ(p.Header.Command, command);
      EXPECT_EQ(p.DummyPayload.Buffer(), first.Buffer()) << "device " << p.Header.DeviceID << " has a payload of its own";
      EXPECT_EQ(p.DummyPayload.data(), first.data());
      EXPECT_EQ(TextOf(p), image);
    }
    if (viewed) {
      EXPECT_EQ(static_cast<const void*>(first.data()), bytes) << "the request's bytes were copied";
    } else {
      EXPECT_NE(static_cast<const void*>(first.data()), bytes);
    }
    return got;
  }

  test::DeviceLinks links;
  test::LinkedDeviceSet linked;
  test::CapturedRequests captured;
  proto::command::exchange::DefaultAsyncCmdHandler async{captured};
  proto::command::maintenance::DefaultDeviceHandler handler{async};
  device::impl::DefaultDeviceImpl deviceImpl{proto::device::GetManager(), proto::command::conn::GetConnHandler(),
                                             handler, proto::command::config::GetConfigHandler()};
  display::impl::DefaultDisplayImpl displayImpl{proto::device::GetManager(),
                                                proto::command::config::GetConfigHandler(), handler};
  qnex::device::DeviceAdapter<> deviceRPC{&deviceImpl};
  qnex::display::DisplayAdapter<> displayRPC{&displayImpl};
};

// Every upload that sends a request's field as it is, through the RPC
// adapter as the server calls it (the request is the server's non-const
// object). A large request is kept: every device's request views its bytes;
// after the call has returned they stay valid while a request holds them,
// and the request is freed with the last. A small one is copied, once.
TEST_F(RequestPayloadTest, AnUploadThroughTheAdapterSharesTheRequestsBytes) {
  struct Case {
    const char* name;
    std::size_t devices;
    cmd::Command command;
    // Calls the RPC with an image in a fresh request; gives the address of
    // the image's bytes in the request the adapter got.
    std::function<const void*(RequestPayloadTest&, const std::string&)> call;
  };
  const std::vector<Case> cases = {
      {"UpgradeFirmwareMulti", 3, cmd::VL2_CMD_UPDATE_FIRMWARE,
       [](RequestPayloadTest& t, const std::string& image) {
         grpc::ServerContext ctx;
         qnex::device::UpgradeFirmwareMultiRequest req;
         AddDevices(req);
         req.set_firmwaredata(image);
         const void* bytes = req.firmwaredata().data();
         qnex::device::UpgradeFirmwareMultiResponse resp;
         (void)t.deviceRPC.UpgradeFirmwareMulti(&ctx, &req, &resp);
         return bytes;
       }},
      {"UpgradeFirmware", 1, cmd::VL2_CMD_UPDATE_FIRMWARE,
       [](RequestPayloadTest& t, const std::string& image) {
         grpc::ServerContext ctx;
         qnex::device::UpgradeFirmwareRequest req;
         req.set_deviceid(kDevices[1]);
         req.set_firmwaredata(image);
         const void* bytes = req.firmwaredata().data();
         qnex::device::UpgradeFirmwareResponse resp;
         (void)t.deviceRPC.UpgradeFirmware(&ctx, &req, &resp);
         return bytes;
       }},
      {"UpdateLanguagePackMulti", 3, cmd::VL2_CMD_UPDATE_RESOURCE,
       [](RequestPayloadTest& t, const std::string& image) {
         grpc::ServerContext ctx;
         qnex::display::UpdateLanguagePackMultiRequest req;
         AddDevices(req);
         req.set_data(image);
         const void* bytes = req.data().data();
         qnex::display::UpdateLanguagePackMultiResponse resp;
         (void)t.displayRPC.UpdateLanguagePackMulti(&ctx, &req, &resp);
         return bytes;
       }},
      {"UpdateLanguagePack", 1, cmd::VL2_CMD_UPDATE_RESOURCE,
       [](RequestPayloadTest& t, const std::string& image) {
         grpc::ServerContext ctx;
         qnex::display::UpdateLanguagePackRequest req;
         req.set_deviceid(kDevices[2]);
         req.set_data(image);
         const void* bytes = req.data().data();
         qnex::display::UpdateLanguagePackResponse resp;
         (void)t.displayRPC.UpdateLanguagePack(&ctx, &req, &resp);
         return bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string large = Image(kLarge);
    const void* bytes = c.call(*this, large);
    auto got = CheckShared(captured.Take(), c.devices, c.command, large, bytes, true);
    if (got.empty()) continue;
    std::weak_ptr<const void> owner = got.front().DummyPayload.Buffer();
    // The call has returned: the requests alone hold the bytes now, down to
    // the last one (a link still writing it).
    SimplePacket last = got.back();
    got.clear();
    EXPECT_FALSE(owner.expired());
    EXPECT_EQ(TextOf(last), large);
    last = SimplePacket();
    EXPECT_TRUE(owner.expired()) << "the request outlived every request made from it";

    const std::string small = Image(kSmall);
    bytes = c.call(*this, small);
    got = CheckShared(captured.Take(), c.devices, c.command, small, bytes, false);
    if (got.empty()) continue;
    owner = got.front().DummyPayload.Buffer();
    got.clear();
    EXPECT_TRUE(owner.expired());
  }
}

// The resource uploads that frame a request's items (notice, background
// image, slide images, sound), through the RPC adapter as the server calls
// it. The payload is made of parts: a 12-byte header of its own before each
// item, and each item the request's field itself when the call keeps the
// request (a copy of it otherwise). Nothing makes the payload whole; every
// device of a Multi call shares the one payload; it stays valid after the
// call has returned while a request holds it, and goes with the last.
TEST_F(RequestPayloadTest, AResourceUploadFramesTheRequestsOwnBytes) {
  struct Case {
    const char* name;
    std::size_t devices;
    std::uint32_t tag;
    std::uint32_t index;  // of the single item; slide images count positions
    bool slides;
    // Calls the RPC with these items in a fresh request; gives the address
    // of each item's bytes in the request the adapter got.
    std::function<std::vector<const void*>(RequestPayloadTest&, const std::vector<std::string>&)> call;
  };
  const std::vector<Case> cases = {
      {"UpdateNotice", 1, res::kResourceTagText, 0, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateNoticeRequest req;
         req.set_deviceid(kDevices[0]);
         req.set_notice(items[0]);
         std::vector<const void*> at{req.notice().data()};
         qnex::display::UpdateNoticeResponse resp;
         (void)t.displayRPC.UpdateNotice(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateNoticeMulti", 3, res::kResourceTagText, 0, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateNoticeMultiRequest req;
         AddDevices(req);
         req.set_notice(items[0]);
         std::vector<const void*> at{req.notice().data()};
         qnex::display::UpdateNoticeMultiResponse resp;
         (void)t.displayRPC.UpdateNoticeMulti(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateBackgroundImage", 1, res::kResourceTagPNG, 0, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateBackgroundImageRequest req;
         req.set_deviceid(kDevices[1]);
         req.set_pngimage(items[0]);
         std::vector<const void*> at{req.pngimage().data()};
         qnex::display::UpdateBackgroundImageResponse resp;
         (void)t.displayRPC.UpdateBackgroundImage(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateBackgroundImageMulti", 3, res::kResourceTagPNG, 0, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateBackgroundImageMultiRequest req;
         AddDevices(req);
         req.set_pngimage(items[0]);
         std::vector<const void*> at{req.pngimage().data()};
         qnex::display::UpdateBackgroundImageMultiResponse resp;
         (void)t.displayRPC.UpdateBackgroundImageMulti(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateSound", 1, res::kResourceTagWave, 3, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateSoundRequest req;
         req.set_deviceid(kDevices[2]);
         req.set_index(qnex::display::SOUND_INDEX_ALARM_1);
         req.set_wavedata(items[0]);
         std::vector<const void*> at{req.wavedata().data()};
         qnex::display::UpdateSoundResponse resp;
         (void)t.displayRPC.UpdateSound(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateSoundMulti", 3, res::kResourceTagWave, 3, false,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateSoundMultiRequest req;
         AddDevices(req);
         req.set_index(qnex::display::SOUND_INDEX_ALARM_1);
         req.set_wavedata(items[0]);
         std::vector<const void*> at{req.wavedata().data()};
         qnex::display::UpdateSoundMultiResponse resp;
         (void)t.displayRPC.UpdateSoundMulti(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateSlideImages", 1, res::kResourceTagPNG, 0, true,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateSlideImagesRequest req;
         req.set_deviceid(kDevices[0]);
         std::vector<const void*> at;
         for (const auto& i : items) req.add_pngimages(i);
         for (const auto& i : req.pngimages()) at.push_back(i.data());
         qnex::display::UpdateSlideImagesResponse resp;
         (void)t.displayRPC.UpdateSlideImages(&ctx, &req, &resp);
         return at;
       }},
      {"UpdateSlideImagesMulti", 3, res::kResourceTagPNG, 0, true,
       [](RequestPayloadTest& t, const std::vector<std::string>& items) {
         grpc::ServerContext ctx;
         qnex::display::UpdateSlideImagesMultiRequest req;
         AddDevices(req);
         std::vector<const void*> at;
         for (const auto& i : items) req.add_pngimages(i);
         for (const auto& i : req.pngimages()) at.push_back(i.data());
         qnex::display::UpdateSlideImagesMultiResponse resp;
         (void)t.displayRPC.UpdateSlideImagesMulti(&ctx, &req, &resp);
         return at;
       }},
  };
  for (const auto& c : cases) {
    for (const bool large : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (large ? ", kept" : ", not kept"));
      const std::size_t n = large ? kLarge : kSmall;
      // Slides: one empty (its position skipped), one below a cipher block.
      const std::vector<std::string> items = c.slides ? std::vector<std::string>{Image(n), "", Image(5), Image(n / 3)}
                                                      : std::vector<std::string>{Image(n)};
      const auto at = c.call(*this, items);
      auto got = captured.Take();
      ASSERT_EQ(got.size(), c.devices);

      // What the device is to get: a header before each item that goes.
      util::conv::Bytes want;
      std::vector<std::size_t> sent;  // the items that go, in order
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (c.slides && items[i].empty()) continue;
        sent.push_back(i);
        util::conv::ByteWriter w;
        w.U32(c.slides ? static_cast<std::uint32_t>(i) : c.index).U32(c.tag);
        w.U32(static_cast<std::uint32_t>(items[i].size()));
        const auto header = w.Take();
        want.insert(want.end(), header.begin(), header.end());
        want.insert(want.end(), items[i].begin(), items[i].end());
      }

      const Payload& first = got.front().DummyPayload;
      ASSERT_TRUE(first.Joined());
      for (const auto& p : got) {
        EXPECT_EQ(p.Header.Command, cmd::VL2_CMD_UPDATE_RESOURCE);
        EXPECT_EQ(p.Header.Param1, want.size());
        EXPECT_EQ(p.DummyPayload.Buffer(), first.Buffer())
            << "device " << p.Header.DeviceID << " has a payload of its own";
      }
      const auto parts = first.Parts();
      ASSERT_EQ(parts.size(), 2 * sent.size());
      for (std::size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(parts[2 * k].size(), 12u);
        const Payload& item = parts[2 * k + 1];
        EXPECT_EQ(item.size(), items[sent[k]].size());
        if (large) {
          EXPECT_EQ(static_cast<const void*>(item.data()), at[sent[k]]) << "item " << sent[k] << " was copied";
        } else {
          EXPECT_NE(static_cast<const void*>(item.data()), at[sent[k]]);
        }
      }
      EXPECT_EQ(first.ToBytes(), want);
      EXPECT_FALSE(first.Flattened()) << "the payload was made whole";

      // The call has returned: the requests alone hold the payload (and the
      // request it views), down to the last one.
      const std::weak_ptr<const void> joint = first.Buffer();
      const std::weak_ptr<const void> request = parts[1].Buffer();
      SimplePacket last = got.back();
      got.clear();
      EXPECT_FALSE(joint.expired());
      EXPECT_FALSE(request.expired());
      EXPECT_EQ(last.DummyPayload.ToBytes(), want);
      last = SimplePacket();
      EXPECT_TRUE(joint.expired()) << "the payload outlived every request made from it";
      EXPECT_TRUE(request.expired()) << "the request outlived every request made from it";
    }
  }
}

// An implementation called directly, or with another request than the one
// its call keeps (an equal copy), copies the bytes: once for the call, the
// one copy every device's request shares, and it owns them.
TEST_F(RequestPayloadTest, ARequestTheCallDoesNotKeepIsCopiedOnceForAllDevices) {
  auto req = std::make_shared<qnex::device::UpgradeFirmwareMultiRequest>();
  AddDevices(*req);
  const std::string image = Image(kLarge);
  req->set_firmwaredata(image);
  qnex::device::UpgradeFirmwareMultiResponse resp;

  (void)deviceImpl.UpgradeFirmwareMulti(*req, &resp);
  auto got = CheckShared(captured.Take(), 3, cmd::VL2_CMD_UPDATE_FIRMWARE, image, req->firmwaredata().data(), false);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.front().DummyPayload.Buffer().get(), static_cast<const void*>(req.get()));

  {
    const util::thread::CallScope call(util::thread::CallClock::time_point::max());
    KeepCallRequest(req);
    const auto other = *req;
    (void)deviceImpl.UpgradeFirmwareMulti(other, &resp);
    got = CheckShared(captured.Take(), 3, cmd::VL2_CMD_UPDATE_FIRMWARE, image, other.firmwaredata().data(), false);
    (void)deviceImpl.UpgradeFirmwareMulti(*req, &resp);
    got = CheckShared(captured.Take(), 3, cmd::VL2_CMD_UPDATE_FIRMWARE, image, req->firmwaredata().data(), true);
  }
  std::weak_ptr<const void> kept = req;
  req.reset();
  EXPECT_FALSE(kept.expired()) << "the requests hold the kept request";
  EXPECT_EQ(TextOf(got.back()), image);
  got.clear();
  EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace relvane::gateway::service
