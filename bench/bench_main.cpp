// Runs the micro-benchmarks with the usual console output and then prints the
// figures that matter as ratios: packet codec cost per packet against the
// bare cipher call, and bulk reply throughput against raw AES-256-CBC.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/log/log.h"

namespace {

struct Figure {
  double ns = 0;   // real time per iteration
  double bps = 0;  // bytes per second, when the benchmark counts bytes
};

double ToNs(benchmark::TimeUnit u) {
  switch (u) {
    case benchmark::kNanosecond: return 1;
    case benchmark::kMicrosecond: return 1e3;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kSecond: return 1e9;
  }
  return 1;
}

// Shows every run on the console and keeps one figure per benchmark: the
// median when repetitions are asked for, else the (last) measured run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      Figure f;
      f.ns = r.GetAdjustedRealTime() * ToNs(r.time_unit);
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) f.bps = it->second.value;
      // The name without the run options (min_time, real_time).
      auto name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (median || !medians_.contains(name)) figures_[name] = f;
      if (median) medians_[name] = true;
    }
  }

  const Figure* Get(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figure> figures_;
  std::map<std::string, bool> medians_;
};

void PrintSummary(const Collector& c) {
  std::puts("");
  std::puts("== Packet codec, per packet (plain TCP link, AES-256-CBC), device maximum 4096 bytes ==");
  std::puts(fmt::format("{:>8} {:>12} {:>12} {:>8} {:>12} {:>12} {:>8} {:>12} {:>12}", "payload", "encode ns",
                        "cipher ns", "ratio", "decode ns", "cipher ns", "ratio", "EVP enc ns", "EVP dec ns")
                .c_str());
  bool any = false;
  for (int n : {64, 1024, 4048, 65536}) {
    auto s = std::to_string(n);
    auto* enc = c.Get("Packet/Encode/" + s);
    auto* dec = c.Get("Packet/Decode/" + s);
    auto* renc = c.Get("Raw/VelorinEncrypt/" + s);
    auto* rdec = c.Get("Raw/VelorinDecrypt/" + s);
    auto* eenc = c.Get("Raw/EVPEncrypt/" + s);
    auto* edec = c.Get("Raw/EVPDecrypt/" + s);
    if (!enc || !dec || !renc || !rdec || !eenc || !edec) continue;
    any = true;
    std::puts(fmt::format("{:>8} {:>12.0f} {:>12.0f} {:>8.2f} {:>12.0f} {:>12.0f} {:>8.2f} {:>12.0f} {:>12.0f}", n,
                          enc->ns, renc->ns, enc->ns / renc->ns, dec->ns, rdec->ns, dec->ns / rdec->ns, eenc->ns,
                          edec->ns)
                  .c_str());
  }
  if (!any) std::puts("  (not run)");
  std::puts("  ratio = packet operation / one call of the link cipher over the same payload bytes");

  std::puts("");
  std::puts("== Bulk reply: 50 MiB in fragments, decrypted and joined through the link's receive path ==");
  auto* raw = c.Get("Raw/EVPDecryptBulk");
  auto* lo = c.Get("Raw/Loopback/65536");
  if (raw) std::puts(fmt::format("  raw EVP AES-256-CBC decrypt, one thread:        {:9.1f} MB/s", raw->bps / 1e6).c_str());
  if (lo) std::puts(fmt::format("  raw loopback TCP, 64 KiB reads, nothing parsed: {:9.1f} MB/s", lo->bps / 1e6).c_str());
  bool bulk = false;
  for (int m : {4096, 65536}) {
    auto* path = c.Get(fmt::format("Bulk/ReceivePath/{}", m));
    auto* join = c.Get(fmt::format("Bulk/ParseJoin/{}", m));
    if (!raw) break;
    if (path) {
      bulk = true;
      std::puts(fmt::format("  fragments <= {:>5} B, socket + reader + loop + join: {:8.1f} MB/s  ratio to raw AES {:.3f}"
                            "{}",
                            m, path->bps / 1e6, path->bps / raw->bps,
                            lo ? fmt::format("  (to loopback {:.2f})", path->bps / lo->bps) : std::string())
                    .c_str());
    }
    if (join) {
      bulk = true;
      std::puts(fmt::format("  fragments <= {:>5} B, from memory: parse + decrypt | hand-off + join: {:8.1f} MB/s  ratio "
                            "to raw AES {:.3f}",
                            m, join->bps / 1e6, join->bps / raw->bps)
                    .c_str());
    }
  }
  if (bulk) std::puts("  goal: bulk reply path >= 0.50 of raw AES-CBC");
  if (!bulk) std::puts("  (not run)");
}

}  // namespace

int main(int argc, char** argv) {
  // As a gateway runs in production: errors only, so the measurements hold
  // the code and not the console.
  relvane::util::log::SetLogLevel(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  PrintSummary(collector);
  return 0;
}
