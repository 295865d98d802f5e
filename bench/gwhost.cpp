// The device side of the gateway in a process of its own, for load runs on a
// tree whose RPC services for connections and devices are not there: the
// real device server with admission, the device manager, the link layer and
// the device command handler, exactly as the gateway runs them, with an
// accept filter that admits every device. It has no RPC server, so a
// fan-out timed here leaves out the gRPC hop.
//
//   gwhost CERT_DIR
//                       prints "ports <tcp> <tls>", then reads commands on
//                       standard input and answers each with one line:
//     count             connected devices
//     wait N SECS       waits until N devices are connected; "connected=<n>"
//     fanout N RUNS     RebootMulti on N devices and on one device, median
//                       wall time of RUNS runs after one warm-up
//     events SECS WARMUP  one real-time log channel read in-process (no RPC):
//                       events per second over SECS after WARMUP, dropped
//                       events and this process's CPU per event
//     quit

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/cpu_time.h"
#include "proto/command/event/event.h"
#include "proto/command/maintenance/handler.h"
#include "proto/device/manager.h"
#include "proto/handler/accept/accept.h"
#include "proto/listener/listener.h"
#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace {

using namespace relvane;
using Clock = std::chrono::steady_clock;

std::vector<std::uint32_t> Connected() {
  std::vector<std::uint32_t> ids;
  for (const auto& d : proto::device::GetManager().GetDeviceList()) {
    if (d.IsConnected()) ids.push_back(d.DeviceID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Median milliseconds of RebootMulti on the ids, or a negative value when a
// device failed.
double TimeReboot(const std::vector<std::uint32_t>& ids, int runs, std::vector<double>* all) {
  auto& mgr = proto::device::GetManager();
  auto& cmds = proto::command::maintenance::GetDeviceHandler();
  for (int i = 0; i <= runs; ++i) {
    auto t0 = Clock::now();
    // As the device service does it: the links of the ids, then the command.
    auto [conns, missing] = mgr.GetConns(ids);
    auto errs = cmds.RebootMulti(conns);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!errs.empty() || !missing.empty()) {
      std::fprintf(stderr, "gwhost: %zu failed, %zu missing\n", errs.size(), missing.size());
      return -1;
    }
    if (i > 0) all->push_back(ms);  // the first run warms up
  }
  return Median(*all);
}

// Reads one real-time log channel as a subscriber would, without the RPC
// server: the ceiling of what a stream can deliver.
void CountEvents(double secs, double warmup) {
  auto& events = proto::command::event::GetEventHandler();
  auto id = events.MakeLogChan({}, {}, proto::command::event::kMaxQueueSize);
  auto queue = id ? events.StartRealtimeLog(*id) : std::unexpected(id.error());
  if (!queue) {
    std::printf("events failed: %s\n", queue.error().Text().c_str());
    return;
  }
  const auto t0 = Clock::now();
  const auto from = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<proto::command::event::EventPtr> batch;
  std::uint64_t n = 0, atFrom = 0, droppedFrom = 0, atSecond = 0;
  double cpuFrom = 0, minRate = -1;
  bool counting = false;
  Clock::time_point started{}, second{};
  proto::command::event::RealtimeCounts stagesFrom;
  for (;;) {
    batch.clear();
    (*queue)->PopFor(std::chrono::milliseconds(100), batch, 256);
    n += batch.size();
    // As the event service's stream does: a short pause lets a steady flow
    // gather between batches.
    if (batch.size() < 256) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = Clock::now();
    if (!counting && now >= from) {
      counting = true;
      started = second = now;
      atFrom = atSecond = n;
      droppedFrom = (*queue)->Dropped();
      cpuFrom = bench::CpuSeconds(static_cast<int>(getpid()));
      stagesFrom = proto::command::event::GetRealtimeCounts();
    }
    // The slowest whole second of the window shows whether delivery held.
    if (counting && now - second >= std::chrono::seconds(1)) {
      const double r = static_cast<double>(n - atSecond) / std::chrono::duration<double>(now - second).count();
      if (minRate < 0 || r < minRate) minRate = r;
      second = now;
      atSecond = n;
    }
    if (counting && now >= until) {
      const double s = std::chrono::duration<double>(now - started).count();
      const double cpu = bench::CpuSeconds(static_cast<int>(getpid())) - cpuFrom;
      const auto counted = n - atFrom;
      const auto st = proto::command::event::GetRealtimeCounts();
      auto per = [s](std::uint64_t a, std::uint64_t b) { return static_cast<double>(b - a) / s; };
      std::printf("events events=%llu secs=%.2f rate=%.0f min_sec_rate=%.0f dropped=%llu cpu_us_per_event=%.2f "
                  "cpu_cores=%.2f received_s=%.0f queued_s=%.0f dropped_s=%.0f taken_s=%.0f\n",
                  static_cast<unsigned long long>(counted), s, static_cast<double>(counted) / s,
                  minRate < 0 ? 0.0 : minRate, static_cast<unsigned long long>((*queue)->Dropped() - droppedFrom),
                  counted ? cpu * 1e6 / static_cast<double>(counted) : 0.0, cpu / s,
                  per(stagesFrom.received, st.received), per(stagesFrom.queued, st.queued),
                  per(stagesFrom.dropped, st.dropped), per(stagesFrom.taken, st.taken));
      break;
    }
  }
  (void)events.StopRealtimeLog(*id);
  (void)events.DeleteLogChan(*id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gwhost CERT_DIR\n");
    return 2;
  }
  util::log::SetLogLevel(1);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  proto::settings::GetCertConfig().Dir = argv[1];
  proto::command::event::InstallEventReceiver();
  auto& server = proto::listener::GetDeviceServer();
  if (auto st = server.Start(0, 0, proto::handler::accept::Accept); !st) {
    std::fprintf(stderr, "gwhost: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (auto st = proto::device::GetManager().SetAcceptFilter({.AllowAll = true}); !st) {
    std::fprintf(stderr, "gwhost: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("ports %u %u\n", server.TCPPort(), server.SSLPort());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "count") {
      std::printf("%zu\n", Connected().size());
    } else if (cmd == "wait") {
      std::size_t n = 0;
      int secs = 60;
      in >> n >> secs;
      auto end = Clock::now() + std::chrono::seconds(secs);
      std::size_t have = 0;
      while ((have = Connected().size()) < n && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      std::printf("connected=%zu\n", have);
    } else if (cmd == "fanout") {
      std::size_t n = 0;
      int runs = 7;
      in >> n >> runs;
      auto ids = Connected();
      if (ids.size() < n || n == 0) {
        std::printf("fanout failed: only %zu devices connected\n", ids.size());
      } else {
        ids.resize(n);
        std::vector<double> one, many;
        double single = TimeReboot({ids.front()}, runs, &one);
        double multi = TimeReboot(ids, runs, &many);
        if (single < 0 || multi < 0) {
          std::printf("fanout failed\n");
        } else {
          std::printf("fanout (in-process, no gRPC) RebootMulti devices=1 median_ms=%.2f; devices=%zu median_ms=%.2f; "
                      "ratio=%.2f (goal <= 10)\n",
                      single, n, multi, multi / single);
        }
      }
    } else if (cmd == "events") {
      double secs = 10, warmup = 3;
      in >> secs >> warmup;
      CountEvents(secs, warmup);
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  server.Stop();
  return 0;
}
