// The gRPC side of the scripted load run (bench/run.sh): talks to a running
// gateway over TLS, trusting only the CA that the run created.
//
//   loadctl certs DIR                      CA and server certificate for localhost
//   loadctl -p PORT --ca FILE allow-all    accept filter that admits every device
//   loadctl -p PORT --ca FILE count        connected devices
//   loadctl -p PORT --ca FILE wait N SECS  waits until N devices are connected
//   loadctl -p PORT --ca FILE fanout N RUNS [reboot|lock|unlock] [--pid GWPID]
//                                          median wall time of the multi call on
//                                          N devices and on one device, and the
//                                          gateway's CPU per device of the multi
//                                          call when its pid is given
//   loadctl -p PORT --ca FILE repeat N SECS [reboot|lock|unlock]
//                                          the multi call on N devices over and
//                                          over for SECS seconds (for profiling)
//   loadctl -p PORT --ca FILE add-async BASE N PORT
//                                          keeps devices BASE.. BASE+N-1 connected,
//                                          each at its devsim --listen address
//   loadctl -p PORT --ca FILE disconnect-all
//   loadctl -p PORT --ca FILE status       device table entries by status
//   loadctl -p PORT --ca FILE subscribe SECS [WARMUP] [--queue N] [--pid GWPID]
//                                          one real-time event stream: events per
//                                          second over SECS after WARMUP, and the
//                                          gateway's CPU per event when its pid is
//                                          given, and the events missing from each
//                                          device's run of event ids in the window
//   loadctl -p PORT --ca FILE poke ID SECS Reboot on one device over and over for
//                                          SECS seconds, failures included (keeps a
//                                          device that misbehaves in its replies busy)
//   loadctl -p PORT --ca FILE status-wave N [--streams S] [--queue Q] [--shared]
//                                          [--pid GWPID] [--secs MAX]
//                                          S status streams reading every change,
//                                          then DisconnectAll of the N connected
//                                          devices: the time until all are back,
//                                          the worst latency of GetDeviceList and
//                                          GetPINHash meanwhile, the changes each
//                                          stream got, the gateway's CPU by thread
//   loadctl -p PORT --ca FILE busy ID OTHER [N] [--deadline-ms MS] [--secs S]
//                                          one write that holds device ID's user
//                                          records (a device that does not answer),
//                                          then N callers of the same write with a
//                                          deadline of MS each, started at once;
//                                          meanwhile, for S seconds, GetDeviceList
//                                          and a write of device OTHER over and
//                                          over: how many were answered, failed,
//                                          and the worst latency; the waiters'
//                                          ends by status
//   loadctl -p PORT --ca FILE unread-streams N [--channels C] [--queue Q] [--secs S]
//                                          [--after A] [--pid GWPID] [--log FILE] [--take]
//                                          N real-time streams over C connections,
//                                          never read (--take: the library takes
//                                          every message, the application none),
//                                          for S seconds; then every
//                                          one cancelled and the connections
//                                          closed: the gateway's RSS meanwhile and
//                                          A seconds after, and when its log shows
//                                          every end
//   loadctl -p PORT --ca FILE uploads K ID [--mib M] [--deadline-s D] [--after A]
//                                          [--pid GWPID]
//                                          K UpgradeFirmware calls of M MiB each to
//                                          device ID at once on one connection:
//                                          the gateway's peak RSS until every one
//                                          has ended, its RSS A seconds after, and
//                                          how they ended
//   loadctl -p PORT --ca FILE upload-memory N [--mib M] [--deadline-s D] [--after A]
//                                          [--pid GWPID]
//                                          one UpgradeFirmwareMulti of M MiB to the
//                                          first N connected devices with a
//                                          deadline of D: the gateway's RSS before
//                                          the call, its peak meanwhile, at the
//                                          call's end and A seconds after, and how
//                                          the call ended
//   loadctl -p PORT --ca FILE upload-time N RUNS [--mib M] [--pid GWPID]
//                                          median wall time of RUNS
//                                          UpgradeFirmwareMulti calls of M MiB to
//                                          the first N connected devices after a
//                                          warm-up, and the gateway's CPU time per
//                                          call over them

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "bench/channel.h"
#include "bench/client_memory.h"
#include "bench/cpu_time.h"
#include "bench/status_wave.h"
#include "tools/devsim/addresses.h"
#include "util/cert/dialogue.h"
#include "util/cert/storage.h"
#include "util/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<grpc::Channel> Channel(int port, const std::string& ca) {
  return relvane::bench::GatewayChannel(port, ca, false);
}

std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + deadline);
  return c;
}

int Fail(const std::string& what, const grpc::Status& st) {
  std::fprintf(stderr, "%s: status %d: %s\n", what.c_str(), static_cast<int>(st.error_code()),
               st.error_message().c_str());
  return 1;
}

// Connected devices, sorted by id.
std::vector<std::uint32_t> Connected(qnex::connect::Connect::Stub& stub, grpc::Status* st) {
  qnex::connect::GetDeviceListRequest req;
  qnex::connect::GetDeviceListResponse resp;
  *st = stub.GetDeviceList(Ctx().get(), req, &resp);
  std::vector<std::uint32_t> ids;
  for (const auto& d : resp.deviceinfos()) {
    if (d.status() == qnex::connect::TCP_CONNECTED || d.status() == qnex::connect::TLS_CONNECTED) {
      ids.push_back(d.deviceid());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The first `want` connected devices; an exit status when there are fewer.
std::optional<int> FirstConnected(qnex::connect::Connect::Stub& stub, int want, std::vector<std::uint32_t>* ids) {
  grpc::Status st;
  *ids = Connected(stub, &st);
  if (!st.ok()) return Fail("GetDeviceList", st);
  if (ids->size() < static_cast<std::size_t>(want)) {
    std::fprintf(stderr, "only %zu devices connected, %d wanted\n", ids->size(), want);
    return 1;
  }
  ids->resize(static_cast<std::size_t>(want));
  return std::nullopt;
}

struct CallResult {
  double ms = 0;
  grpc::Status status;
};

CallResult Multi(qnex::device::Device::Stub& stub, const std::string& call, const std::vector<std::uint32_t>& ids) {
  CallResult r;
  auto ctx = Ctx();
  auto t0 = Clock::now();
  if (call == "lock") {
    qnex::device::LockMultiRequest req;
    qnex::device::LockMultiResponse resp;
    for (auto id : ids) req.add_deviceids(id);
    r.status = stub.LockMulti(ctx.get(), req, &resp);
  } else if (call == "unlock") {
    qnex::device::UnlockMultiRequest req;
    qnex::device::UnlockMultiResponse resp;
    for (auto id : ids) req.add_deviceids(id);
    r.status = stub.UnlockMulti(ctx.get(), req, &resp);
  } else {
    qnex::device::RebootMultiRequest req;
    qnex::device::RebootMultiResponse resp;
    for (auto id : ids) req.add_deviceids(id);
    r.status = stub.RebootMulti(ctx.get(), req, &resp);
  }
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the call `runs` times after one warm-up; the median, or a negative
// value when a call failed.
double Timed(qnex::device::Device::Stub& stub, const std::string& call, const std::vector<std::uint32_t>& ids,
             int runs, std::vector<double>* all) {
  auto warm = Multi(stub, call, ids);
  if (!warm.status.ok()) {
    Fail(fmt::format("{} on {} devices (warm-up)", call, ids.size()), warm.status);
    return -1;
  }
  for (int i = 0; i < runs; ++i) {
    auto r = Multi(stub, call, ids);
    if (!r.status.ok()) {
      Fail(fmt::format("{} on {} devices", call, ids.size()), r.status);
      return -1;
    }
    all->push_back(r.ms);
  }
  return Median(*all);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives a running gateway for the load run"};
  int port = 0;
  std::string ca;
  app.add_option("-p,--port", port, "RPC port of the gateway");
  app.add_option("--ca", ca, "CA certificate that signed the gateway's server certificate");
  app.require_subcommand(1);

  std::string certDir;
  auto* certs = app.add_subcommand("certs", "Create a CA and a server certificate for localhost");
  certs->add_option("dir", certDir)->required();
  auto* allow = app.add_subcommand("allow-all", "Set an accept filter that admits every device");
  auto* count = app.add_subcommand("count", "Print the number of connected devices");
  int want = 0, secs = 60, runs = 7;
  std::string call = "reboot";
  auto* wait = app.add_subcommand("wait", "Wait until N devices are connected");
  wait->add_option("n", want)->required();
  wait->add_option("secs", secs);
  auto* fanout = app.add_subcommand("fanout", "Time a multi-device call on N devices and on one");
  fanout->add_option("n", want)->required();
  fanout->add_option("runs", runs);
  fanout->add_option("call", call)->check(CLI::IsMember({"reboot", "lock", "unlock"}));
  int fanoutPid = 0;
  fanout->add_option("--pid", fanoutPid, "The gateway's process id, for its CPU per device");
  auto* repeat = app.add_subcommand("repeat", "Run a multi-device call on N devices over and over");
  double repeatSecs = 10;
  repeat->add_option("n", want)->required();
  repeat->add_option("secs", repeatSecs);
  repeat->add_option("call", call)->check(CLI::IsMember({"reboot", "lock", "unlock"}));
  std::uint32_t baseID = 0, asyncCount = 0;
  int devicePort = 0;
  auto* addAsync = app.add_subcommand("add-async", "Keep N devices that wait for the gateway connected");
  addAsync->add_option("base", baseID)->required();
  addAsync->add_option("n", asyncCount)->required();
  addAsync->add_option("port", devicePort)->required();
  auto* disconnectAll = app.add_subcommand("disconnect-all", "Disconnect every device");
  auto* status = app.add_subcommand("status", "Print the device table entries by status");
  double subSecs = 10, subWarmup = 3;
  int subQueue = 65536, gwPid = 0;
  auto* subscribe = app.add_subcommand("subscribe", "Count the events of one real-time stream");
  subscribe->add_option("secs", subSecs);
  subscribe->add_option("warmup", subWarmup);
  subscribe->add_option("--queue", subQueue, "Queue size of the subscription");
  subscribe->add_option("--pid", gwPid, "The gateway's process id, for its CPU per event");
  auto* poke = app.add_subcommand("poke", "Reboot one device over and over, failures included");
  std::uint32_t pokeID = 0;
  double pokeSecs = 10;
  poke->add_option("id", pokeID)->required();
  poke->add_option("secs", pokeSecs);
  relvane::bench::WaveOptions wave;
  auto* statusWave = app.add_subcommand("status-wave", "DisconnectAll with status streams reading every change");
  statusWave->add_option("n", wave.devices, "Connected devices before and after the wave")->required();
  statusWave->add_option("--streams", wave.streams, "Status streams that read every change");
  statusWave->add_option("--queue", wave.queueSize, "Queue size of each stream");
  statusWave->add_flag("--shared", wave.shared, "Streams and calls share one connection");
  statusWave->add_option("--pid", wave.gatewayPid, "The gateway's process id, for its CPU by thread");
  statusWave->add_option("--secs", wave.maxSecs, "Longest wait for the devices to come back");
  std::uint32_t busyID = 0, otherID = 0;
  int busyWaiters = 600, busyDeadlineMs = 1000;
  double busySecs = 3;
  auto* busy = app.add_subcommand("busy", "Callers waiting on one busy device while others are served");
  busy->add_option("id", busyID, "The device that does not answer")->required();
  busy->add_option("other", otherID, "A device that answers")->required();
  busy->add_option("n", busyWaiters, "Callers that wait on the busy device");
  busy->add_option("--deadline-ms", busyDeadlineMs, "Deadline of each waiting caller");
  busy->add_option("--secs", busySecs, "How long the other calls are made");
  relvane::bench::UnreadOptions unread;
  auto* unreadStreams = app.add_subcommand("unread-streams", "Real-time streams never read, then cancelled");
  unreadStreams->add_option("n", unread.streams, "Streams")->required();
  unreadStreams->add_option("--channels", unread.channels, "Connections the streams are spread over");
  unreadStreams->add_option("--queue", unread.queueSize, "Queue size of each stream");
  unreadStreams->add_option("--secs", unread.secs, "How long the streams stay open");
  unreadStreams->add_option("--after", unread.afterSecs, "How long the gateway is watched after the cancels");
  unreadStreams->add_option("--pid", unread.gatewayPid, "The gateway's process id, for its RSS");
  unreadStreams->add_option("--log", unread.log, "The gateway's log (level 3 or more), for the ends it sees");
  unreadStreams->add_flag("--take", unread.take, "The library takes every message; the application reads none");
  relvane::bench::ShareOptions share;
  auto* streamShare =
      app.add_subcommand("stream-share", "One client's streams beside another client that holds many connections");
  streamShare->add_option("--victim", share.victimStreams, "The first client's streams, on one connection");
  streamShare->add_option("--hog", share.hogStreams, "The other client's streams");
  streamShare->add_option("--hog-connections", share.hogConnections, "Connections they are spread over");
  streamShare->add_option("--more", share.moreConnections, "Further connections it then opens, as full as the others");
  relvane::bench::UploadOptions upload;
  double uploadMiB = 32;
  auto* uploads = app.add_subcommand("uploads", "Concurrent UpgradeFirmware calls to one device");
  uploads->add_option("k", upload.calls, "Calls at once")->required();
  uploads->add_option("id", upload.device, "The device they name")->required();
  uploads->add_option("--mib", uploadMiB, "Image size of each call in MiB");
  uploads->add_option("--deadline-s", upload.deadlineSecs, "Deadline of each call");
  uploads->add_option("--after", upload.afterSecs, "How long the gateway is watched after the last call");
  uploads->add_option("--pid", upload.gatewayPid, "The gateway's process id, for its RSS");
  relvane::bench::MultiUploadOptions multiUpload;
  double multiMiB = 8;
  int multiDevices = 0, multiRuns = 7;
  auto* uploadMemory =
      app.add_subcommand("upload-memory", "One UpgradeFirmwareMulti to N devices: the gateway's RSS around it");
  uploadMemory->add_option("n", multiDevices, "Devices the call names (the first connected ones)")->required();
  uploadMemory->add_option("--mib", multiMiB, "Image size in MiB");
  uploadMemory->add_option("--deadline-s", multiUpload.deadlineSecs, "Deadline of the call");
  uploadMemory->add_option("--after", multiUpload.afterSecs, "When the last RSS is taken after the call's end");
  uploadMemory->add_option("--pid", multiUpload.gatewayPid, "The gateway's process id, for its RSS");
  auto* uploadTime =
      app.add_subcommand("upload-time", "Time UpgradeFirmwareMulti to N devices that read: wall and gateway CPU");
  uploadTime->add_option("n", multiDevices, "Devices the call names (the first connected ones)")->required();
  uploadTime->add_option("runs", multiRuns, "Timed calls after one warm-up");
  uploadTime->add_option("--mib", multiMiB, "Image size in MiB");
  uploadTime->add_option("--pid", multiUpload.gatewayPid, "The gateway's process id, for its CPU per call");
  std::uint32_t waitBase = 1;
  int waitCalls = 200, waitPid = 0;
  bool waitMulti = false;
  auto* waitingWrites =
      app.add_subcommand("waiting-writes", "Concurrent time writes, one slow device each: the gateway's CPU");
  waitingWrites->add_option("n", waitCalls, "Calls at once, one device each (ids base .. base+n-1)")->required();
  waitingWrites->add_option("base", waitBase, "The first device's id");
  waitingWrites->add_flag("--multi", waitMulti, "Time.SetConfigMulti of one device instead of Time.SetConfig");
  waitingWrites->add_option("--pid", waitPid, "The gateway's process id, for its CPU");
  CLI11_PARSE(app, argc, argv);
  relvane::util::log::SetLogLevel(1);

  if (certs->parsed()) {
    auto config = relvane::util::cert::CertConfig::Defaults();
    config.Dir = certDir;
    std::filesystem::create_directories(certDir);
    auto st = relvane::util::cert::CreateLocalCertificates(config);
    if (!st) {
      std::fprintf(stderr, "cannot create certificates: %s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }

  if (statusWave->parsed()) {
    wave.port = port;
    wave.ca = ca;
    return relvane::bench::StatusWave(wave);
  }

  if (unreadStreams->parsed()) {
    unread.port = port;
    unread.ca = ca;
    return relvane::bench::UnreadStreams(unread);
  }
  if (streamShare->parsed()) {
    share.port = port;
    share.ca = ca;
    return relvane::bench::StreamShare(share);
  }
  if (uploads->parsed()) {
    upload.port = port;
    upload.ca = ca;
    upload.bytes = static_cast<std::size_t>(uploadMiB * (1 << 20));
    return relvane::bench::Uploads(upload);
  }

  auto ch = Channel(port, ca);
  auto conn = qnex::connect::Connect::NewStub(ch);
  auto dev = qnex::device::Device::NewStub(ch);

  if (allow->parsed()) {
    qnex::connect::SetAcceptFilterRequest req;
    req.mutable_filter()->set_allowall(true);
    qnex::connect::SetAcceptFilterResponse resp;
    auto st = conn->SetAcceptFilter(Ctx().get(), req, &resp);
    if (!st.ok()) return Fail("SetAcceptFilter", st);
    return 0;
  }
  if (addAsync->parsed()) {
    qnex::connect::AddAsyncConnectionRequest req;
    for (std::uint32_t i = 0; i < asyncCount; ++i) {
      auto* info = req.add_connectinfos();
      info->set_deviceid(baseID + i);
      info->set_ipaddr(relvane::tools::devsim::LoadListenAddress(i));
      info->set_port(devicePort);
    }
    qnex::connect::AddAsyncConnectionResponse resp;
    auto st = conn->AddAsyncConnection(Ctx().get(), req, &resp);
    if (!st.ok()) return Fail("AddAsyncConnection", st);
    return 0;
  }
  if (disconnectAll->parsed()) {
    qnex::connect::DisconnectAllRequest req;
    qnex::connect::DisconnectAllResponse resp;
    auto st = conn->DisconnectAll(Ctx().get(), req, &resp);
    if (!st.ok()) return Fail("DisconnectAll", st);
    return 0;
  }
  if (status->parsed()) {
    qnex::connect::GetDeviceListRequest req;
    qnex::connect::GetDeviceListResponse resp;
    auto st = conn->GetDeviceList(Ctx().get(), req, &resp);
    if (!st.ok()) return Fail("GetDeviceList", st);
    std::size_t connected = 0, disconnected = 0, cannot = 0, automatic = 0;
    for (const auto& d : resp.deviceinfos()) {
      if (d.autoreconnect()) ++automatic;
      switch (d.status()) {
        case qnex::connect::TCP_CONNECTED:
        case qnex::connect::TLS_CONNECTED: ++connected; break;
        case qnex::connect::DISCONNECTED: ++disconnected; break;
        default: ++cannot; break;
      }
    }
    std::printf("entries=%d connected=%zu disconnected=%zu cannot_connect=%zu automatic=%zu\n",
                resp.deviceinfos_size(), connected, disconnected, cannot, automatic);
    return 0;
  }
  if (subscribe->parsed()) {
    auto events = qnex::event::Event::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(static_cast<int>(subWarmup + subSecs) + 30));
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(subQueue);
    auto reader = events->SubscribeRealtimeLog(&ctx, req);
    reader->WaitForInitialMetadata();
    const auto t0 = Clock::now();
    const auto from = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(subWarmup));
    const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(subSecs));
    std::uint64_t n = 0, atFrom = 0, atSecond = 0;
    double cpuFrom = -1, cpuUntil = -1, minRate = -1;
    Clock::time_point started{}, ended{}, second{};
    bool counting = false;
    // Each device numbers its events one by one: a hole in a device's run
    // of ids within the window is an event this stream lost.
    std::unordered_map<std::uint32_t, std::uint32_t> lastID;
    std::uint64_t missing = 0;
    qnex::event::EventLog e;
    while (reader->Read(&e)) {
      ++n;
      auto now = Clock::now();
      if (counting) {
        auto [it, fresh] = lastID.try_emplace(e.deviceid(), e.id());
        if (!fresh) {
          if (e.id() > it->second + 1) missing += e.id() - it->second - 1;
          it->second = std::max(it->second, e.id());
        }
      }
      if (!counting && now >= from) {
        counting = true;
        started = second = now;
        atFrom = atSecond = n;
        if (gwPid > 0) cpuFrom = relvane::bench::CpuSeconds(gwPid);
      }
      // The slowest whole second of the window shows whether delivery held.
      if (counting && now - second >= std::chrono::seconds(1)) {
        const double r = static_cast<double>(n - atSecond) / std::chrono::duration<double>(now - second).count();
        if (minRate < 0 || r < minRate) minRate = r;
        second = now;
        atSecond = n;
      }
      if (counting && now >= until) {
        ended = now;
        if (gwPid > 0) cpuUntil = relvane::bench::CpuSeconds(gwPid);
        break;
      }
    }
    ctx.TryCancel();
    while (reader->Read(&e)) {
    }
    (void)reader->Finish();
    if (!counting || ended == Clock::time_point{}) {
      std::printf("subscribe failed: %llu events in all, not enough for the window\n",
                  static_cast<unsigned long long>(n));
      return 1;
    }
    const double secsCounted = std::chrono::duration<double>(ended - started).count();
    const auto counted = n - atFrom;
    std::printf("subscribe events=%llu secs=%.2f rate=%.0f min_sec_rate=%.0f missing=%llu",
                static_cast<unsigned long long>(counted), secsCounted, static_cast<double>(counted) / secsCounted,
                minRate < 0 ? 0.0 : minRate, static_cast<unsigned long long>(missing));
    if (cpuFrom >= 0 && cpuUntil >= 0 && counted > 0) {
      std::printf(" cpu_us_per_event=%.2f cpu_cores=%.2f", (cpuUntil - cpuFrom) * 1e6 / static_cast<double>(counted),
                  (cpuUntil - cpuFrom) / secsCounted);
    }
    std::printf("\n");
    return 0;
  }
  if (count->parsed()) {
    grpc::Status st;
    auto ids = Connected(*conn, &st);
    if (!st.ok()) return Fail("GetDeviceList", st);
    std::printf("%zu\n", ids.size());
    return 0;
  }
  if (wait->parsed()) {
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(secs);
    std::size_t have = 0;
    for (;;) {
      grpc::Status st;
      auto ids = Connected(*conn, &st);
      if (!st.ok()) return Fail("GetDeviceList", st);
      have = ids.size();
      if (have >= static_cast<std::size_t>(want) || Clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("connected=%zu seconds=%.1f\n", have, s);
    return have >= static_cast<std::size_t>(want) ? 0 : 1;
  }
  if (repeat->parsed()) {
    std::vector<std::uint32_t> ids;
    if (auto rc = FirstConnected(*conn, want, &ids)) return *rc;
    std::vector<double> all;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(repeatSecs));
    while (Clock::now() < end) {
      auto r = Multi(*dev, call, ids);
      if (!r.status.ok()) return Fail(fmt::format("{} on {} devices", call, ids.size()), r.status);
      all.push_back(r.ms);
    }
    std::printf("repeat devices=%d calls=%zu median_ms=%.2f\n", want, all.size(), Median(all));
    return 0;
  }
  if (poke->parsed()) {
    std::size_t calls = 0, failed = 0;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pokeSecs));
    while (Clock::now() < end) {
      qnex::device::RebootRequest req;
      req.set_deviceid(pokeID);
      qnex::device::RebootResponse resp;
      auto ctx = Ctx(std::chrono::seconds(10));
      if (!dev->Reboot(ctx.get(), req, &resp).ok()) {
        ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not connected at the moment
      }
      ++calls;
    }
    std::printf("poke device=%u calls=%zu failed=%zu\n", pokeID, calls, failed);
    return 0;
  }
  if (busy->parsed()) {
    auto users = qnex::user::User::NewStub(ch);
    struct Waiter {
      grpc::ClientContext ctx;
      qnex::user::DeleteAllRequest req;
      qnex::user::DeleteAllResponse resp;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> ends;
    int ended = 0;
    std::vector<std::unique_ptr<Waiter>> waiters;
    auto start = [&](std::chrono::milliseconds deadline) {
      auto w = std::make_unique<Waiter>();
      w->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      w->req.set_deviceid(busyID);
      users->async()->DeleteAll(&w->ctx, &w->req, &w->resp, [&](grpc::Status st) {
        std::lock_guard l(mu);
        ++ends[static_cast<int>(st.error_code())];
        ++ended;
        cv.notify_all();
      });
      waiters.push_back(std::move(w));
    };
    // The holder: waits for the device up to the command time-out.
    start(std::chrono::milliseconds(120000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < busyWaiters; ++i) start(std::chrono::milliseconds(busyDeadlineMs));
    std::size_t answered = 0, failed = 0;
    double worstMs = 0;
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(busySecs));
    while (Clock::now() < end) {
      for (int which = 0; which < 2; ++which) {
        const auto t0 = Clock::now();
        grpc::Status st;
        auto ctx = Ctx(std::chrono::seconds(30));
        if (which == 0) {
          qnex::connect::GetDeviceListRequest req;
          qnex::connect::GetDeviceListResponse resp;
          st = conn->GetDeviceList(ctx.get(), req, &resp);
        } else {
          qnex::user::DeleteAllRequest req;
          req.set_deviceid(otherID);
          qnex::user::DeleteAllResponse resp;
          st = users->DeleteAll(ctx.get(), req, &resp);
        }
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        (st.ok() ? answered : failed) += 1;
        if (!st.ok()) Fail(which == 0 ? "GetDeviceList" : "DeleteAll of the other device", st);
      }
    }
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(150), [&] { return ended == busyWaiters + 1; });
    std::string byStatus;
    for (auto [code, n] : ends) byStatus += fmt::format("{}{}:{}", byStatus.empty() ? "" : " ", code, n);
    std::printf("busy waiters=%d deadline_ms=%d other_calls answered=%zu failed=%zu worst_ms=%.1f ends=[%s]\n",
                busyWaiters, busyDeadlineMs, answered, failed, worstMs, byStatus.c_str());
    return failed == 0 ? 0 : 1;
  }
  if (waitingWrites->parsed()) {
    // Every call waits for its device's answers (a read, then a write) the
    // whole time; what the gateway spends meanwhile is the cost of waiting.
    auto time = qnex::time::Time::NewStub(ch);
    struct Call {
      grpc::ClientContext ctx;
      qnex::time::SetConfigRequest one;
      qnex::time::SetConfigResponse oneResp;
      qnex::time::SetConfigMultiRequest multi;
      qnex::time::SetConfigMultiResponse multiResp;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> ends;
    int ended = 0;
    std::vector<std::unique_ptr<Call>> calls;
    const double cpuFrom = waitPid > 0 ? relvane::bench::CpuSeconds(waitPid) : -1;
    const auto t0 = Clock::now();
    for (int i = 0; i < waitCalls; ++i) {
      auto c = std::make_unique<Call>();
      c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      const auto done = [&](grpc::Status st) {
        std::lock_guard l(mu);
        ++ends[static_cast<int>(st.error_code())];
        ++ended;
        cv.notify_all();
      };
      const std::uint32_t id = waitBase + static_cast<std::uint32_t>(i);
      if (waitMulti) {
        c->multi.add_deviceids(id);
        c->multi.mutable_config()->set_timezone(3600);
        time->async()->SetConfigMulti(&c->ctx, &c->multi, &c->multiResp, done);
      } else {
        c->one.set_deviceid(id);
        c->one.mutable_config()->set_timezone(3600);
        time->async()->SetConfig(&c->ctx, &c->one, &c->oneResp, done);
      }
      calls.push_back(std::move(c));
    }
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(150), [&] { return ended == waitCalls; });
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpuUntil = waitPid > 0 ? relvane::bench::CpuSeconds(waitPid) : -1;
    std::string byStatus;
    for (auto [code, n] : ends) byStatus += fmt::format("{}{}:{}", byStatus.empty() ? "" : " ", code, n);
    std::printf("waiting-writes call=%s calls=%d secs=%.2f gateway_cpu_s=%.2f ends=[%s]\n",
                waitMulti ? "SetConfigMulti" : "SetConfig", waitCalls, secs,
                cpuFrom >= 0 && cpuUntil >= 0 ? cpuUntil - cpuFrom : -1.0, byStatus.c_str());
    std::lock_guard l(mu);
    return ended == waitCalls ? 0 : 1;
  }
  if (uploadMemory->parsed()) {
    if (auto rc = FirstConnected(*conn, multiDevices, &multiUpload.devices)) return *rc;
    multiUpload.port = port;
    multiUpload.ca = ca;
    multiUpload.bytes = static_cast<std::size_t>(multiMiB * (1 << 20));
    return relvane::bench::MultiUploadMemory(multiUpload);
  }
  if (uploadTime->parsed()) {
    std::vector<std::uint32_t> ids;
    if (auto rc = FirstConnected(*conn, multiDevices, &ids)) return *rc;
    qnex::device::UpgradeFirmwareMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    req.mutable_firmwaredata()->assign(static_cast<std::size_t>(multiMiB * (1 << 20)), 'f');
    const int pid = multiUpload.gatewayPid;
    auto once = [&](CallResult* r) {
      qnex::device::UpgradeFirmwareMultiResponse resp;
      auto ctx = Ctx();
      const auto t0 = Clock::now();
      r->status = dev->UpgradeFirmwareMulti(ctx.get(), req, &resp);
      r->ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r->status.ok()) Fail(fmt::format("UpgradeFirmwareMulti on {} devices", ids.size()), r->status);
      return r->status.ok();
    };
    CallResult r;
    if (!once(&r)) return 1;  // the warm-up
    std::vector<double> all;
    const double cpuFrom = pid > 0 ? relvane::bench::CpuSeconds(pid) : -1;
    for (int i = 0; i < multiRuns; ++i) {
      if (!once(&r)) return 1;
      all.push_back(r.ms);
    }
    const double cpuUntil = pid > 0 ? relvane::bench::CpuSeconds(pid) : -1;
    std::string list;
    for (double x : all) list += fmt::format("{}{:.0f}", list.empty() ? "" : " ", x);
    std::printf("upload-time devices=%zu mib=%.1f runs=%d median_ms=%.1f all=[%s]", ids.size(), multiMiB, multiRuns,
                Median(all), list.c_str());
    if (cpuFrom >= 0 && cpuUntil >= 0 && multiRuns > 0) {
      std::printf(" gateway_cpu_ms_per_call=%.1f", (cpuUntil - cpuFrom) * 1e3 / multiRuns);
    }
    std::printf("\n");
    return 0;
  }
  if (fanout->parsed()) {
    std::vector<std::uint32_t> ids;
    if (auto rc = FirstConnected(*conn, want, &ids)) return *rc;
    std::vector<double> one, many;
    double single = Timed(*dev, call, {ids.front()}, runs, &one);
    double cpuFrom = fanoutPid > 0 ? relvane::bench::CpuSeconds(fanoutPid) : -1;
    double multi = Timed(*dev, call, ids, runs, &many);
    double cpuUntil = fanoutPid > 0 ? relvane::bench::CpuSeconds(fanoutPid) : -1;
    if (single < 0 || multi < 0) return 1;
    auto list = [](const std::vector<double>& v) {
      std::string s;
      for (double x : v) s += fmt::format("{}{:.1f}", s.empty() ? "" : " ", x);
      return s;
    };
    std::string name = call == "lock" ? "LockMulti" : call == "unlock" ? "UnlockMulti" : "RebootMulti";
    std::printf("fanout call=%s devices=1 runs=%d median_ms=%.2f all=[%s]\n", name.c_str(), runs, single,
                list(one).c_str());
    std::printf("fanout call=%s devices=%d runs=%d median_ms=%.2f all=[%s]\n", name.c_str(), want, runs, multi,
                list(many).c_str());
    std::printf("fanout ratio=%.2f (goal <= 10)\n", multi / single);
    if (cpuFrom >= 0 && cpuUntil >= 0) {
      // The warm-up call included: CPU time is counted over all of them.
      std::printf("fanout gateway_cpu_us_per_device=%.2f\n",
                  (cpuUntil - cpuFrom) * 1e6 / (static_cast<double>(runs + 1) * static_cast<double>(ids.size())));
    }
    return 0;
  }
  return 0;
}
