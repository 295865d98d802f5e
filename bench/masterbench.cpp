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
//
// Two more measures of the threads and memory the master's commands cost:
//
//   masterbench end [K=250] [device time-out ms=30000]
//     K silent devices, each sent 36 commands (4 run, 32 wait: 32 K
//     waiting), then the master ends the command stream; printed: the
//     gateway's threads and RSS with the lines full, at most in the 12 s
//     after the end and at their end, and the log lines about the dropped
//     commands.
//   masterbench burst [N=50000] [devices=1500]
//     N GetLog commands for devices that are not connected (each answered
//     NotFound at once), sent as fast as the master can; printed: the time
//     until the last answer, and the gateway's threads and RSS before and at
//     most meanwhile.

#include <algorithm>
#include <atomic>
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

using Devices = std::vector<std::unique_ptr<tools::devsim::Device>>;

// K devices, ids 10000 on, that go silent once connected; none when they do
// not all connect.
Devices connectSilent(const test::Gateway& gw, int k) {
  Devices silent;
  for (int i = 0; i < k; ++i) silent.push_back(test::ConnectDevice(gw, 10000 + static_cast<std::uint32_t>(i)));
  for (auto& d : silent) {
    if (!test::WaitConnected(gw, {d.get()}, 30s)) return {};
  }
  return silent;
}

// Fills each silent device's line: 36 GetLog commands each.
void fillLines(test::MasterDouble& master, const Devices& silent) {
  for (auto& d : silent) d->SetSilent(true);
  std::uint32_t reqID = 1000000;
  for (auto& d : silent) {
    auto cmd = getLogFor(d->ID());
    for (int i = 0; i < 36; ++i) {
      cmd.set_requestid(++reqID);
      master.Send(cmd);
    }
  }
}

// How many silent devices took their first 4 commands by `until`.
std::size_t countTaken(const Devices& silent, Clock::time_point until) {
  std::size_t taken = 0;
  for (auto& d : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (d->WaitForCount([](const auto&) { return true; }, 4, std::max(left, std::chrono::milliseconds(1)))) ++taken;
  }
  return taken;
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
  const Devices silent = connectSilent(gw, k);
  if (!test::WaitConnected(gw, {live.get()}, 30s) || static_cast<int>(silent.size()) != k) {
    std::printf("K=%d: the devices did not connect\n", k);
    return;
  }
  const auto [idleThreads, idleRSS] = threadsAndRSS(gw.Pid());
  fillLines(master, silent);
  // The silent devices take their first commands (a gateway with fewer
  // threads than they need takes only some): the window starts within 2 s
  // either way, long before their lines drain.
  const auto started = Clock::now() + 2s;
  const std::size_t taken = countTaken(silent, started);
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

// The gateway under a master double, its log at warning level.
struct Linked {
  explicit Linked(int timeoutMs) : certs(test::MasterCerts::Make()), master(certs) {
    test::GatewayOptions o;
    o.args = {"-g", master.Address()};
    o.config_patch = {{"timeout", {{"cmd", timeoutMs}, {"long_cmd", timeoutMs}}}, {"log", {{"level", 3}}}};
    if (const char* bin = std::getenv("GATEWAY_BIN"); bin != nullptr && *bin != '\0') o.binary = bin;
    gw = std::make_unique<test::Gateway>(o);
    test::MakeCertificates(gw->CertDir());
    certs.WriteGatewayFiles(gw->CertDir());
    gw->Start();
    test::AllowAll(*gw);
  }
  test::MasterCerts certs;
  test::MasterDouble master;
  std::unique_ptr<test::Gateway> gw;
};

// The most threads and RSS seen while it samples, every 5 ms.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto [threads, rss] = threadsAndRSS(pid_);
        threads_ = std::max(threads_.load(), threads);
        rss_ = std::max(rss_.load(), rss);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Threads() const { return threads_; }
  long RSS() const { return rss_; }

 private:
  const pid_t pid_;
  std::atomic<long> threads_{0};
  std::atomic<long> rss_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void runEnd(int k, int timeoutMs) {
  Linked link(timeoutMs);
  auto& master = link.master;
  auto& gw = *link.gw;
  if (!master.WaitSession()) {
    std::printf("end K=%d: no session\n", k);
    return;
  }
  const Devices silent = connectSilent(gw, k);
  if (static_cast<int>(silent.size()) != k) {
    std::printf("end K=%d: the devices did not connect\n", k);
    return;
  }
  const auto [idleThreads, idleRSS] = threadsAndRSS(gw.Pid());
  fillLines(master, silent);
  const std::size_t taken = countTaken(silent, Clock::now() + 20s);
  std::this_thread::sleep_for(1s);
  const auto [fullThreads, fullRSS] = threadsAndRSS(gw.Pid());
  Sampler sampler(gw.Pid());
  const auto ended = Clock::now();
  master.EndCommandStream();
  std::this_thread::sleep_until(ended + 12s);
  sampler.Stop();
  const auto [endThreads, endRSS] = threadsAndRSS(gw.Pid());
  const auto log = gw.Log();
  std::printf(
      "end K=%-4d (%zu with 4 running, %d waiting) | threads idle %ld, lines full %ld, peak after the end %ld, 12 s "
      "after %ld | RSS MiB idle %.1f, lines full %.1f, peak after the end %.1f, 12 s after %.1f | lines \"the "
      "command is dropped\" %zu, \"waiting commands are dropped\" %zu\n",
      k, taken, 32 * k, idleThreads, fullThreads, sampler.Threads(), endThreads, idleRSS / 1024.0, fullRSS / 1024.0,
      sampler.RSS() / 1024.0, endRSS / 1024.0, count(log, "the command is dropped"),
      count(log, "waiting commands are dropped"));
  std::fflush(stdout);
}

void runBurst(int n, int devices) {
  Linked link(3000);
  auto& master = link.master;
  auto& gw = *link.gw;
  if (!master.WaitSession()) {
    std::printf("burst N=%d: no session\n", n);
    return;
  }
  // The session's own threads are all there once a command is answered.
  (void)master.Call(getLogFor(5000000));
  std::this_thread::sleep_for(500ms);
  const auto [idleThreads, idleRSS] = threadsAndRSS(gw.Pid());
  const auto before = master.ReplyCount();
  Sampler sampler(gw.Pid());
  const auto sentAt = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto cmd = getLogFor(6000000 + static_cast<std::uint32_t>(i % devices));
    cmd.set_requestid(2000000 + static_cast<std::uint32_t>(i));
    master.Send(cmd);
  }
  const auto sent = Clock::now();
  const auto limit = sent + 120s;
  while (master.ReplyCount() < before + static_cast<std::size_t>(n) && Clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  const auto answered = Clock::now();
  std::this_thread::sleep_for(100ms);
  sampler.Stop();
  const auto [endThreads, endRSS] = threadsAndRSS(gw.Pid());
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "burst N=%d over %d devices not connected | answered %zu; sent in %.0f ms, last answer after %.0f ms | threads "
      "before %ld, peak %ld, after %ld | RSS MiB before %.1f, peak %.1f, after %.1f\n",
      n, devices, master.ReplyCount() - before, ms(sent - sentAt), ms(answered - sentAt), idleThreads,
      sampler.Threads(), endThreads, idleRSS / 1024.0, sampler.RSS() / 1024.0, endRSS / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "end" || mode == "burst") {
    const char* gateway = std::getenv("GATEWAY_BIN") ? std::getenv("GATEWAY_BIN") : "this build";
    std::printf("gateway: %s\n", gateway);
    if (mode == "end") runEnd(argc > 2 ? std::atoi(argv[2]) : 250, argc > 3 ? std::atoi(argv[3]) : 30000);
    if (mode == "burst") runBurst(argc > 2 ? std::atoi(argv[2]) : 50000, argc > 3 ? std::atoi(argv[3]) : 1500);
    return 0;
  }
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
