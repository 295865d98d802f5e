// The gateway process as a whole: start-up, its failures, the RPC server and
// the admin service.

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "tests/support/devices.h"
#include "tests/support/gateway.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;

// Each test launches its own Gateway and judges it from outside: by RPCs and device connections
// when start-up succeeds, by exit status and log text when it must fail. The failing cases clear
// wait_until_serving before Start, because the process is expected to exit instead of serving,
// then collect the status with WaitExit and search the log for the message an operator would read.
// Both port conflicts go through RunWithPortTaken, which keeps a PortHolder alive for as long as
// its gateway exists.
TEST(StartupTest, ServesAdminInfoOverTLS) {
  Gateway gw;
  gw.Start();
  auto admin = gw.Admin();
  qnex::admin::GetInfoResponse resp;
  auto ctx = Ctx();
  auto st = admin->GetInfo(ctx.get(), {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.version(), "Q-NEX Device Gateway V1.6.0");
  EXPECT_FALSE(resp.builddate().empty());
  EXPECT_TRUE(gw.Running());
}

TEST(StartupTest, UnregisteredServiceIsUnimplemented) {
  Gateway gw;
  gw.Start();
  grpc::GenericStub stub(gw.Channel());
  // The generic stub sends raw bytes, so no generated type is needed; a zero-length slice is the
  // wire form of a protobuf message with no fields set.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto ctx = Ctx();
  stub.UnaryCall(ctx.get(), "/qnex.gateway.Gateway/Subscribe", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   done = true;
                   // Notifying with mu still held keeps the test from waking, returning and
                   // destroying cv in the middle of the call.
                   cv.notify_all();
                 });
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before this wait began, whose notification would
  // otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done; }));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(StartupTest, PlainClientIsRefused) {
  Gateway gw;
  gw.Start();
  auto stub = qnex::admin::Admin::NewStub(
      grpc::CreateChannel(fmt::format("ipv4:127.0.0.1:{}", gw.RPCPort()), grpc::InsecureChannelCredentials()));
  qnex::admin::GetInfoResponse resp;
  auto ctx = Ctx(3s);
  // Only failure is required, not a particular code, since a plaintext client on a TLS port may
  // see a broken connection or run out of time.
  EXPECT_FALSE(stub->GetInfo(ctx.get(), {}, &resp).ok());
}

TEST(StartupTest, MissingCertificatesEndTheProcessWithHint) {
  GatewayOptions opts;
  opts.make_certificates = false;
  opts.wait_until_serving = false;
  Gateway gw(opts);
  gw.Start();
  auto status = gw.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << gw.Log();
  // WEXITSTATUS has meaning only after a normal exit, so death by a signal fails here instead of
  // counting as a non-zero status.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  auto log = gw.Log();
  EXPECT_NE(log.find("Cannot get the certificates for the gateway: "), std::string::npos) << log;
  EXPECT_NE(log.find("You have to create or import certificates first. To create new self-signed certificates, "
                     "run relvane -c"),
            std::string::npos)
      << log;
}

// Holds a port by listening on it on every address.
class PortHolder {
 public:
  // Errors are not thrown: a failed socket, bind or listen leaves ok() false, which the caller
  // must check.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero turns IPV6_V6ONLY off, so the one socket also claims the port for IPv4.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing frees the port, so the holder must outlive the gateway under test.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Starts a gateway whose configuration (patched by `patch`, given the port)
// names a port another socket holds; the process must end with a non-zero
// status, and its log is returned for the caller's checks.
std::string RunWithPortTaken(const std::function<nlohmann::json(std::uint16_t)>& patch) {
  auto port = FreePort();
  // Declared before gw and so destroyed after it: the port stays taken for the gateway's whole
  // life.
  PortHolder holder(port);
  EXPECT_TRUE(holder.ok());
  GatewayOptions opts;
  opts.wait_until_serving = false;
  opts.config_patch = patch(port);
  Gateway gw(opts);
  gw.Start();
  auto status = gw.WaitExit(30s);
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // can't do; the `if` below then guards the empty optional.
  EXPECT_TRUE(status.has_value()) << gw.Log();
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
  }
  return gw.Log();
}

TEST(StartupTest, RPCPortInUseEndsTheProcessWithHint) {
  auto log = RunWithPortTaken([](std::uint16_t port) { return nlohmann::json{{"rpc_server", {{"port", port}}}}; });
  EXPECT_NE(log.find("Cannot start the GRPC server: "), std::string::npos) << log;
  EXPECT_NE(log.find("Please check if the port of rpc_server is already used by other applications"),
            std::string::npos)
      << log;
}

TEST(StartupTest, DevicePortInUseEndsTheProcessWithHint) {
  auto log =
      RunWithPortTaken([](std::uint16_t port) { return nlohmann::json{{"device_server", {{"ssl_port", port}}}}; });
  EXPECT_NE(log.find("Cannot start the device server: "), std::string::npos) << log;
  EXPECT_NE(log.find("Please check if the port or ssl_port of device_server is already used by other applications"),
            std::string::npos)
      << log;
  // Nothing serves RPCs.
  EXPECT_EQ(log.find("Cannot start the GRPC server"), std::string::npos) << log;
}

// A port that would be cut to 16 bits ends the start before anything
// listens, naming the key.
TEST(StartupTest, PortOutOfRangeEndsTheProcessNamingTheKey) {
  GatewayOptions opts;
  opts.wait_until_serving = false;
  // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid but wrong port.
  opts.config_patch = {{"device_server", {{"port", 70000}}}};
  Gateway gw(opts);
  gw.Start();
  auto status = gw.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << gw.Log();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const auto log = gw.Log();
  EXPECT_NE(log.find("Invalid configuration in " + gw.ConfigPath() +
                     ": device_server.port 70000 is out of range: it must be from 1 to 65535"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Cannot start the device server"), std::string::npos) << log;
}

// AllowAll is not called, so the accept filter keeps its initial state and both devices must be
// dropped within 10 s.
TEST(StartupTest, DevicesConnectToTheDeviceServer) {
  Gateway gw;
  gw.Start();
  // Refused by the initial accept filter, after the handshake.
  auto dev = ConnectDevice(gw, 77, 2);
  EXPECT_TRUE(dev->WaitDisconnected(10s));
  auto tls = ConnectDevice(gw, 78, 2, true);
  EXPECT_TRUE(tls->WaitDisconnected(10s));
}

}  // namespace
}  // namespace relvane::test
