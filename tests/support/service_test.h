#pragma once

// The fixture of the end-to-end service tests, and the checks of requests
// that the gateway answers without contacting a device:
//
//   class DoorServiceTest : public ServiceTest<qnex::door::Door> {
//    protected:
//     void SetUp() override {
//       ServiceTest::SetUp();
//       dev = ConnectDevice(gw, 1001);
//       ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
//     }
//     std::unique_ptr<Device> dev;
//   };
//
//   CheckRefused({{"lock flag", OnDevice(*stub, &Stub::Lock, "doorFlag: 0x102"), "Too large doorFlag: 258 > 255"}},
//                {1001, 4242});
//   CheckNotConnected({OnDevice(*stub, &Stub::GetList), OnDevice(*stub, &Stub::Lock)}, 4242);

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tools/devsim/device.h"

namespace relvane::test {

// A started gateway that admits every device; the tests connect their own
// devices in their SetUp.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.Start();
    AllowAll(gw);
  }

  Gateway gw;
};

// The same with a client stub of one service.
template <typename Service>
class ServiceTest : public GatewayTest {
 protected:
  using Stub = typename Service::Stub;

  void SetUp() override {
    GatewayTest::SetUp();
    stub = Service::NewStub(gw.Channel());
  }

  std::unique_ptr<Stub> stub;
};

// One call of a service's RPC for a device id.
using DeviceCall = std::function<grpc::Status(std::uint32_t deviceID)>;
// The same through a context the caller gives (its deadline, its cancel).
using DeviceCallIn = std::function<grpc::Status(grpc::ClientContext* ctx, std::uint32_t deviceID)>;

// The call of `method` with the request the text describes, its device id set
// to the one the call is given, through the context given.
template <typename Stub, typename Req, typename Resp>
DeviceCallIn OnDeviceIn(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                        std::string_view fields = "") {
  return [&stub, method, req = FromText<Req>(fields)](grpc::ClientContext* ctx, std::uint32_t id) {
    auto r = req;
    r.set_deviceid(id);
    Resp resp;
    return (stub.*method)(ctx, r, &resp);
  };
}

// The same with the default deadline.
template <typename Stub, typename Req, typename Resp>
DeviceCall OnDevice(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    std::string_view fields = "") {
  return [call = OnDeviceIn(stub, method, fields)](std::uint32_t id) { return call(Ctx().get(), id); };
}

// The same call on one device.
template <typename Stub, typename Req, typename Resp>
std::function<grpc::Status()> OnDevice(Stub& stub,
                                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                       std::uint32_t deviceID, std::string_view fields = "") {
  return [call = OnDevice(stub, method, fields), deviceID] { return call(deviceID); };
}

// The same with the request `fill` builds: for values the text form cannot
// give (enumeration numbers beyond the named ones, long texts).
template <typename Stub, typename Req, typename Resp, std::invocable<Req&> Fill>
std::function<grpc::Status()> OnDevice(Stub& stub,
                                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                       std::uint32_t deviceID, Fill fill) {
  Req req;
  fill(req);
  req.set_deviceid(deviceID);
  return [&stub, method, req] { return Call(stub, method, req); };
}

// A Multi call on these devices with the request `fill` builds.
template <typename Stub, typename Req, typename Resp, std::invocable<Req&> Fill>
std::function<grpc::Status()> OnDevices(Stub& stub,
                                        grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                        std::initializer_list<std::uint32_t> deviceIDs, Fill fill) {
  Req req;
  fill(req);
  for (auto id : deviceIDs) req.add_deviceids(id);
  return [&stub, method, req] { return Call(stub, method, req); };
}

// A request refused for its values: InvalidArgument with this text.
struct Refusal {
  std::string name;
  DeviceCall call;
  std::string error;
};

// Every refusal on each of the devices: a connected device and one that is
// not get the same answer, before any device is looked up.
void CheckRefused(const std::vector<Refusal>& refusals, std::initializer_list<std::uint32_t> deviceIDs);

// A bounded field of a write request: the largest value that fits reaches the
// device exactly, and the smallest that does not is refused before any device
// is contacted.
//
//   CheckBounds(*dev, {{"serverPort",
//                       OnDevice(*stub, &Stub::SetConfig, 1001, "config { serverPort: 65535 }"),
//                       [&] { EXPECT_EQ(Stored(*dev).Port, 65535); },
//                       OnDevice(*stub, &Stub::SetConfig, 1001, "config { serverPort: 65536 }"),
//                       "Too large serverPort: 65536 > 65535"}});
struct Bound {
  std::string name;
  std::function<grpc::Status()> largest;  // must succeed
  std::function<void()> received;         // checks what the device holds or got
  std::function<grpc::Status()> beyond;   // must be refused with `error`; none when a
                                          // refusal table already sends that value
  std::string error;
};

// Each bound in turn on the devices the calls write: `largest` succeeds and
// `received` holds; then `beyond` answers InvalidArgument with the text and
// none of `devices` receives anything but keep-alives.
void CheckBounds(std::initializer_list<tools::devsim::Device*> devices, const std::vector<Bound>& bounds);

// Every call on a device that is not connected: NotFound with this text.
void CheckNotConnected(const std::vector<DeviceCall>& calls, std::uint32_t deviceID,
                       std::string_view text = "Cannot get connection");

// The request a device must receive: its command, the header fields that
// are given, and the payload in the hex form test::Hex reads ("" for none).
struct SentRequest {
  std::uint16_t command;
  std::optional<std::uint16_t> code;
  std::optional<std::uint16_t> totalNo;
  std::optional<std::uint32_t> param1;
  std::optional<std::string> payload;
};

// Waits for the device to receive the command and checks the request.
void ExpectSent(const tools::devsim::Device& dev, const SentRequest& want);

// One call and the request it sends.
struct CommandCase {
  std::string name;
  std::function<grpc::Status()> call;
  SentRequest sent;
};

// From now on the device answers the command with `size` bytes of 1, in
// packets of at most `maxPacket` bytes: a reply that is not a whole number of
// records when `size` is not a multiple of the record's size.
void AnswerWithBytes(tools::devsim::Device& dev, std::uint16_t command, std::size_t size, std::uint32_t maxPacket);

// Each call succeeds and sends its request; the device's log is cleared
// before each.
void CheckCommands(tools::devsim::Device& dev, const std::vector<CommandCase>& cases);

}  // namespace relvane::test
