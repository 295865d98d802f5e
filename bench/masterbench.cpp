// Latency of a master's command for a live device beside silent ones: the
// real gateway (this build's binary, or GATEWAY_BIN) under the tests' master
// double, K simulated devices that are connected but never answer, each
// sent 36 commands (4 run, 32 wait: its line is full), and one live device.
// For a fixed window the master then sends GetLog commands for the live
// device one after the other; printed per K: the commands answered, those
// refused, the latency (median, 90th percentile, largest), and the
// gateway's threads and RSS idle, with the silent lines full and at the
// window's end.
//
//   masterbench [K list=0,8,64] [window s=20] [device time-out ms=3000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/event/event.pb.h"
#include "tests/support/devices.h"
#include "tests/support/gateway.h"
#include "tests/support/master.h"
#include "tools/devsim/device.h"

namespace {

using namespace relvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "Threads" and "VmRSS" (kB) of the process.
std::pair<long, long> threadsAndRSS(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  long threads = -1, rss = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

qnex::master::CommandRequest getLogFor(std::uint32_t id) {
  qnex::event::GetLogRequest getLog;
  getLog.set_deviceid(id);
  getLog.set_maxnumoflog(1);
  return test::Wrap(getLog);
}

void runOne(int k, int windowSecs, int timeoutMs) {
  auto certs = test::MasterCerts::Make();
  test::MasterDouble master(certs);
  test::GatewayOptions o;
  o.args = {"-g", master.Address()};
  o.config_patch = {{"timeout", {{"cmd", timeoutMs}, {"long_cmd", timeoutMs}}}, {"log", {{"level", 3}}}};
  if (const char* bin = std::getenv("GATEWAY_BIN"); bin != nullptr && *bin != '\0') o.binary = bin;
  test::Gateway gw(o);
  test::MakeCertificates(gw.CertDir());
  certs.WriteGatewayFiles(gw.CertDir());
  gw.Start();
  test::AllowAll(gw);
  if (!master.WaitSession()) {
    std::printf("K=%d: no session\n", k);
    return;
  }
  const std::uint32_t liveID = 9000;
  auto live = test::ConnectDevice(gw, liveID);
  std::vector<std::unique_ptr<tools::devsim::Device>> silent;
  for (int i = 0; i < k; ++i) silent.push_back(test::ConnectDevice(gw, 10000 + static_cast<std::uint32_t>(i)));
  bool up = static_cast<bool>(test::WaitConnected(gw, {live.get()}, 30s));
  for (auto& d : silent) up = up && test::WaitConnected(gw, {d.get()}, 30s);
  if (!up) {
    std::printf("K=%d: the devices did not connect\n", k);
    return;
  }
  const auto [idleThreads, idleRSS] = threadsAndRSS(gw.Pid());
  for (auto& d : silent) d->SetSilent(true);
  std::uint32_t reqID = 1000000;
  for (auto& d : silent) {
    auto cmd = getLogFor(d->ID());
    for (int i = 0; i < 36; ++i) {
      cmd.set_requestid(++reqID);
      master.Send(cmd);
    }
  }
  // The silent devices take their first commands (a gateway with fewer
  // threads than they need takes only some): the window starts within 2 s
  // either way, long before their lines drain.
  const auto started = Clock::now() + 2s;
  std::size_t taken = 0;
  for (auto& d : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started - Clock::now());
    if (d->WaitForCount([](const auto&) { return true; }, 4, std::max(left, std::chrono::milliseconds(1)))) ++taken;
  }
  std::this_thread::sleep_until(started);
  const auto [fullThreads, fullRSS] = threadsAndRSS(gw.Pid());

  std::vector<double> ms;
  int refused = 0, lost = 0;
  long peakThreads = fullThreads;
  const auto end = Clock::now() + std::chrono::seconds(windowSecs);
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    auto reply = master.Call(getLogFor(liveID), 60s);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    peakThreads = std::max(peakThreads, threadsAndRSS(gw.Pid()).first);
    if (!reply) {
      ++lost;
      continue;
    }
    if (auto e = test::ErrorOf(*reply)) {
      ++refused;
      continue;
    }
    ms.push_back(took);
  }
  const auto [endThreads, endRSS] = threadsAndRSS(gw.Pid());
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf(
      "K=%-3d (%zu with 4 commands running) answered %5zu refused %5d unanswered %d | latency ms median %8.1f p90 "
      "%8.1f max %8.1f | threads idle %ld, lines full %ld, peak %ld, window's end %ld | RSS MiB idle %.1f, lines "
      "full %.1f, window's end %.1f\n",
      k, taken, ms.size(), refused, lost, at(0.5), at(0.9), ms.empty() ? 0.0 : ms.back(), idleThreads, fullThreads,
      peakThreads, endThreads, idleRSS / 1024.0, fullRSS / 1024.0, endRSS / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ks = {0, 8, 64};
  if (argc > 1) {
    ks.clear();
    std::stringstream in(argv[1]);
    for (std::string k; std::getline(in, k, ',');) ks.push_back(std::atoi(k.c_str()));
  }
  const int window = argc > 2 ? std::atoi(argv[2]) : 20;
  const int timeoutMs = argc > 3 ? std::atoi(argv[3]) : 3000;
  std::printf("gateway: %s; window %d s; device time-out %d ms\n",
              std::getenv("GATEWAY_BIN") ? std::getenv("GATEWAY_BIN") : "this build", window, timeoutMs);
  for (int k : ks) runOne(k, window, timeoutMs);
  return 0;
}
