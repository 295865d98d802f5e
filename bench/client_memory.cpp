/*
 * Puts client load on a running gateway and prints how its resident memory and its streams behave
 * while the load lasts and after it goes. Four entry points run separate loads: event streams left
 * unread or drained, several clients competing for streams, parallel firmware uploads, and one
 * upload to many devices. Except for the stream competition, they sample the gateway's RSS through
 * /proc, so the gateway must run on the same machine. Streaming calls are driven by completion
 * queues, where a poller thread decodes from the tag which call and which operation finished. Each
 * entry point returns 0 whatever the load met; the outcome is in the printed key=value line.
 */
#include "bench/client_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/channel.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/device/device.grpc.pb.h"
#include "service/event/event.grpc.pb.h"

namespace relvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The `true` keeps the channel out of gRPC's shared subchannel pool, so opening N channels gives N
// connections and not N handles on one.
std::shared_ptr<grpc::Channel> OwnChannel(int port, const std::string& ca) { return GatewayChannel(port, ca, true); }

// A number of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when gone.
long StatusKiB(int pid, const char* key) {
  // When the process is gone the file does not open, the loop reads nothing and the result is -1.
  // A status text without the key ends the same way.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The colon makes the key match as a whole: "VmRSS" must not match a longer key that begins
  // alike.
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// A missing reading (-1 KiB) is not treated specially and prints as -0.0.
double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Samples the gateway's RSS every 100 ms (or `every`) on a thread of its own
// and keeps the largest since the last Reset.
class RssWatch {
 public:
  // Without a positive pid no thread starts, and Now() and Peak() stay at -1 until the end.
  explicit RssWatch(int pid, std::chrono::milliseconds every = std::chrono::milliseconds(100)) : pid_(pid) {
    if (pid_ <= 0) return;
    thread_ = std::thread([this, every] {
      while (!stop_.load()) {
        const long rss = StatusKiB(pid_, "VmRSS");
        long seen = peak_.load();
        // On failure compare_exchange_weak reloads `seen`, so the loop ends either when this
        // sample is stored or when the stored peak is already as large.
        while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~RssWatch() {
    // The flag is read once per round, so the join can take up to one sampling period.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long Now() const { return pid_ > 0 ? StatusKiB(pid_, "VmRSS") : -1; }
  long Peak() const { return peak_.load(); }
  // Starts the new phase from a fresh reading, so Peak() is meaningful even before the next
  // sample.
  void Reset() { peak_.store(Now()); }

 private:
  const int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{-1};
  std::thread thread_;
};

// The lines of the gateway's log from `from` on (a byte offset) that hold
// `text`; `from` moves to the end of what was read.
long CountLines(const std::string& path, std::streamoff& from, const std::vector<std::string>& texts) {
  std::ifstream in(path);
  // A log that cannot be opened counts as no lines and leaves `from` where it was, so a later call
  // picks up from there.
  if (!in) return 0;
  in.seekg(from);
  long n = 0;
  std::string line;
  std::streamoff last = from;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written: read it next time
    // Moves past complete lines only. From offset 100, "abc\n" followed by an unfinished "de"
    // leaves `last` at 104, and the next call reads "de" again with the rest of its line.
    last = in.tellg();
    for (const auto& t : texts) {
      if (line.find(t) != std::string::npos) {
        ++n;
        // A line counts once, even if it holds several of the texts.
        break;
      }
    }
  }
  from = last;
  return n;
}

std::streamoff LogSize(const std::string& path) {
  // Opened at the end, so the position is the file size; 0 if the log cannot be opened.
  std::ifstream in(path, std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

}  // namespace

// Runs in three phases: open the streams and wait for their headers, hold them for `secs`, then
// cancel them and watch the gateway's log and RSS for `afterSecs`. The memory figures of the last
// phase are compared with the idle reading taken before any connection exists.
int UnreadStreams(const UnreadOptions& o) {
  RssWatch rss(o.gatewayPid);
  const long idle = rss.Now();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<qnex::event::Event::Stub>> stubs;
  // At least one channel, because streams are dealt out below modulo the number of stubs.
  for (int i = 0; i < std::max(1, o.channels); ++i) {
    channels.push_back(OwnChannel(o.port, o.ca));
    stubs.push_back(qnex::event::Event::NewStub(channels.back()));
  }
  struct Call {
    // The context is declared before the reader and so is destroyed after it.
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<qnex::event::EventLog>> reader;
    qnex::event::EventLog msg;
    grpc::Status end;
  };
  // A queue and a thread per connection.
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  for (std::size_t i = 0; i < channels.size(); ++i) cqs.push_back(std::make_unique<grpc::CompletionQueue>());
  std::vector<std::unique_ptr<Call>> calls;
  // The pollers index `calls` while the loop below still appends to it. Reserving the full size
  // keeps push_back from moving the array under them.
  calls.reserve(static_cast<std::size_t>(std::max(0, o.streams)));
  qnex::event::SubscribeRealtimeLogRequest req;
  req.set_queuesize(o.queueSize);
  // Tags: the call's index times 4, plus what completed. A thread polls each
  // queue all along, as a client's would: the streams' connections are read
  // (up to what HTTP/2 flow control lets through) while no message is asked
  // for, so the gateway meets a client that does not read its streams, not
  // one whose sockets nobody reads. With `take`, a read always waits on each
  // stream: its library takes everything.
  enum : std::uintptr_t { kStarted = 0, kHeaders = 1, kFinished = 2, kRead = 3 };
  // Stream 5's headers give 5 << 2 | 1 = 21; the poller gets back 21 >> 2 = 5 and 21 & 3 = 1. Two
  // bits leave room for four operations.
  auto tag = [](std::size_t i, std::uintptr_t what) { return reinterpret_cast<void*>(i << 2 | what); };
  // `done` counts completed header operations, successful or not, and later the finishes as well;
  // `headers` counts only the successful ones.
  std::atomic<std::size_t> headers{0}, done{0};
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> pollers;
  for (auto& q : cqs) {
    pollers.emplace_back([&, cq = q.get()] {
      void* t = nullptr;
      bool ok = false;
      // Next returns false only once the queue is shut down and drained, which is what ends this
      // thread.
      while (cq->Next(&t, &ok)) {
        const auto i = reinterpret_cast<std::uintptr_t>(t) >> 2;
        const auto what = reinterpret_cast<std::uintptr_t>(t) & 3;
        if (what == kHeaders) {
          if (ok) headers.fetch_add(1);
          // The first read is asked for here and each later one when its predecessor completes, so
          // a stream has at most one read in flight and can reuse its one message. Without `take`
          // no read is ever asked for.
          if (ok && o.take) calls[i]->reader->Read(&calls[i]->msg, tag(i, kRead));
          done.fetch_add(1);
        } else if (what == kRead && ok) {
          taken.fetch_add(1, std::memory_order_relaxed);
          calls[i]->reader->Read(&calls[i]->msg, tag(i, kRead));
        } else if (what == kFinished) {
          done.fetch_add(1);
        }
      }
    });
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < o.streams; ++i) {
    auto c = std::make_unique<Call>();
    // Round robin: with 4 connections, stream 6 goes to connection 2. The call must use the queue
    // of the same index, whose poller handles its tags.
    const auto at = static_cast<std::size_t>(i) % stubs.size();
    c->reader = stubs[at]->PrepareAsyncSubscribeRealtimeLog(&c->ctx, req, cqs[at].get());
    // Stored before the call starts, since the poller looks the call up by its index as soon as a
    // tag arrives.
    calls.push_back(std::move(c));
    calls.back()->reader->StartCall(tag(calls.size() - 1, kStarted));
    calls.back()->reader->ReadInitialMetadata(tag(calls.size() - 1, kHeaders));
  }
  // Every stream in place (its headers in), or refused.
  const auto openBy = Clock::now() + std::chrono::seconds(120);
  while (done.load() < calls.size() && Clock::now() < openBy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::size_t open = headers.load();
  std::printf("unread-streams: %zu of %d open over %zu connections in %.1f s (queue %d each%s); gateway RSS idle %.1f MiB\n",
              open, o.streams, channels.size(), Secs(Clock::now() - t0), o.queueSize,
              o.take ? ", every message taken" : "", MiB(idle));
  std::fflush(stdout);

  // Drops the peak of the opening phase, so peak_open_mib covers only the time the streams are
  // held.
  rss.Reset();
  const auto openedAt = Clock::now();
  for (double s = 5; s <= o.secs; s += 5) {
    const auto was = taken.load();
    // Waits for a point counted from openedAt and not for 5 more seconds, so the time spent
    // reading and printing does not add up.
    std::this_thread::sleep_until(openedAt + std::chrono::milliseconds(static_cast<long>(s * 1000)));
    if (o.take) {
      std::printf("  open %4.0f s: RSS %.1f MiB, %.0f messages/s taken\n", s, MiB(rss.Now()),
                  static_cast<double>(taken.load() - was) / 5);
    } else {
      std::printf("  open %4.0f s: RSS %.1f MiB\n", s, MiB(rss.Now()));
    }
    std::fflush(stdout);
  }
  // Covers the remainder when `secs` is no multiple of 5: with 12, the loop prints at 5 and 10 and
  // this waits until 12.
  std::this_thread::sleep_until(openedAt + std::chrono::milliseconds(static_cast<long>(o.secs * 1000)));
  const long peakOpen = rss.Peak();
  const long beforeCancel = rss.Now();

  // The client goes: every stream cancelled, then its connections closed.
  std::streamoff logFrom = o.log.empty() ? 0 : LogSize(o.log);
  // The log offset above is taken before the first cancel, so the end lines that the cancels cause
  // lie past it. Times in the last phase count from here.
  const auto cancelAt = Clock::now();
  for (auto& c : calls) c->ctx.TryCancel();
  // `done` already holds the header completions, so the wait below is for its growth: with 100
  // streams all answered it starts at 100 and must reach 200.
  const std::size_t before = done.load();
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i]->reader->Finish(&calls[i]->end, tag(i, kFinished));
  const auto finishBy = Clock::now() + std::chrono::seconds(30);
  while (done.load() < before + calls.size() && Clock::now() < finishBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Shutdown lets the pollers drain what is left and leave. They must be joined before `calls` is
  // cleared, because they still index it.
  for (auto& q : cqs) q->Shutdown();
  for (auto& t : pollers) t.join();
  calls.clear();
  stubs.clear();
  // Calls and stubs keep their channel alive, so only after they are gone does dropping the
  // channels close the connections.
  channels.clear();

  // The gateway's side: each end it sees is one line of its log; its memory.
  const std::vector<std::string> endTexts = {"The client has ended the realtime monitoring",
                                             "Cannot send the event. Close the log channel"};
  const std::vector<std::string> fullTexts = {"Monitoring queue for"};
  long ends = 0, fullLater = 0;
  // -1 stands for "has not happened" and prints as "never"; without a log file all_ends_s stays
  // that way.
  double allEndsAt = -1, rssBackAt = -1;
  std::streamoff fullFrom = 0;
  bool fullCounting = false;
  const auto until = cancelAt + std::chrono::milliseconds(static_cast<long>(o.afterSecs * 1000));
  double nextPrint = 5;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double since = Secs(Clock::now() - cancelAt);
    if (!o.log.empty()) {
      // Past 12 s after the cancels (longer than the 10 s between two drop
      // warnings of one queue) a full-queue warning is of a queue that stayed.
      if (!fullCounting && since >= 12) {
        fullCounting = true;
        // Counting starts at the current end of the log, which leaves out warnings written during
        // the first 12 s.
        fullFrom = LogSize(o.log);
      }
      // CountLines advances logFrom, so adding up its results counts no line twice. The moment
      // when `ends` reaches the number of open streams is known to about the 100 ms of this loop.
      ends += CountLines(o.log, logFrom, endTexts);
      if (allEndsAt < 0 && ends >= static_cast<long>(open)) allEndsAt = since;
      if (fullCounting) fullLater += CountLines(o.log, fullFrom, fullTexts);
    }
    // Back: within 16 MiB of the gateway's RSS before the streams.
    if (rssBackAt < 0 && rss.Now() <= idle + 16 * 1024) rssBackAt = since;
    if (since >= nextPrint) {
      std::printf("  after %4.0f s: RSS %.1f MiB, ends seen %ld\n", nextPrint, MiB(rss.Now()), ends);
      std::fflush(stdout);
      nextPrint += 5;
    }
  }
  std::printf("unread-streams streams=%zu idle_mib=%.1f peak_open_mib=%.1f at_cancel_mib=%.1f after_mib=%.1f "
              "rss_back_s=%s ends_seen=%ld all_ends_s=%s full_warnings_after_12s=%ld\n",
              open, MiB(idle), MiB(peakOpen), MiB(beforeCancel), MiB(rss.Now()),
              rssBackAt < 0 ? "never" : fmt::format("{:.1f}", rssBackAt).c_str(), ends,
              allEndsAt < 0 ? "never" : fmt::format("{:.1f}", allEndsAt).c_str(), fullLater);
  return 0;
}

namespace {

// Another client's status stream, on a connection of its own, open while a
// client is at it: whether it is still open at the end.
class Bystander {
 public:
  // Opens the stream and returns without waiting for an answer. The operations are queued before
  // the poller starts; their completions wait in the queue until it does.
  Bystander(int port, const std::string& ca)
      : channel_(OwnChannel(port, ca)), stub_(qnex::connect::Connect::NewStub(channel_)) {
    qnex::connect::SubscribeStatusRequest req;
    req.set_queuesize(64);
    reader_ = stub_->PrepareAsyncSubscribeStatus(&ctx_, req, &cq_);
    reader_->StartCall(reinterpret_cast<void*>(1));
    reader_->ReadInitialMetadata(reinterpret_cast<void*>(2));
    // A read is kept waiting from the start, because a failed read is how the end of the stream is
    // noticed.
    reader_->Read(&msg_, reinterpret_cast<void*>(3));
    thread_ = std::thread([this] {
      void* t = nullptr;
      bool ok = false;
      while (cq_.Next(&t, &ok)) {
        if (t == reinterpret_cast<void*>(3)) {
          if (ok) {
            reader_->Read(&msg_, reinterpret_cast<void*>(3));
          } else {
            // Set before the status is asked for, so for a moment the stream is ended while end_
            // is not yet filled in.
            ended_.store(true);
            reader_->Finish(&end_, reinterpret_cast<void*>(4));
          }
        } else if (t == reinterpret_cast<void*>(4)) {
          // Set only after gRPC has filled end_; State() waits for this flag before it reads the
          // status.
          finished_.store(true);
        }
      }
    });
  }
  ~Bystander() {
    // The cancel ends the read in flight, and the poller then asks for the
    // status: the queue shuts down once that has come.
    ctx_.TryCancel();
    while (!finished_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only now is no operation left to be started on the queue, so the poller can drain it and be
    // joined.
    cq_.Shutdown();
    thread_.join();
  }
  // "open", or how it ended.
  std::string State() {
    // Reports the state at the time of the call; an end that arrives later is not seen.
    if (!ended_.load()) return "open";
    while (!finished_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fmt::format("ended:{}:\"{}\"", static_cast<int>(end_.error_code()), end_.error_message());
  }

 private:
  // Declared before stub_, because members are initialised in this order and the stub is made from
  // the channel.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<qnex::connect::Connect::Stub> stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReader<qnex::connect::StatusChange>> reader_;
  qnex::connect::StatusChange msg_;
  grpc::Status end_;
  std::atomic<bool> ended_{false}, finished_{false};
  std::thread thread_;
};

}  // namespace

namespace {

// Real-time streams over connections of their own, each with a read
// waiting: what is open, and what ended, by status code.
class StreamGroup {
 public:
  // Starts the pollers first, then creates all the calls, then starts them. It returns before the
  // streams are answered; WaitAnswered() does the waiting.
  StreamGroup(int port, const std::string& ca, int streams, int connections) {
    for (int i = 0; i < std::max(1, connections); ++i) {
      auto c = std::make_unique<Conn>();
      // The stub is the only holder of its channel here, so the connection lives as long as this
      // entry.
      c->stub = qnex::event::Event::NewStub(OwnChannel(port, ca));
      conns_.push_back(std::move(c));
    }
    for (auto& c : conns_) {
      c->poller = std::thread([this, cq = &c->cq] {
        void* t = nullptr;
        bool ok = false;
        while (cq->Next(&t, &ok)) {
          const auto i = reinterpret_cast<std::uintptr_t>(t) >> 2;
          const auto what = reinterpret_cast<std::uintptr_t>(t) & 3;
          auto& call = *calls_[i];
          // Guards the counters, ended_ and the cancelled flags, which the pollers of all
          // connections and the calling thread share.
          std::lock_guard lock(mu_);
          if (what == kHeaders) {
            ++answered_;
            if (ok) ++open_;
          } else if (what == kRead) {
            if (ok) {
              call.reader->Read(&call.msg, Tag(i, kRead));
            } else {
              // Finish is asked for only after a read has failed, and no further read follows, so
              // each call gets exactly one.
              call.reader->Finish(&call.end, Tag(i, kFinished));
            }
          } else if (what == kFinished) {
            // Ends brought about by the destructor's own cancel are left out of ended_ but still
            // counted in finished_, which the destructor waits for.
            if (!call.cancelled) ++ended_[static_cast<int>(call.end.error_code())];
            ++finished_;
          }
        }
      });
    }
    // A filter no device matches: the streams stay quiet.
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(16);
    req.add_deviceids(4242424242u);
    // The vector is complete before the first StartCall and is not changed afterwards, so the
    // pollers can index it without the lock.
    for (int i = 0; i < streams; ++i) calls_.push_back(std::make_unique<Call>());
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      auto& conn = *conns_[i % conns_.size()];
      auto& c = *calls_[i];
      c.reader = conn.stub->PrepareAsyncSubscribeRealtimeLog(&c.ctx, req, &conn.cq);
      c.reader->StartCall(Tag(i, kStarted));
      c.reader->ReadInitialMetadata(Tag(i, kHeaders));
      c.reader->Read(&c.msg, Tag(i, kRead));
    }
  }
  ~StreamGroup() {
    {
      std::lock_guard lock(mu_);
      // Marked under the lock before any cancel goes out; otherwise a poller could record this
      // group's own cancels as streams that ended by themselves.
      for (auto& c : calls_) c->cancelled = true;
    }
    for (auto& c : calls_) c->ctx.TryCancel();
    const auto by = Clock::now() + std::chrono::seconds(60);
    while (Finished() < calls_.size() && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives up after 60 s, so that a call that never reports its end does not hold
    // it for good. Pollers are joined here, while the calls they index still exist.
    for (auto& c : conns_) c->cq.Shutdown();
    for (auto& c : conns_) c->poller.join();
  }
  // Waits until every stream has its headers or its end.
  void WaitAnswered() {
    // Gives up after 120 s without an error; Open() then simply reports fewer streams.
    const auto by = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < by) {
      {
        std::lock_guard lock(mu_);
        if (answered_ >= calls_.size()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Open now: headers in (a refusal has them too, empty) and not ended.
  std::size_t Open() {
    std::lock_guard lock(mu_);
    // The minimum keeps the unsigned difference from wrapping: a stream that ended without
    // successful headers is in Ended() but not in open_, so 3 opened and 5 ended gives 0.
    return open_ - std::min(open_, Ended());
  }
  // "n (code:n ...)": the streams that ended before the group was let go.
  std::string EndedText() {
    std::lock_guard lock(mu_);
    std::string codes;
    // Two streams ended with code 8 and one with 14 give "3 (8:2 14:1)"; with none ended it is "0
    // ()".
    for (auto [code, n] : ended_) codes += fmt::format("{}{}:{}", codes.empty() ? "" : " ", code, n);
    return fmt::format("{} ({})", Ended(), codes);
  }

 private:
  // Not the same numbering as in UnreadStreams: here a read is 2 and a finish 3. Tags are only
  // decoded by the group that made them.
  static constexpr std::uintptr_t kStarted = 0, kHeaders = 1, kRead = 2, kFinished = 3;
  static void* Tag(std::size_t i, std::uintptr_t what) { return reinterpret_cast<void*>(i << 2 | what); }
  std::size_t Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Expects the caller to hold mu_, which is not recursive; Finished() takes the lock itself.
  std::size_t Ended() const {
    std::size_t n = 0;
    for (auto [code, k] : ended_) n += static_cast<std::size_t>(k);
    return n;
  }
  struct Conn {
    std::unique_ptr<qnex::event::Event::Stub> stub;
    grpc::CompletionQueue cq;
    std::thread poller;
  };
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<qnex::event::EventLog>> reader;
    qnex::event::EventLog msg;
    grpc::Status end;
    bool cancelled = false;
  };
  // Declared before calls_ and so destroyed after them: the completion queues outlive the calls
  // made on them.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mu_;
  std::size_t answered_ = 0, open_ = 0, finished_ = 0;
  // Number of ended streams by gRPC status code, without those the group cancelled itself.
  std::map<int, int> ended_;
};

}  // namespace

// Opens three groups one after another and keeps the earlier ones open, so the later figures show
// what each newcomer did to those already there. On return they are let go in reverse order, the
// newest first.
int StreamShare(const ShareOptions& o) {
  StreamGroup victim(o.port, o.ca, o.victimStreams, 1);
  victim.WaitAnswered();
  std::printf("stream-share: first client %zu of %d streams open on 1 connection\n", victim.Open(), o.victimStreams);
  std::fflush(stdout);
  StreamGroup hog(o.port, o.ca, o.hogStreams, o.hogConnections);
  hog.WaitAnswered();
  // Streams can be ended after their headers have come in; this second lets such ends arrive
  // before they are counted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("  other client: %zu of %d streams open over %d connections; first client's ended: %s\n", hog.Open(),
              o.hogStreams, o.hogConnections, victim.EndedText().c_str());
  std::fflush(stdout);
  // Streams per connection, rounded up: 100 over 8 connections gives (100 + 7) / 8 = 13, and 4
  // more connections then open 52. Without hog connections it is 1, which avoids dividing by zero.
  const int per = o.hogConnections > 0 ? (o.hogStreams + o.hogConnections - 1) / o.hogConnections : 1;
  StreamGroup more(o.port, o.ca, per * o.moreConnections, o.moreConnections);
  more.WaitAnswered();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("stream-share victim_open=%d victim_ended=%s hog_open=%zu hog_ended=%s more_streams=%d more_open=%zu "
              "more_ended=%s\n",
              o.victimStreams, victim.EndedText().c_str(), hog.Open(), hog.EndedText().c_str(),
              per * o.moreConnections, more.Open(), more.EndedText().c_str());
  return 0;
}

// Starts all uploads at once, waits until the last has ended, and reports the peak during them,
// the level after `afterSecs`, and whether another client's stream survived.
int Uploads(const UploadOptions& o) {
  RssWatch rss(o.gatewayPid);
  const long idle = rss.Now();
  // Opened before the uploads, so that its state at the end tells whether they disturbed a client
  // with a connection of its own.
  Bystander bystander(o.port, o.ca);
  auto channel = OwnChannel(o.port, o.ca);
  auto stub = qnex::device::Device::NewStub(channel);
  struct Call {
    grpc::ClientContext ctx;
    qnex::device::UpgradeFirmwareRequest req;
    qnex::device::UpgradeFirmwareResponse resp;
    double secs = -1;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < o.calls; ++i) {
    auto c = std::make_unique<Call>();
    c->req.set_deviceid(o.device);
    // Each call carries its own full-size payload, filled with one letter: call 0 with 'a', call
    // 25 with 'z', call 26 with 'a' again.
    c->req.mutable_firmwaredata()->assign(o.bytes, static_cast<char>('a' + i % 26));
    // The wait for the uploads has no time limit of its own; this deadline is what makes a stuck
    // call end.
    c->ctx.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(o.deadlineSecs * 1000)));
    calls.push_back(std::move(c));
  }
  // The callbacks run on gRPC's threads, possibly several at once, so the counts below are touched
  // only under this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> byCode;
  std::map<std::string, int> byText;
  int ended = 0;
  rss.Reset();
  const auto t0 = Clock::now();
  for (auto& c : calls) {
    auto* call = c.get();
    // The callback refers to locals of this function, and gRPC uses the request, response and
    // context until the call ends, so none of them may go before `ended` has reached the number of
    // calls.
    stub->async()->UpgradeFirmware(&call->ctx, &call->req, &call->resp, [&, call, t0](grpc::Status st) {
      std::lock_guard lock(mu);
      call->secs = Secs(Clock::now() - t0);
      ++byCode[static_cast<int>(st.error_code())];
      // Grouped by the first 80 characters: messages that differ only after that count as one.
      ++byText[st.error_message().substr(0, 80)];
      ++ended;
      // Notified while the lock is held, so the waiting thread cannot return and destroy the
      // condition variable during this call.
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended == o.calls; });
  }
  const double tookSecs = Secs(Clock::now() - t0);
  // Read before the pause, so the peak belongs to the uploads alone.
  const long peak = rss.Peak();
  calls.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.afterSecs * 1000)));
  std::string codes, texts;
  for (auto [code, n] : byCode) codes += fmt::format("{}{}:{}", codes.empty() ? "" : " ", code, n);
  for (const auto& [text, n] : byText) texts += fmt::format("\n    {} x \"{}\"", n, text);
  std::printf("uploads calls=%d mib_each=%.1f idle_mib=%.1f peak_mib=%.1f after_mib=%.1f all_ended_s=%.1f codes=[%s] "
              "other_client_stream=%s%s\n",
              o.calls, static_cast<double>(o.bytes) / (1 << 20), MiB(idle), MiB(peak), MiB(rss.Now()), tookSecs,
              codes.c_str(), bystander.State().c_str(), texts.c_str());
  return 0;
}

// One blocking call with a single payload for all the devices. The RSS is sampled every 20 ms
// instead of the usual 100, to catch shorter peaks.
int MultiUploadMemory(const MultiUploadOptions& o) {
  RssWatch rss(o.gatewayPid, std::chrono::milliseconds(20));
  auto stub = qnex::device::Device::NewStub(OwnChannel(o.port, o.ca));
  qnex::device::UpgradeFirmwareMultiRequest req;
  for (auto id : o.devices) req.add_deviceids(id);
  req.mutable_firmwaredata()->assign(o.bytes, 'f');
  qnex::device::UpgradeFirmwareMultiResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(o.deadlineSecs * 1000)));
  // Taken once the request is built and just before the call, as the level that the peak is
  // compared with.
  const long before = rss.Now();
  rss.Reset();
  const auto t0 = Clock::now();
  const grpc::Status st = stub->UpgradeFirmwareMulti(&ctx, req, &resp);
  const double tookSecs = Secs(Clock::now() - t0);
  const long atEnd = rss.Now();
  // The sampler may not have seen the last moments of the call, so the reading at its end is
  // counted in.
  const long peak = std::max(rss.Peak(), atEnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.afterSecs * 1000)));
  const long after = rss.Now();
  // A failed call still prints its figures; the status code and the first 120 characters of the
  // message tell how it ended.
  std::printf("upload-memory devices=%zu mib=%.1f deadline_s=%.1f before_mib=%.1f peak_mib=%.1f end_mib=%.1f "
              "after_mib=%.1f after_s=%.1f call_s=%.2f code=%d message=\"%s\"\n",
              o.devices.size(), static_cast<double>(o.bytes) / (1 << 20), o.deadlineSecs, MiB(before), MiB(peak),
              MiB(atEnd), MiB(after), o.afterSecs, tookSecs, static_cast<int>(st.error_code()),
              st.error_message().substr(0, 120).c_str());
  return 0;
}

}  // namespace relvane::bench
