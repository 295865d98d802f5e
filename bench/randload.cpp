// randload: random calls over every RPC of a running gateway (see
// bench/randload/load.h), with the gateway's memory, threads, descriptors and
// log sampled over time, during the load and for a while after it.
//
//   randload -p PORT --ca FILE --devices 1001-1008,2001-2008 --secs 600 --after 60
//            --pid GWPID --log GATEWAY_LOG [--callers 24] [--channels 4] [--interval 5]
//
// It refuses to run where any network interface but loopback is seen, unless
// told --host-network: a random request may name any address, and what the
// gateway does with it is for the gateway to decide (bench/randload.sh makes
// the namespace). Samples, one line each:
//   t=  35s load   rss=  61.2 MiB threads= 41 fds=  88 log=  1.3 MiB calls=  4410 probe_worst_ms=   12
// then the summary.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "bench/randload/load.h"

namespace {

namespace rl = relvane::bench::randload;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string and raises no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds a field of the process's status file by the start of its line, so the key carries the
// colon. From "VmRSS:   62668 kB" atoll skips the blanks and stops at the unit, giving 62668. The
// result is -1 when the process is gone or has no such line.
std::int64_t StatusField(int pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Counts the entries of the process's fd directory. The error_code forms keep a process that has
// ended, or a directory that may not be read, from throwing in the middle of a sample; the result
// is then -1 and not a partial count.
std::int64_t Descriptors(int pid) {
  std::error_code ec;
  std::int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// True when this process sees no network interface but loopback: nothing it
// or the gateway beside it sends can reach another host.
bool LoopbackOnly() {
  // This is the process's own namespace, so the answer holds for the gateway only when both run in
  // the same one.
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    // The kernel pads the names with blanks in front, so "    lo" must become "lo" before it is
    // compared.
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    ++interfaces;
  }
  // Exactly one is asked for: if the file could not be read the count stays 0, and the answer is
  // false.
  return interfaces == 1;
}

// Turns "1001-1003,2001" into 1001, 1002, 1003, 2001, in the order given and with duplicates kept.
// Empty parts are skipped, a range that ends below its start adds nothing, and a part that is no
// number makes stoul throw.
std::vector<std::uint32_t> ParseIDs(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    const auto lo = static_cast<std::uint32_t>(std::stoul(part.substr(0, dash)));
    const auto hi = dash == std::string::npos ? lo : static_cast<std::uint32_t>(std::stoul(part.substr(dash + 1)));
    for (auto id = lo; id <= hi; ++id) out.push_back(id);
  }
  return out;
}

// The gateway's log read as it grows: bytes, and the lines by length.
struct LogScan {
  std::string path;
  // Bytes read so far, and the place where the next Update goes on. It starts at 0, so what the
  // log held before the run is counted too, by the first sample.
  std::uint64_t offset = 0;
  std::uint64_t current = 0;  // length of the line not yet ended
  std::uint64_t lines = 0;
  std::uint64_t longest = 0;
  std::uint64_t over64k = 0;
  std::uint64_t over64kBytes = 0;

  // Takes the length of an ended line, its newline included. Exactly 65536 bytes does not yet
  // count as over 64 KiB.
  void Line(std::uint64_t n) {
    ++lines;
    longest = std::max(longest, n);
    if (n > 64 * 1024) {
      ++over64k;
      over64kBytes += n;
    }
  }
  // Reads only what was added since the last call, in blocks of up to 1 MiB, so sampling a large
  // log stays cheap. The file is opened anew each time; if that fails, the counts stay as they
  // were and the next sample tries again.
  void Update() {
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The read that meets the end of the file fails the stream, but gcount still tells how many
      // bytes came; they are counted before the loop ends.
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      offset += got;
      for (std::size_t i = 0; i < got; ++i) {
        if (buf[i] == '\n') {
          Line(current + 1);
          current = 0;
        } else {
          // The length is kept across blocks and across calls, so a line the gateway has half
          // written at one sample is counted once, whole, at a later one.
          ++current;
        }
      }
    }
  }
};

// One reading: t is in seconds since t0, and the three process values are -1 when they could not
// be read or no --pid was given.
struct Sample {
  double t;
  std::int64_t rssKiB, threads, fds;
  std::uint64_t logBytes;
};

}  // namespace

// Returns 2 when the namespace is refused and 1 when the setup fails. Once the load has started
// the result is 0: failed calls and probes show only in the printed numbers.
int main(int argc, char** argv) {
  CLI::App app{"Random calls over every RPC of a running gateway, and its memory over time"};
  int port = 0;
  std::string ca;
  std::string devices;
  double secs = 60;
  double after = 60;
  int pid = 0;
  std::string logPath;
  int callers = 24;
  int channels = 4;
  double interval = 5;
  std::uint64_t seed = 1;
  double cancelShare = 0.2;
  double largeShare = 0.03;
  std::size_t maxRequestMiB = 16;
  std::vector<std::string> skip;
  bool hostNetwork = false;
  app.add_option("-p,--port", port, "Gateway RPC port")->required();
  app.add_option("--ca", ca, "CA certificate of the gateway's RPC server")->required();
  app.add_option("--devices", devices, "Device ids of the run: 1001-1008,2001");
  app.add_option("--secs", secs, "Seconds of load");
  app.add_option("--after", after, "Seconds sampled after the load");
  app.add_option("--pid", pid, "The gateway's process id (for its memory, threads and descriptors)");
  app.add_option("--log", logPath, "The gateway's log file (for its size and line lengths)");
  app.add_option("--callers", callers, "Concurrent callers");
  app.add_option("--channels", channels, "Client channels the callers share");
  app.add_option("--interval", interval, "Seconds between samples");
  app.add_option("--seed", seed, "Seed of the random requests");
  app.add_option("--cancel-share", cancelShare, "Share of unary calls cancelled before their deadline");
  app.add_option("--large-share", largeShare, "Share of calls with a request of megabytes");
  app.add_option("--max-request-mib", maxRequestMiB, "Largest request in MiB");
  app.add_option("--skip", skip, "Full method names left out (/pkg.Service/Method)")->delimiter(',');
  app.add_flag("--host-network", hostNetwork, "Run outside a private network namespace");
  // The macro returns from main by itself on a bad command line and after --help.
  CLI11_PARSE(app, argc, argv);

  if (!hostNetwork && !LoopbackOnly()) {
    std::fprintf(stderr,
                 "randload: this network namespace has interfaces besides loopback; run it through "
                 "bench/randload.sh, which makes one that has none (or give --host-network)\n");
    return 2;
  }

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ReadFile(ca);
  rl::Options o;
  // gRPC lets channels with equal target and arguments share one connection. The differing integer
  // argument keeps these apart, so --channels is also the number of connections.
  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    // Channels of their own, as separate clients would have; gRPC's
    // defaults otherwise (4 MiB replies, 8 KiB of metadata).
    args.SetInt("relvane.randload.channel", i);
    // -1 lifts the limit on what the client sends, so that a large request reaches the gateway
    // instead of failing here.
    args.SetMaxSendMessageSize(-1);
    o.channels.push_back(grpc::CreateCustomChannel(fmt::format("localhost:{}", port), grpc::SslCredentials(ssl), args));
  }
  o.devices = ParseIDs(devices);
  o.callers = callers;
  o.seed = seed;
  o.cancelShare = cancelShare;
  o.largeShare = largeShare;
  // MiB to bytes: 16 << 20 is 16777216.
  o.maxRequestBytes = maxRequestMiB << 20;
  o.skip = skip;

  const auto* allowAll = rl::FindMethod("qnex.connect.Connect", "SetAcceptFilter");
  const auto* list = rl::FindMethod("qnex.connect.Connect", "GetDeviceList");
  if (!allowAll || !list) {
    std::fprintf(stderr, "randload: the connect service is missing\n");
    return 1;
  }
  // Sets filter.allowAll through reflection, by the fields' names. It is called before the load,
  // about once a second during it and once after it.
  auto admitAll = [&] {
    return rl::CallMethod(*o.channels[0], *allowAll,
                          [](google::protobuf::Message& m) {
                            auto* r = m.GetReflection();
                            auto* filter = r->MutableMessage(&m, m.GetDescriptor()->FindFieldByName("filter"));
                            const auto* allow = filter->GetDescriptor()->FindFieldByName("allowAll");
                            filter->GetReflection()->SetBool(filter, allow, true);
                          },
                          std::chrono::seconds(5));
  };
  // The first call must succeed: it also shows that the gateway answers on this port with this
  // certificate before any load is started.
  if (auto st = admitAll(); !st.ok()) {
    std::fprintf(stderr, "randload: SetAcceptFilter: %s\n", st.error_message().c_str());
    return 1;
  }

  rl::Load load(o);
  LogScan log{logPath};
  std::vector<Sample> samples;
  const auto t0 = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::int64_t probeWorst = 0;
  std::uint64_t probeFailed = 0;
  // Takes a reading, keeps it and prints it. The log is read first because its offset goes into
  // the sample. probeWorst is captured by reference, so each line shows the worst probe up to
  // then.
  auto sample = [&](const char* phase, std::uint64_t calls) {
    log.Update();
    Sample s{seconds(), pid ? StatusField(pid, "VmRSS:") : -1, pid ? StatusField(pid, "Threads:") : -1,
             pid ? Descriptors(pid) : -1, log.offset};
    samples.push_back(s);
    std::printf("t=%5.0fs %-5s rss=%7.1f MiB threads=%4lld fds=%5lld log=%8.2f MiB calls=%8llu probe_worst_ms=%5lld\n",
                s.t, phase, static_cast<double>(s.rssKiB) / 1024, static_cast<long long>(s.threads),
                static_cast<long long>(s.fds), static_cast<double>(s.logBytes) / (1 << 20),
                static_cast<unsigned long long>(calls), static_cast<long long>(probeWorst));
    std::fflush(stdout);
  };

  std::printf("methods: %zu of the gateway's services; %d callers on %d channels; %zu devices\n",
              rl::GatewayMethods().size(), callers, channels, o.devices.size());
  sample("start", 0);
  load.Start();
  // Counted from t0, as the samples' times are, so the thirds worked out in the summary match the
  // load's real span.
  const auto loadEnd = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  auto nextSample = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  auto nextAdmit = Clock::now() + std::chrono::seconds(1);
  // Meanwhile a call that needs no device, every 0.5 s on the callers' first
  // channel: how long the load holds up another client's plain call.
  while (Clock::now() < loadEnd) {
    // The loop looks at loadEnd only between rounds, and a probe may take up to its 10 s deadline,
    // so the load can run somewhat past --secs. A failed probe's time counts towards the worst as
    // well.
    const auto p0 = Clock::now();
    auto st = rl::CallMethod(*o.channels[0], *list, {}, std::chrono::seconds(10));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p0).count();
    probeWorst = std::max<std::int64_t>(probeWorst, ms);
    if (!st.ok()) ++probeFailed;
    // The status is not looked at here: under load the call may fail, and the next one follows
    // about a second later.
    if (Clock::now() >= nextAdmit) {
      admitAll();  // random calls change the filter too
      nextAdmit = Clock::now() + std::chrono::seconds(1);
    }
    if (Clock::now() >= nextSample) {
      sample("load", load.Snapshot().calls);
      // Steps from the planned time and not from now, so delays do not add up: with an interval of
      // 5 s, a sample taken 5.4 s into the load is followed by one due at 10 s, not at 10.4 s.
      nextSample += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto stopping = Clock::now();
  // Returns once every caller's running call has ended, which is the time stopSecs measures. The
  // snapshot comes after it, so the totals are final and the later samples can reuse them.
  load.Stop();
  const double stopSecs = std::chrono::duration<double>(Clock::now() - stopping).count();
  const auto totals = load.Snapshot();
  sample("end", totals.calls);
  // Taken after the "end" sample, so that sample's time is not beyond endT and the summary still
  // counts it as part of the load. The RSS must be copied now, before further samples are added.
  const double endT = seconds();
  const std::int64_t endRss = samples.back().rssKiB;
  // The devices the load had disconnected or filtered out come back, as in
  // the start sample.
  admitAll();
  // The last sleep is cut to what is left: with --after 12 and --interval 5 the sleeps are about
  // 5, 5 and 2 s, and the last sample falls at the end of the time.
  while (seconds() < endT + after) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(interval, endT + after - seconds())));
    sample("after", totals.calls);
  }

  // Starts at 0, so the -1 of a failed reading is never taken for the peak.
  std::int64_t peak = 0;
  double peakT = 0;
  for (const auto& s : samples)
    if (s.rssKiB > peak) {
      peak = s.rssKiB;
      peakT = s.t;
    }
  // Level: the peak of the load's last third against that of its first.
  std::int64_t firstThird = 0, lastThird = 0;
  // With --secs 600 the first third takes the samples up to t=200 and the last those from t=400 to
  // the "end" sample; the ones between count for neither. Two similar peaks mean that memory
  // levelled off, a higher last one that it was still growing.
  for (const auto& s : samples) {
    if (s.t > endT) break;
    if (s.t <= secs / 3) firstThird = std::max(firstThird, s.rssKiB);
    if (s.t >= secs * 2 / 3) lastThird = std::max(lastThird, s.rssKiB);
  }
  std::printf("\n== summary ==\n");
  std::printf("calls: %llu (%llu streams) in %.0f s, %.1f MiB of requests; callers stopped in %.1f s\n",
              static_cast<unsigned long long>(totals.calls), static_cast<unsigned long long>(totals.streams), secs,
              static_cast<double>(totals.requestBytes) / (1 << 20), stopSecs);
  std::printf("methods called: %zu of %zu\n", totals.methodsCalled, totals.methods);
  std::printf("codes:");
  // Indexed by the numeric gRPC status code, 0 for OK to 16 for UNAUTHENTICATED, so the order must
  // not change.
  static const char* names[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
                                "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
                                "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
                                "UNAUTHENTICATED"};
  for (std::size_t i = 0; i < totals.byCode.size(); ++i)
    if (totals.byCode[i]) std::printf(" %s=%llu", names[i], static_cast<unsigned long long>(totals.byCode[i]));
  std::printf("\n");
  std::printf("longest status message: %zu bytes (%s)\n", totals.longestMessage, totals.longestMessageMethod.c_str());
  std::printf("latest end after a call's deadline: %lld ms (%s)\n", static_cast<long long>(totals.worstOverrunMs),
              totals.worstOverrunMethod.c_str());
  std::printf("probe (GetDeviceList every 0.5 s on a loaded channel): worst %lld ms, %llu failed\n",
              static_cast<long long>(probeWorst), static_cast<unsigned long long>(probeFailed));
  // samples holds at least the "start" entry, so front and back are valid. Without a pid the
  // values would all be -1, and the lines are left out.
  if (pid) {
    const auto& start = samples.front();
    const auto& last = samples.back();
    std::printf("rss MiB: start %.1f, peak %.1f (t=%.0fs), load's first third %.1f, last third %.1f, "
                "end of load %.1f, %.0f s after %.1f (%+.1f over the start)\n",
                static_cast<double>(start.rssKiB) / 1024, static_cast<double>(peak) / 1024, peakT,
                static_cast<double>(firstThird) / 1024, static_cast<double>(lastThird) / 1024,
                static_cast<double>(endRss) / 1024, after, static_cast<double>(last.rssKiB) / 1024,
                static_cast<double>(last.rssKiB - start.rssKiB) / 1024);
    std::printf("threads: start %lld, after %lld; descriptors: start %lld, after %lld\n",
                static_cast<long long>(start.threads), static_cast<long long>(last.threads),
                static_cast<long long>(start.fds), static_cast<long long>(last.fds));
  }
  // The size covers every byte read, while the line counts leave out a last line that has no
  // newline yet.
  if (!logPath.empty())
    std::printf("log: %.2f MiB in %llu lines, longest %llu bytes, %llu lines over 64 KiB (%.2f MiB)\n",
                static_cast<double>(log.offset) / (1 << 20), static_cast<unsigned long long>(log.lines),
                static_cast<unsigned long long>(log.longest), static_cast<unsigned long long>(log.over64k),
                static_cast<double>(log.over64kBytes) / (1 << 20));
  return 0;
}
