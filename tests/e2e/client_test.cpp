// The command-line client (tools/client/client.py) against the real gateway:
// JSON in and out, the list of calls, multi-device errors, server streams.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/service/service.h"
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
  // Exactly the services the gateway does not put on its server are marked.
  const std::string kNotServed = "  (not served by this gateway: its calls answer UNIMPLEMENTED)";
  std::set<std::string> served;
  for (const auto& row : gateway::service::Registrations()) served.emplace(row.name);
  std::size_t services = 0;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ') continue;  // a call of the service above
    ++services;
    const bool marked = line.ends_with(kNotServed);
    const std::string name = marked ? line.substr(0, line.size() - kNotServed.size()) : line;
    EXPECT_EQ(marked, !served.contains(name)) << line;
  }
  EXPECT_EQ(services, served.size() + 4) << "the error messages' service and three served elsewhere\n" << list.out;
  // A call to one of them says why it fails.
  auto elsewhere = Client(gw, R"(call qnex.tenant.Tenant/GetList)");
  EXPECT_EQ(elsewhere.status, 1) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("status UNIMPLEMENTED: \n  this gateway does not serve qnex.tenant.Tenant\n"),
            std::string::npos)
      << elsewhere.out;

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
  EXPECT_NE(multi.out.find("device 4242: code 5 (NOT_FOUND): Not found"), std::string::npos) << multi.out;

  // Hundreds of failures: the trailer keeps the entries that fit a default
  // client's limit, and the message counts the ones left out, so the client
  // gets the counts and the first devices rather than a refused trailer.
  std::string ids = "3001";
  for (int id = 5000; id < 5600; ++id) ids += fmt::format(", {}", id);
  auto many = Client(gw, fmt::format(R"(call qnex.device.Device/RebootMulti '{{"deviceIDs": [{}]}}')", ids));
  EXPECT_EQ(many.status, 1) << many.out;
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = many.out.find(": code 5 (NOT_FOUND): Not found\n", at)) != std::string::npos; ++at)
    ++listed;
  ASSERT_GT(listed, 100u) << many.out.substr(0, 2000);
  ASSERT_LT(listed, 600u) << many.out.substr(0, 2000);
  EXPECT_NE(many.out.find(fmt::format("status INTERNAL: 1 successes, 600 failures; {} of them are not listed", 600 - listed)),
            std::string::npos)
      << many.out.substr(0, 2000);
  EXPECT_NE(many.out.find("device 5000: code 5 (NOT_FOUND)"), std::string::npos);
}

// The walk-through the README gives a newcomer: devices the gateway dials,
// one call on one of them and one on both; every call succeeds and nothing
// the gateway logs on the way is an error.
TEST(ClientTest, ReadmeRoundTripSucceedsWithoutAnErrorLine) {
  Gateway gw;
  gw.Start();
  std::vector<std::unique_ptr<tools::devsim::Device>> devices;
  for (std::uint32_t id : {3201u, 3202u}) {
    devices.push_back(std::make_unique<tools::devsim::Device>(DeviceOptions(gw, id)));
    auto port = devices.back()->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    auto dial = Client(gw, fmt::format(R"(call qnex.connect.Connect/Connect '{{"connectInfo": {{"IPAddr": "127.0.0.1", "port": {}}}}}')",
                                       *port));
    ASSERT_EQ(dial.status, 0) << dial.out;
    EXPECT_NE(dial.out.find(fmt::format(R"("deviceID": {})", id)), std::string::npos) << dial.out;
  }
  auto one = Client(gw, R"(call qnex.device.Device/Reboot '{"deviceID": 3201}')");
  EXPECT_EQ(one.status, 0) << one.out;
  auto both = Client(gw, R"(call qnex.device.Device/RebootMulti '{"deviceIDs": [3201, 3202]}')");
  EXPECT_EQ(both.status, 0) << both.out;
  EXPECT_TRUE(devices[0]->WaitForCommand(tools::devsim::cmd::kReboot, 2s).has_value());
  EXPECT_TRUE(devices[1]->WaitForCommand(tools::devsim::cmd::kReboot, 2s).has_value());

  const std::string log = gw.Log();
  EXPECT_NE(log.find("Adding device to"), std::string::npos) << "the devices' entry is in the log\n" << log;
  // The UDP port is fixed (51212) and another gateway on this machine may
  // hold it: the two lines that say so are the only errors allowed.
  std::string errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[ERRO]") || line.find("UDP: Address already in use") != std::string::npos) continue;
    errors += line + "\n";
  }
  EXPECT_EQ(errors, "") << log;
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

TEST(ClientTest, PresentsAClientCertificateWhenTheGatewayRequiresOne) {
  const ClientPKI pki = MakeClientPKI("client tool");
  GatewayOptions options;
  options.config_patch = {{"rpc_server", {{"client_ca_cert", "client_ca.crt"}}}};
  options.client_cert = pki.cert;
  options.client_key = pki.key;
  Gateway gw(options);
  std::ofstream(gw.Dir().File("client_ca.crt")) << pki.ca;
  std::ofstream(gw.Dir().File("client.crt")) << pki.cert;
  std::ofstream(gw.Dir().File("client_key.pem")) << pki.key;
  gw.Start();

  auto with = Client(gw, fmt::format("call qnex.admin.Admin/GetInfo --cert {} --key {}", gw.Dir().File("client.crt"),
                                     gw.Dir().File("client_key.pem")));
  EXPECT_EQ(with.status, 0) << with.out;
  EXPECT_NE(with.out.find(R"("version": "Q-NEX Device Gateway V1.6.0")"), std::string::npos) << with.out;
  auto without = Client(gw, "call qnex.admin.Admin/GetInfo --timeout 5");
  EXPECT_EQ(without.status, 1) << without.out;
  EXPECT_NE(without.out.find("UNAVAILABLE"), std::string::npos) << without.out;
  auto half = Client(gw, "call qnex.admin.Admin/GetInfo --cert " + gw.Dir().File("client.crt"));
  EXPECT_EQ(half.status, 2) << half.out;
  EXPECT_NE(half.out.find("--cert and --key go together"), std::string::npos) << half.out;
}

}  // namespace
}  // namespace relvane::test
