#include "bench/status_wave.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/channel.h"
#include "bench/cpu_time.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/user/user.grpc.pb.h"

namespace relvane::bench {

namespace {

// steady_clock is the system's monotonic clock: its readings compare across
// the two processes of a run.
using Clock = std::chrono::steady_clock;
using qnex::connect::Status;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
std::int64_t Ns(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point At(std::int64_t ns) { return Clock::time_point(Clock::duration(ns)); }

std::chrono::system_clock::time_point In(double secs) {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(static_cast<long>(secs * 1000));
}

// A channel of its own connection unless `shared`.
std::shared_ptr<grpc::Channel> Channel(const WaveOptions& o) { return GatewayChannel(o.port, o.ca, !o.shared); }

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
    const double secs = StatCpuSeconds(fmt::format("{}/{}/stat", dir, e->d_name));
    if (secs >= 0) out[name] += secs;
  }
  closedir(d);
  return out;
}

// The status streams of a run, each read on a thread of its own.
class Readers {
 public:
  // Opens the streams; each is registered in the gateway when this returns
  // (the gateway sends a stream's headers once it has subscribed).
  Readers(const WaveOptions& o) {
    for (int i = 0; i < o.streams; ++i) {
      auto r = std::make_unique<Reader>();
      r->stub = qnex::connect::Connect::NewStub(Channel(o));
      qnex::connect::SubscribeStatusRequest req;
      req.set_queuesize(o.queueSize);
      r->ctx.set_deadline(In(o.maxSecs * 3 + 60));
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
      readers_.push_back(std::move(r));
    }
  }
  ~Readers() {
    for (auto& r : readers_) r->ctx.TryCancel();
    for (auto& r : readers_) r->thread.join();
  }

  // What the streams got from the wave's start on.
  struct Result {
    std::uint64_t minChanges = 0, maxChanges = 0;
    std::int64_t lastNs = 0;  // the last change of any stream
    int notConnected = 0;     // devices whose last change on a stream is no connection
  };

  void MarkStart() {
    for (auto& r : readers_) {
      std::lock_guard lock(r->mu);
      r->before = r->changes;
    }
  }

  // Waits until every stream has shown `devices` devices connected again and
  // read nothing for two seconds, or until `until`.
  Result Settle(int devices, Clock::time_point until) {
    auto settled = [&](Reader& r, Clock::time_point now) {
      std::lock_guard lock(r.mu);
      if (now - r.last < std::chrono::seconds(2)) return false;
      int up = 0;
      for (const auto& [id, s] : r.latest) up += Connected(s) ? 1 : 0;
      return up >= devices;
    };
    for (;;) {
      auto now = Clock::now();
      if (now >= until ||
          std::all_of(readers_.begin(), readers_.end(), [&](auto& r) { return settled(*r, now); }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Result res;
    res.minChanges = readers_.empty() ? 0 : UINT64_MAX;
    for (auto& r : readers_) {
      std::lock_guard lock(r->mu);
      res.minChanges = std::min(res.minChanges, r->changes - r->before);
      res.maxChanges = std::max(res.maxChanges, r->changes - r->before);
      res.lastNs = std::max(res.lastNs, Ns(r->last));
      for (const auto& [id, s] : r->latest) res.notConnected += Connected(s) ? 0 : 1;
    }
    return res;
  }

 private:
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
  std::vector<std::unique_ptr<Reader>> readers_;
};

// The readers in a process of their own, so that reading the streams never
// slows the probes' client: a line to ask, a line to answer, over pipes.
class ReaderProcess {
 public:
  // Forks before this process has made anything of gRPC.
  explicit ReaderProcess(const WaveOptions& o) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      Serve(o, fdopen(down[0], "r"), fdopen(up[1], "w"));
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
  }
  ~ReaderProcess() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool Ready() { return Line().rfind("ready", 0) == 0; }
  void MarkStart() { Say("start\n"); }
  Readers::Result Settle(int devices, Clock::time_point until) {
    Say(fmt::format("settle {} {}\n", devices, Ns(until)));
    Readers::Result r;
    unsigned long long mn = 0, mx = 0;
    long long last = 0;
    std::sscanf(Line().c_str(), "%llu %llu %lld %d", &mn, &mx, &last, &r.notConnected);
    r.minChanges = mn;
    r.maxChanges = mx;
    r.lastNs = last;
    return r;
  }

 private:
  static void Serve(const WaveOptions& o, FILE* in, FILE* out) {
    Readers readers(o);
    std::fprintf(out, "ready\n");
    std::fflush(out);
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
      int devices = 0;
      long long until = 0;
      if (std::sscanf(line, "settle %d %lld", &devices, &until) == 2) {
        auto r = readers.Settle(devices, At(until));
        std::fprintf(out, "%llu %llu %lld %d\n", static_cast<unsigned long long>(r.minChanges),
                     static_cast<unsigned long long>(r.maxChanges), static_cast<long long>(r.lastNs), r.notConnected);
        std::fflush(out);
      } else if (std::string(line).rfind("start", 0) == 0) {
        readers.MarkStart();
      }
    }
  }
  void Say(const std::string& s) {
    std::fputs(s.c_str(), to_);
    std::fflush(to_);
  }
  std::string Line() {
    char buf[256];
    return from_ && std::fgets(buf, sizeof buf, from_) ? std::string(buf) : std::string();
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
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
  // The readers first: a process of their own is forked before gRPC starts
  // here; with a shared connection they stay in this process.
  std::unique_ptr<ReaderProcess> apart;
  if (o.streams > 0 && !o.shared) {
    apart = std::make_unique<ReaderProcess>(o);
    if (!apart->Ready()) {
      std::fprintf(stderr, "status-wave: the readers did not start\n");
      return 1;
    }
  }
  std::unique_ptr<Readers> here;
  if (o.streams > 0 && o.shared) here = std::make_unique<Readers>(o);

  auto control = qnex::connect::Connect::NewStub(Channel(o));
  auto connectedNow = [&](qnex::connect::Connect::Stub& stub, grpc::Status* st) {
    qnex::connect::GetDeviceListResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(In(60));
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

  // The probes: the device list (it reads the device table) and a PIN hash
  // (no lock of the gateway), each on a connection of its own.
  std::atomic<bool> stop{false};
  std::atomic<int> listed{-1};            // connected devices in the latest answer
  std::atomic<std::int64_t> listedAt{0};  // when that call started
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
    listedAt.store(Ns(t0));
    return true;
  });
  run(pin, [&](Clock::time_point) {
    qnex::user::GetPINHashRequest req;
    req.set_pin("1234");
    qnex::user::GetPINHashResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(In(60));
    return pinStub->GetPINHash(&ctx, req, &resp).ok();
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpuBefore = o.gatewayPid > 0 ? ThreadCpu(o.gatewayPid) : std::map<std::string, double>{};
  const double cpu0 = o.gatewayPid > 0 ? CpuSeconds(o.gatewayPid) : -1;
  if (apart) apart->MarkStart();
  if (here) here->MarkStart();
  const auto waveStart = Clock::now();
  // For a profiler or debugger to look at the gateway during the wave.
  if (const char* mark = std::getenv("STATUS_WAVE_MARK")) std::ofstream(mark) << Ns(waveStart) << "\n";
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(60));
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
    if (At(listedAt.load()) > disconnected && listed.load() >= o.devices) {
      back = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  Readers::Result got;
  const auto streamsLimit = limit + std::chrono::milliseconds(static_cast<long>(o.maxSecs * 1000));
  if (apart) got = apart->Settle(o.devices, streamsLimit);
  if (here) got = here->Settle(o.devices, streamsLimit);
  const auto streamsDone = Clock::now();
  const double cpu1 = o.gatewayPid > 0 ? CpuSeconds(o.gatewayPid) : -1;
  const auto cpuAfter = o.gatewayPid > 0 ? ThreadCpu(o.gatewayPid) : std::map<std::string, double>{};
  stop = true;
  list.thread.join();
  pin.thread.join();

  // Calls that started between DisconnectAll and the end of the wave: every
  // stream settled, or the devices back when there are no streams.
  const bool isBack = back != Clock::time_point{};
  const auto until = o.streams > 0 || !isBack ? streamsDone : back;
  auto l = Summarize(list, waveStart, until);
  auto p = Summarize(pin, waveStart, until);
  const double lastChange = got.lastNs > Ns(waveStart) ? Secs(At(got.lastNs) - waveStart) : 0;
  std::printf("statuswave streams=%d devices=%d back_s=%s list_worst_ms=%.1f list_median_ms=%.1f list_calls=%zu "
              "pin_worst_ms=%.1f pin_median_ms=%.1f pin_calls=%zu changes_min=%llu changes_max=%llu "
              "last_change_s=%.1f not_connected_last=%d",
              o.streams, o.devices, isBack ? fmt::format("{:.2f}", Secs(back - waveStart)).c_str() : "never",
              l.worst, l.median, l.calls, p.worst, p.median, p.calls,
              static_cast<unsigned long long>(got.minChanges), static_cast<unsigned long long>(got.maxChanges),
              lastChange, got.notConnected);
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
  std::fflush(stdout);
  return isBack && got.notConnected == 0 && got.minChanges == got.maxChanges ? 0 : 1;
}

}  // namespace relvane::bench
