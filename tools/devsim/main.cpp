// devsim: runs many simulated devices against a gateway for load runs.
//
//   devsim --port 51212 --count 10000 --base-id 100000 --threads 4
//   devsim --tls --port 51213 --count 1000 --latency-ms 5 --event-rate 500
//   devsim --udp 0.0.0.0:51210 --count 3 --no-connect     (inside a namespace)
//   devsim --listen 52000 --count 5000 --base-id 200000    (the gateway dials them)
//   devsim --port 51212 --count 5000 --drop-interval 5 --drop-percent 10
//   devsim --port 51212 --count 1 --misbehave flood-keepalive,never-read --reconnect-ms 200
//
// It prints one status line per interval and runs until interrupted or for
// --duration seconds.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/devsim/addresses.h"
#include "tools/devsim/device.h"
#include "tools/devsim/pacing.h"
#include "tools/devsim/records.h"
#include "tools/devsim/udp.h"
#include "util/log/log.h"

namespace devsim = relvane::tools::devsim;
using Clock = std::chrono::steady_clock;

namespace {

// Signal handlers only flip these two flags. The main loop polls them, so a signal takes effect at
// the next tick, about 20 ms later.
std::atomic<bool> gStop{false};
std::atomic<bool> gDropPaused{false};

void OnSignal(int) { gStop = true; }
void OnToggleDrops(int) { gDropPaused = !gDropPaused; }

// Lifts the soft open-file limit to the hard one: every device is a socket.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    // An unprivileged process may raise its soft limit up to the hard one but not beyond. A
    // failure is reported and the run goes on with the old limit.
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::perror("devsim: cannot raise the open-file limit");
  }
}

// The CPUs this process may run on (taskset), at most 64.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the affinity mask cannot be read, two threads are assumed.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 2;
  // The clamp matches the range --threads accepts: a mask of 96 CPUs gives 64 threads.
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 64));
}

// Connect bookkeeping for one device. Only connecting is atomic, because the completion callback
// clears it, possibly on another thread; the other two fields belong to the main loop alone.
struct Slot {
  std::atomic<bool> connecting{false};
  Clock::time_point nextTry{};
  // With --reconnect-ms 0 this is what stops a second attempt.
  bool tried = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated devices that connect to a gateway"};
  std::string host = "127.0.0.1";
  std::uint16_t port = 51212;
  bool tls = false;
  std::string caFile;
  std::uint32_t count = 1;
  std::uint32_t baseID = 1;
  std::uint32_t type = 2;
  unsigned threads = 0;
  int latencyMs = 0;
  double eventRate = 0;
  double connectRate = 2000;
  std::uint32_t maxPacket = 0;
  std::uint32_t replyMaxPacket = 0;
  double statusInterval = 5;
  int reconnectMs = 1000;
  double duration = 0;
  std::string localAddress;
  int keepAliveMs = 0;
  std::string udpBind;
  bool noConnect = false;
  bool quiet = false;
  std::uint16_t listenPort = 0;
  double dropInterval = 0;
  double dropPercent = 0;
  bool dropPaused = false;
  std::vector<std::string> misbehave;
  int recvBuffer = 0;

  app.add_option("--host", host, "Gateway address");
  app.add_option("--port", port, "Gateway device port (plain or TLS)");
  app.add_flag("--tls", tls, "Connect with TLS");
  app.add_option("--ca", caFile, "Verify the gateway's certificate against this CA file (default: accept any)");
  // The lower bound of 1 matters further down: count - 1 and the modulo by the number of devices
  // both need at least one device.
  app.add_option("-n,--count", count, "Number of devices")->check(CLI::Range(1u, 20000u));
  app.add_option("--base-id", baseID, "Device id of the first device; the others count up");
  app.add_option("--type", type, "Device type announced in the handshake");
  app.add_option("--threads", threads, "I/O threads (default: one per CPU the process may run on)")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--latency-ms", latencyMs, "Delay before every reply");
  app.add_option("--event-rate", eventRate, "Event notifications per second, over all devices");
  app.add_option("--connect-rate", connectRate, "New connections per second");
  app.add_option("--max-packet", maxPacket, "MaxPacketSize announced in the handshake (0: no splitting)");
  app.add_option("--reply-max-packet", replyMaxPacket, "Split replies to this size (0: the gateway's limit)");
  app.add_option("--status-interval", statusInterval, "Seconds between status lines");
  app.add_option("--reconnect-ms", reconnectMs, "Reconnect a dropped device after this delay (0: never)");
  app.add_option("--duration", duration, "Stop after this many seconds (0: run until interrupted)");
  app.add_option("--local-address", localAddress, "Bind connections to this local address");
  app.add_option("--keepalive-ms", keepAliveMs, "Send keep-alives of the devices' own at this interval");
  app.add_option("--udp", udpBind, "Answer UDP search and IP set-up on ADDRESS[:PORT] (port 51210 by default)");
  app.add_flag("--no-connect", noConnect, "Do not connect (UDP only)");
  app.add_flag("-q,--quiet", quiet, "No status lines, only the final one");
  app.add_option("--listen", listenPort,
                 "Wait for the gateway to dial each device on PORT at its own loopback address "
                 "(127.1.0.1, 127.1.0.2, ...; see tools/devsim/addresses.h) instead of connecting");
  app.add_option("--drop-interval", dropInterval, "Every this many seconds, drop some connected devices");
  app.add_option("--drop-percent", dropPercent, "Share of the connected devices dropped each time (percent)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_flag("--drop-paused", dropPaused, "Waves of drops start paused; SIGUSR1 starts and pauses them");
  app.add_option("--misbehave", misbehave,
                 "Abuse the protocol after every handshake: never-read, flood-keepalive (without end), "
                 "empty-fragments (endless, in answer to every command), oversized-header (a lone header over "
                 "the 16 MiB packet limit), wrapping-header (a lone header whose size passes 4 GiB once rounded "
                 "to the cipher block)")
      ->delimiter(',')
      ->check(CLI::IsMember({"never-read", "flood-keepalive", "empty-fragments", "oversized-header",
                             "wrapping-header"}));
  app.add_option("--recv-buffer", recvBuffer, "SO_RCVBUF of every device socket in bytes (0: the default)");
  // This macro returns from main on a parse error and also after --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  relvane::util::log::SetLogLevel(1);
  RaiseFileLimit();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Set before the SIGUSR1 handler is installed; the other way round, an early signal's toggle
  // would be overwritten.
  gDropPaused = dropPaused;
  std::signal(SIGUSR1, OnToggleDrops);
  // By default a write to a closed pipe or socket would end the whole process; ignored, it comes
  // back as an error from the write.
  std::signal(SIGPIPE, SIG_IGN);

  if (threads == 0) threads = UsableCpus();
  devsim::Runtime rt(threads);
  devsim::Options o;
  o.type = type;
  o.transport = tls ? devsim::Transport::kTLS : devsim::Transport::kPlain;
  o.caFile = caFile;
  o.localAddress = localAddress;
  o.handshake.MaxPacketSize = maxPacket;
  o.replyMaxPacketSize = replyMaxPacket;
  o.replyDelay = std::chrono::milliseconds(latencyMs);
  o.keepAliveInterval = std::chrono::milliseconds(keepAliveMs);
  o.keepLog = false;
  o.misbehave.receiveBuffer = recvBuffer;
  for (const auto& m : misbehave) {
    if (m == "never-read") o.misbehave.neverRead = true;
    // A negative count means without end: the producers in misbehave.cpp count down only positive
    // values.
    if (m == "flood-keepalive") o.misbehave.floodKeepAlives = -1;
    if (m == "empty-fragments") o.misbehave.emptyFragments = -1;
    // 16777217 bytes, one more than 16 MiB.
    if (m == "oversized-header") o.misbehave.lyingPayloadSize = (16u << 20) + 1;
    // 4294967281 rounds up to 4294967296 as a multiple of 16, which is 0 in 32 bits.
    if (m == "wrapping-header") o.misbehave.lyingPayloadSize = 0xFFFFFFF1u;
  }

  std::vector<std::unique_ptr<devsim::Device>> devices;
  devices.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // One options object serves all devices and only the id differs: base id 100000 with 10000
    // devices gives ids 100000 to 109999.
    o.id = baseID + i;
    devices.push_back(std::make_unique<devsim::Device>(rt, o));
    devices.back()->State().KeepUploads(false);
  }
  // Sized once and never resized, because the connect callbacks hold references to its elements.
  std::vector<Slot> slots(count);

  std::unique_ptr<devsim::UdpResponder> udp;
  if (!udpBind.empty()) {
    std::string addr = udpBind;
    std::uint16_t uport = devsim::kDeviceUdpPort;
    if (auto colon = udpBind.rfind(':'); colon != std::string::npos && udpBind.find(':') == colon) {
      addr = udpBind.substr(0, colon);
      uport = static_cast<std::uint16_t>(std::stoi(udpBind.substr(colon + 1)));
    }
    udp = std::make_unique<devsim::UdpResponder>(rt);
    // The devices are added before the socket is bound, so none is missing when the first search
    // arrives.
    for (auto& d : devices) udp->Add(*d);
    auto bound = udp->Bind(addr, uport);
    if (!bound) {
      fmt::print(stderr, "devsim: {}\n", bound.error().Text());
      return 1;
    }
    fmt::print("devsim: UDP on {}:{}\n", addr, *bound);
  }

  if (listenPort != 0) {
    // Listening devices wait to be dialled, so the connect step in the loop below is switched off
    // for them.
    noConnect = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The port is the same for all devices and the address differs. The first one that cannot
      // listen ends the program.
      auto bound = devices[i]->Listen(devsim::LoadListenAddress(i), listenPort);
      if (!bound) {
        fmt::print(stderr, "devsim: cannot listen on {}:{}: {}\n", devsim::LoadListenAddress(i), listenPort,
                   bound.error().Text());
        return 1;
      }
    }
    fmt::print("devsim: {} devices listening on {}..{} port {}\n", count, devsim::LoadListenAddress(0),
               devsim::LoadListenAddress(count - 1), listenPort);
    // Standard output is buffered in full when it goes to a file or pipe; without the flush a
    // script waiting for this line would not see it yet.
    std::fflush(stdout);
  }

  std::atomic<std::uint64_t> failedConnects{0};
  std::uint64_t drops = 0;
  std::uint32_t dropSeed = baseID * 2654435761u + 12345u;  // each process its own pattern
  auto nextDrop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dropInterval));
  // Written by a connect callback and read by the status line, hence the mutex.
  struct {
    std::mutex mu;
    std::string text;
    bool shown = false;
  } firstError;
  // Counts what the pacer reports as taken; shares a device turned down are not in it.
  std::uint64_t eventsOffered = 0;
  const auto start = Clock::now();
  auto last = start;
  auto nextStatus = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(statusInterval));
  double connectBudget = 0;
  std::size_t connectCursor = 0;
  devsim::EventPacer pacer(eventRate);

  // The sums are gathered device by device while the I/O threads keep running, so a line is a
  // close picture and not one exact instant.
  auto status = [&](const char* tag) {
    std::uint64_t connected = 0, handshaken = 0, packets = 0, replies = 0, sessions = 0, kas = 0, kasSent = 0,
                  kasAnswered = 0, junk = 0, events = 0, shed = 0;
    for (auto& d : devices) {
      if (d->Connected()) ++connected;
      if (d->HandshakeDone()) ++handshaken;
      auto s = d->GetStats();
      packets += s.packets;
      replies += s.replies;
      sessions += s.sessions;
      kas += s.keepAlivesAnswered;
      kasSent += s.keepAlivesSent;
      kasAnswered += s.keepAliveResponses;
      junk += s.junkPackets;
      events += s.events;
      shed += s.eventsShed;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("devsim{}: t={:.1f}s devices={} connected={} handshaken={} requests={} replies={} keepalives={} "
               "events={} sessions={} failed_connects={} drops={}",
               tag, secs, devices.size(), connected, handshaken, packets, replies, kas, events, sessions,
               failedConnects.load(), drops);
    if (eventRate > 0) fmt::print(" events_offered={} events_shed={}", eventsOffered, shed);
    if (o.misbehave.Any()) {
      fmt::print(" keepalives_sent={} keepalives_answered={} junk_packets={}", kasSent, kasAnswered, junk);
    }
    fmt::print("\n");
    {
      std::lock_guard lk(firstError.mu);
      if (!firstError.text.empty() && !firstError.shown) {
        fmt::print("devsim: first failed connect: {}\n", firstError.text);
        firstError.shown = true;
      }
    }
    std::fflush(stdout);
  };

  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = Clock::now();
    // The measured time, not the nominal 20 ms, feeds the connect and event budgets, so the rates
    // hold when a tick runs late.
    double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    // Leaving by break reaches the same final status and shutdown as a signal does.
    if (duration > 0 && std::chrono::duration<double>(now - start).count() >= duration) break;

    if (!noConnect) {
      // The budget gains connectRate * dt per tick: at 2000 per second, a 20 ms tick allows 40
      // connects. It is capped at one second's worth, so a stall cannot cause a larger burst. The
      // floor of 1.0 lets slow rates work: at 0.5 per second the budget reaches a whole connect
      // after two seconds.
      connectBudget = std::min(connectBudget + connectRate * dt, std::max(1.0, connectRate));
      // Look at a bounded window of devices per tick so 10,000 stay cheap.
      for (std::size_t k = 0; k < devices.size() && k < 2048 && connectBudget >= 1; ++k) {
        std::size_t i = connectCursor;
        // The cursor moves past skipped devices too and keeps its place between ticks, so every
        // device gets its turn. With 10000 devices a full round takes at least five ticks of 2048.
        connectCursor = (connectCursor + 1) % devices.size();
        Slot& s = slots[i];
        if (s.connecting || now < s.nextTry || devices[i]->Connected()) continue;
        if (s.tried && reconnectMs <= 0) continue;
        s.tried = true;
        // Set before the call, since the callback that clears it may run before ConnectAsync
        // returns.
        s.connecting = true;
        // The delay counts from the start of this attempt and is at least 100 ms, so a gateway
        // that refuses at once is not dialled on every tick.
        s.nextTry = now + std::chrono::milliseconds(std::max(reconnectMs, 100));
        connectBudget -= 1;
        devices[i]->ConnectAsync(host, port, [&s, &failedConnects, &firstError](const relvane::util::err::Status& st) {
          if (!st) {
            // The increment yields the old value, so only the very first failure stores its text,
            // even when several callbacks fail together.
            if (failedConnects++ == 0) {
              std::lock_guard lk(firstError.mu);
              firstError.text = st.error().Text();
            }
          }
          s.connecting = false;
        });
      }
    }

    if (dropInterval > 0 && dropPercent > 0 && !gDropPaused && now >= nextDrop) {
      // Timed from now and not from the planned moment, so waves missed during a stall are not
      // made up.
      nextDrop = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dropInterval));
      // A wave: each connected device goes with the given chance.
      for (auto& d : devices) {
        // The generator steps for every device, connected or not. The test below drops the low 8
        // bits, because the low bits of such a generator repeat after short cycles.
        dropSeed = dropSeed * 1103515245u + 12345u;
        // The chance is compared in hundredths of a percent: 12.5 percent becomes 1250 out of
        // 10000.
        if (d->Connected() && (dropSeed >> 8) % 10000 < static_cast<std::uint32_t>(dropPercent * 100)) {
          d->Close();
          ++drops;
        }
      }
    }

    if (eventRate > 0) {
      // Each device makes and writes its share itself, in batches, so this
      // thread stays cheap at any rate and a slow reader is met with a
      // bounded hold-back per device (shed and counted there) instead of a
      // queue without end.
      eventsOffered += pacer.Tick(dt, devices.size(), [&](std::size_t i, std::uint64_t n) {
        // The pacer counts in 64 bits and the device takes 32, so a larger share is capped instead
        // of wrapping. The result tells the pacer whether to count the share as taken.
        return devices[i]->OfferEvents(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
      });
    }

    if (!quiet && statusInterval > 0 && now >= nextStatus) {
      // Like the drop waves, a late status line shifts the following ones.
      nextStatus = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(statusInterval));
      status("");
    }
  }
  // Printed before the closes, so that the connected count still shows the live connections.
  status(" final");
  // Close every connection before the runtime stops.
  for (auto& d : devices) d->Close();
  // The responder goes before the devices that were added to it.
  udp.reset();
  // Gives work still under way on the I/O threads a moment to finish before the devices are
  // destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The devices were made on the runtime and must go before it.
  devices.clear();
  return 0;
}
