// What a stalled device link makes the gateway hold: the real gateway (this
// build's binary, or GATEWAY_BIN), a simulated device that stops reading
// (a 64 KiB receive buffer, as a device whose network stalls) with a 12 MiB
// firmware upload begun on its link and no deadline, and callers that loop
// 1.5 MiB uploads to the same device, each ended by a 0.3 s deadline. A
// second client enrols a user and uploads 30 KiB to another device every
// second. Prints the gateway's RSS every 10 s, then again 3 s after the
// device reads again, and what each kind of call was answered.
//
//   [GATEWAY_BIN=<another build's relvane>] stallbench [seconds=40] [callers=8]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/device/device.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"

namespace {

using namespace relvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long RssKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

grpc::Status Upload(qnex::device::Device::Stub& stub, std::uint32_t id, const std::string& image,
                    std::chrono::milliseconds deadline) {
  qnex::device::UpgradeFirmwareRequest req;
  req.set_deviceid(id);
  req.set_firmwaredata(image);
  qnex::device::UpgradeFirmwareResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  return stub.UpgradeFirmware(&ctx, req, &resp);
}

// What the calls of one kind were answered, by code.
class Tally {
 public:
  void Add(grpc::StatusCode c) {
    std::lock_guard lock(mu_);
    ++codes_[c];
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [c, n] : codes_) out += fmt::format("{}{}x{}", out.empty() ? "" : " ", Name(c), n);
    return out;
  }

 private:
  static const char* Name(grpc::StatusCode c) {
    switch (c) {
      case grpc::StatusCode::OK:
        return "OK";
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        return "DEADLINE_EXCEEDED";
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
        return "RESOURCE_EXHAUSTED";
      default:
        return "other";
    }
  }
  std::mutex mu_;
  std::map<grpc::StatusCode, int> codes_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
  const int callers = argc > 2 ? std::atoi(argv[2]) : 8;

  test::GatewayOptions opts;
  if (const char* bin = std::getenv("GATEWAY_BIN"); bin != nullptr && *bin != '\0') opts.binary = bin;
  opts.config_patch = {{"rpc_server", {{"max_request_bytes", 32 << 20}}}, {"timeout", {{"cmd", 60000}}}};
  test::Gateway gw(opts);
  gw.Start();
  test::AllowAll(gw);
  auto o = test::DeviceOptions(gw, 7001);
  o.misbehave.receiveBuffer = 64 * 1024;
  tools::devsim::Device stalled(o);
  if (!stalled.Connect("127.0.0.1", gw.DevicePort())) return 1;
  auto other = test::ConnectDevice(gw, 7002);
  if (!test::WaitConnected(gw, {&stalled, other.get()})) {
    std::fprintf(stderr, "the devices did not connect\n");
    return 1;
  }
  auto stub = qnex::device::Device::NewStub(gw.Channel());
  auto users = qnex::user::User::NewStub(gw.Channel());
  const int pid = gw.Pid();

  stalled.PauseReading(true);
  std::thread big([&] { (void)Upload(*stub, 7001, std::string(12 << 20, 'b'), 600s); });
  while (stalled.UnreadBytes() < 32 * 1024) std::this_thread::sleep_for(10ms);

  std::atomic<bool> stop{false};
  Tally ended, served;
  std::vector<std::thread> loops;
  for (int i = 0; i < callers; ++i) {
    loops.emplace_back([&] {
      const std::string image(1536 << 10, 'c');
      while (!stop) ended.Add(Upload(*stub, 7001, image, 300ms).error_code());
    });
  }
  loops.emplace_back([&] {
    const std::string image(30 << 10, 'o');
    for (int n = 0; !stop; ++n) {
      qnex::user::EnrollRequest req;
      req.set_deviceid(7002);
      req.add_users()->mutable_hdr()->set_id(fmt::format("u{}", n));
      qnex::user::EnrollResponse resp;
      auto ctx = test::Ctx(10s);
      served.Add(users->Enroll(ctx.get(), req, &resp).error_code());
      served.Add(Upload(*stub, 7002, image, 10s).error_code());
      std::this_thread::sleep_for(1s);
    }
  });

  std::printf("callers=%d uploads of 1.5 MiB, 0.3 s deadline, behind a 12 MiB upload to a device that stopped "
              "reading; rpc_server.max_request_bytes 32 MiB\n",
              callers);
  std::printf("%-24s %s\n", "seconds into the run", "gateway RSS (MB)");
  const auto begun = Clock::now();
  for (int at = 0; at <= seconds; at += 10) {
    std::this_thread::sleep_until(begun + std::chrono::seconds(at));
    std::printf("%-24d %.0f\n", at, RssKiB(pid) / 1024.0);
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : loops) t.join();
  stalled.PauseReading(false);
  big.join();
  std::this_thread::sleep_for(3s);
  std::printf("%-24s %.0f\n", "device reads again, +3 s", RssKiB(pid) / 1024.0);
  std::printf("ended callers: %s\nother client: %s\n", ended.Text().c_str(), served.Text().c_str());
  return 0;
}
