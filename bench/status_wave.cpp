#include "bench/status_wave.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/cpu_time.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/user/user.grpc.pb.h"

namespace relvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
using qnex::connect::Status;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A channel of its own connection unless `shared`: gRPC otherwise lets
// channels with the same target and arguments share one.
std::shared_ptr<grpc::Channel> Channel(const WaveOptions& o) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ReadAll(o.ca);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (!o.shared) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(fmt::format("localhost:{}", o.port), grpc::SslCredentials(ssl), args);
}

bool Connected(Status s) { return s == qnex::connect::TCP_CONNECTED || s == qnex::connect::TLS_CONNECTED; }

// CPU seconds of each thread of the process by thread name.
std::map<std::string, double> ThreadCpu(int pid) {
  std::map<std::string, double> out;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = ReadAll(fmt::format("{}/{}/comm", dir, e->d_name));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadAll(fmt::format("{}/{}/stat", dir, e->d_name));
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stoull(field);
    out[name] += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return out;
}

// One status stream, read on a thread of its own.
struct Reader {
  grpc::ClientContext ctx;
  std::unique_ptr<qnex::connect::Connect::Stub> stub;
  std::unique_ptr<grpc::ClientReader<qnex::connect::StatusChange>> reader;
  std::thread thread;
  std::mutex mu;
  std::uint64_t changes = 0;
  std::uint64_t before = 0;  // changes read before the wave
  Clock::time_point last{};
  std::unordered_map<std::uint32_t, Status> latest;  // each device's last status seen
};

// A unary call made over and over; its latencies with their start times.
struct Probe {
  std::thread thread;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, double>> calls;  // start, ms
  std::uint64_t failed = 0;
};

struct Summary {
  double worst = 0, median = 0;
  std::size_t calls = 0;
};

Summary Summarize(Probe& p, Clock::time_point from, Clock::time_point until) {
  std::lock_guard lock(p.mu);
  std::vector<double> ms;
  for (const auto& [at, v] : p.calls)
    if (at >= from && at <= until) ms.push_back(v);
  Summary s;
  s.calls = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.worst = ms.back();
  s.median = ms[ms.size() / 2];
  return s;
}

}  // namespace

int StatusWave(const WaveOptions& o) {
  auto deadline = [](double secs) {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(static_cast<long>(secs * 1000));
  };
  auto control = qnex::connect::Connect::NewStub(Channel(o));

  // The devices the wave starts from.
  auto connectedNow = [&](qnex::connect::Connect::Stub& stub, grpc::Status* st) {
    qnex::connect::GetDeviceListResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline(60));
    *st = stub.GetDeviceList(&ctx, {}, &resp);
    int n = 0;
    for (const auto& d : resp.deviceinfos()) n += Connected(d.status()) ? 1 : 0;
    return n;
  };
  {
    grpc::Status st;
    int n = connectedNow(*control, &st);
    if (!st.ok() || n < o.devices) {
      std::fprintf(stderr, "status-wave: %d of %d devices connected (%s)\n", n, o.devices, st.error_message().c_str());
      return 1;
    }
  }

  // The streams, each registered in the gateway before the wave (the
  // gateway sends a stream's headers once it has subscribed).
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < o.streams; ++i) {
    auto r = std::make_unique<Reader>();
    r->stub = qnex::connect::Connect::NewStub(Channel(o));
    qnex::connect::SubscribeStatusRequest req;
    req.set_queuesize(o.queueSize);
    r->ctx.set_deadline(deadline(o.maxSecs * 3 + 60));
    r->reader = r->stub->SubscribeStatus(&r->ctx, req);
    r->reader->WaitForInitialMetadata();
    r->thread = std::thread([r = r.get()] {
      qnex::connect::StatusChange c;
      while (r->reader->Read(&c)) {
        std::lock_guard lock(r->mu);
        ++r->changes;
        r->last = Clock::now();
        r->latest[c.deviceid()] = c.status();
      }
      (void)r->reader->Finish();
    });
    readers.push_back(std::move(r));
  }

  // The probes: the device list (it reads the device table) and a PIN hash
  // (no lock of the gateway), each on a connection of its own.
  std::atomic<bool> stop{false};
  std::atomic<int> listed{-1};  // connected devices in the latest answer
  std::atomic<std::int64_t> listedAt{0};  // when that call started (steady ns)
  Probe list, pin;
  auto listStub = qnex::connect::Connect::NewStub(Channel(o));
  auto pinStub = qnex::user::User::NewStub(Channel(o));
  auto run = [&](Probe& p, auto&& call) {
    p.thread = std::thread([&, call] {
      while (!stop.load()) {
        auto t0 = Clock::now();
        bool ok = call(t0);
        auto t1 = Clock::now();
        {
          std::lock_guard lock(p.mu);
          p.calls.emplace_back(t0, Ms(t1 - t0));
          if (!ok) ++p.failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.paceMs));
      }
    });
  };
  run(list, [&](Clock::time_point t0) {
    grpc::Status st;
    int n = connectedNow(*listStub, &st);
    if (!st.ok()) return false;
    listed.store(n);
    listedAt.store(t0.time_since_epoch().count());
    return true;
  });
  run(pin, [&](Clock::time_point) {
    qnex::user::GetPINHashRequest req;
    req.set_pin("1234");
    qnex::user::GetPINHashResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline(60));
    return pinStub->GetPINHash(&ctx, req, &resp).ok();
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpuBefore = o.gatewayPid > 0 ? ThreadCpu(o.gatewayPid) : std::map<std::string, double>{};
  const double cpu0 = o.gatewayPid > 0 ? CpuSeconds(o.gatewayPid) : -1;
  for (auto& r : readers) {
    std::lock_guard lock(r->mu);
    r->before = r->changes;
  }
  const auto waveStart = Clock::now();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline(60));
    qnex::connect::DisconnectAllResponse resp;
    auto st = control->DisconnectAll(&ctx, {}, &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "status-wave: DisconnectAll: %s\n", st.error_message().c_str());
      stop = true;
    }
  }
  const auto disconnected = Clock::now();

  // Back: the first device list, asked after DisconnectAll answered, that
  // shows every device connected.
  Clock::time_point back{};
  const auto limit = waveStart + std::chrono::milliseconds(static_cast<long>(o.maxSecs * 1000));
  while (!stop.load() && Clock::now() < limit) {
    const auto at = Clock::time_point(Clock::duration(listedAt.load()));
    if (at > disconnected && listed.load() >= o.devices) {
      back = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Every stream: until it has shown every device connected again and no
  // change has come for two seconds, or the limit.
  auto settled = [&](Reader& r, Clock::time_point now) {
    std::lock_guard lock(r.mu);
    if (now - r.last < std::chrono::seconds(2)) return false;
    int up = 0;
    for (const auto& [id, s] : r.latest) up += Connected(s) ? 1 : 0;
    return up >= o.devices;
  };
  for (;;) {
    auto now = Clock::now();
    bool all = std::all_of(readers.begin(), readers.end(), [&](auto& r) { return settled(*r, now); });
    if (all || now >= limit + std::chrono::seconds(static_cast<long>(o.maxSecs))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto streamsDone = Clock::now();
  const double cpu1 = o.gatewayPid > 0 ? CpuSeconds(o.gatewayPid) : -1;
  const auto cpuAfter = o.gatewayPid > 0 ? ThreadCpu(o.gatewayPid) : std::map<std::string, double>{};
  stop = true;
  list.thread.join();
  pin.thread.join();

  std::uint64_t minChanges = UINT64_MAX, maxChanges = 0;
  double lastChange = 0;
  int notBack = 0;
  for (auto& r : readers) {
    std::lock_guard lock(r->mu);
    minChanges = std::min(minChanges, r->changes - r->before);
    maxChanges = std::max(maxChanges, r->changes - r->before);
    if (r->last > waveStart) lastChange = std::max(lastChange, Secs(r->last - waveStart));
    for (const auto& [id, s] : r->latest) notBack += Connected(s) ? 0 : 1;
  }
  if (readers.empty()) minChanges = 0;

  // Calls that started between DisconnectAll and the end of the wave for
  // the streams (the devices' return when there are none).
  const auto until = readers.empty() ? (back == Clock::time_point{} ? streamsDone : back) : streamsDone;
  auto l = Summarize(list, waveStart, until);
  auto p = Summarize(pin, waveStart, until);
  const bool isBack = back != Clock::time_point{};
  std::printf("statuswave streams=%d devices=%d back_s=%s list_worst_ms=%.1f list_median_ms=%.1f list_calls=%zu "
              "pin_worst_ms=%.1f pin_median_ms=%.1f pin_calls=%zu changes_min=%llu changes_max=%llu "
              "last_change_s=%.1f not_connected_last=%d",
              o.streams, o.devices, isBack ? fmt::format("{:.2f}", Secs(back - waveStart)).c_str() : "never",
              l.worst, l.median, l.calls, p.worst, p.median, p.calls,
              static_cast<unsigned long long>(minChanges), static_cast<unsigned long long>(maxChanges), lastChange,
              notBack);
  if (cpu0 >= 0 && cpu1 >= 0) std::printf(" gateway_cpu_s=%.2f window_s=%.1f", cpu1 - cpu0, Secs(streamsDone - waveStart));
  std::printf(" failed_calls=%llu\n", static_cast<unsigned long long>(list.failed + pin.failed));
  if (!cpuAfter.empty()) {
    std::vector<std::pair<double, std::string>> split;
    for (const auto& [name, secs] : cpuAfter) {
      auto it = cpuBefore.find(name);
      double d = secs - (it == cpuBefore.end() ? 0 : it->second);
      if (d >= 0.005) split.emplace_back(d, name);
    }
    std::sort(split.rbegin(), split.rend());
    std::string text;
    for (const auto& [d, name] : split) text += fmt::format(" {}={:.2f}", name, d);
    std::printf("statuswave cpu_by_thread_s:%s\n", text.c_str());
  }

  for (auto& r : readers) r->ctx.TryCancel();
  for (auto& r : readers) r->thread.join();
  return isBack && notBack == 0 && minChanges == maxChanges ? 0 : 1;
}

}  // namespace relvane::bench
