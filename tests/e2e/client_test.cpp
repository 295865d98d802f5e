// The command-line client (tools/client/client.py) against the real gateway:
// JSON in and out, the list of calls, multi-device errors, server streams.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/devices.h"
#include "tests/support/gateway.h"

extern char** environ;

namespace relvane::test {
namespace {

using namespace std::chrono_literals;

// The client's command line against this gateway; `args` in shell syntax.
std::string Command(const Gateway& gw, const std::string& args) {
  return fmt::format("/usr/bin/python3 {}/tools/client/client.py --addr localhost:{} --ca {}/ca.crt {} 2>&1",
                     RELVANE_SOURCE_DIR, gw.RPCPort(), gw.CertDir(), args);
}

struct Run {
  int status = -1;  // the exit status
  std::string out;  // standard output and error
};

Run Client(const Gateway& gw, const std::string& args) {
  Run r;
  if (FILE* p = ::popen(Command(gw, args).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// A client left running (a server stream); its output is collected as it
// comes. Ended with SIGTERM when the object goes.
class RunningClient {
 public:
  RunningClient(const Gateway& gw, const std::string& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string cmd = "exec " + Command(gw, args);
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~RunningClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
};

TEST(ClientTest, CallsAndListsTheGatewaysServices) {
  Gateway gw;
  gw.Start();
  auto info = Client(gw, "call qnex.admin.Admin/GetInfo");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Q-NEX Device Gateway V1.6.0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(R"("version": "Q-NEX Device Gateway V1.6.0")"), std::string::npos) << info.out;

  auto list = Client(gw, "list");
  EXPECT_EQ(list.status, 0) << list.out;
  for (const char* line : {"qnex.device.Device\n", "  Reboot(RebootRequest) returns (RebootResponse)\n",
                           "  SubscribeStatus(SubscribeStatusRequest) returns (StatusChange)  [server stream]\n"})
    EXPECT_NE(list.out.find(line), std::string::npos) << line << list.out;

  // Requests the client cannot send.
  auto bad = Client(gw, R"(call qnex.device.Device/Reboot '{"deviceId": 1}')");
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.out.find("invalid request for qnex.device.RebootRequest"), std::string::npos) << bad.out;
  auto unknown = Client(gw, "call qnex.device.Device/Nothing");
  EXPECT_EQ(unknown.status, 2) << unknown.out;
  EXPECT_NE(unknown.out.find("no method qnex.device.Device/Nothing"), std::string::npos) << unknown.out;
}

TEST(ClientTest, DeviceCallsAndTheirPerDeviceErrors) {
  Gateway gw;
  gw.Start();
  auto allow = Client(gw, R"(call qnex.connect.Connect/SetAcceptFilter '{"filter": {"allowAll": true}}')");
  ASSERT_EQ(allow.status, 0) << allow.out;
  auto dev = ConnectDevice(gw, 3001);
  ASSERT_TRUE(WaitStatus(gw, 3001, qnex::connect::TCP_CONNECTED));

  auto one = Client(gw, R"(call qnex.device.Device/Reboot '{"deviceID": 3001}')");
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_TRUE(dev->WaitForCommand(tools::devsim::cmd::kReboot, 2s).has_value());

  auto multi = Client(gw, R"(call qnex.device.Device/RebootMulti '{"deviceIDs": [3001, 4242]}')");
  EXPECT_EQ(multi.status, 1) << multi.out;
  EXPECT_NE(multi.out.find("status INTERNAL: 1 successes, 1 failures"), std::string::npos) << multi.out;
  EXPECT_NE(multi.out.find("device 4242: code 5: Not found"), std::string::npos) << multi.out;
}

TEST(ClientTest, StreamsArePrintedAsTheyArrive) {
  Gateway gw;
  gw.Start();
  AllowAll(gw);
  RunningClient watch(gw, R"(call qnex.connect.Connect/SubscribeStatus '{"queueSize": 16}')");
  // The subscription starts some time after the client does: connect new
  // devices until one of them shows up in the stream.
  std::vector<std::unique_ptr<tools::devsim::Device>> devices;
  bool seen = false;
  for (std::uint32_t id = 3101; id < 3131 && !seen; ++id) {
    devices.push_back(ConnectDevice(gw, id));
    seen = Eventually([&] { return watch.Out().find(fmt::format(R"("deviceID": {})", id)) != std::string::npos; },
                      1s);
  }
  ASSERT_TRUE(seen) << watch.Out();
  EXPECT_NE(watch.Out().find(R"("status": "TCP_CONNECTED")"), std::string::npos) << watch.Out();
}

}  // namespace
}  // namespace relvane::test
