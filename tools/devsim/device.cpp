#include "tools/devsim/device.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "tools/devsim/handlers.h"
#include "tools/devsim/records.h"
#include "util/log/log.h"

namespace relvane::tools::devsim {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// ---------------------------------------------------------------- runtime

// One io_context per thread: the devices are spread over them when they are
// made, so the threads never contend for one scheduler and a device's work
// stays on one thread.
struct Runtime::Impl {
  struct Loop {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([loop = impl_->loops[i].get()] {
      for (;;) {
        try {
          loop->ctx.run();
          return;
        } catch (const std::exception& e) {
          util::log::WithField("err", std::string(e.what())).Error("Simulated device handler failed");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& l : impl_->loops) {
    l->guard.reset();
    l->ctx.stop();
  }
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& Runtime::Context() {
  auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size();
  return impl_->loops[i]->ctx;
}
unsigned Runtime::Threads() const { return static_cast<unsigned>(impl_->threads.size()); }

Runtime& DefaultRuntime() {
  static Runtime rt(2);
  return rt;
}

namespace {

std::uint32_t UnixNow() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// One TLS client context per CA file, shared by every device that uses it.
util::err::Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> cache;
  std::lock_guard lk(mu);
  auto& slot = cache[caFile];
  if (slot) return slot;
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (caFile.empty()) {
      ctx->set_verify_mode(asio::ssl::verify_none);
    } else {
      ctx->load_verify_file(caFile);
      ctx->set_verify_mode(asio::ssl::verify_peer);
    }
    slot = ctx;
    return slot;
  } catch (const std::exception& e) {
    cache.erase(caFile);
    return util::err::Fail(util::err::Errorf("Cannot make the TLS client context: {}", e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------- core

namespace detail {

class Session;

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  DeviceCore(Runtime& r, Options o)
      : rt(r), ctx(r.Context()), opts(std::move(o)), state(opts.id, opts.type), defaultCode(opts.defaultCode),
        answerKeepAlive(opts.answerKeepAlive) {
    handlers = opts.builtinHandlers ? BuiltinHandlers() : std::make_shared<const HandlerTable>();
  }

  Runtime& rt;
  asio::io_context& ctx;
  const Options opts;
  DeviceState state;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::shared_ptr<Session> session;
  bool handshakeDone = false;
  // The handshake was answered on the latest connection; unlike
  // handshakeDone it survives the end of that connection, so a wait cannot
  // miss a handshake the gateway answers by closing at once (a refusal).
  bool handshakeAnswered = false;
  std::uint64_t sessionsMade = 0;
  HandshakeRecord gwRecord;
  Bytes hsBytes;
  std::shared_ptr<const HandlerTable> handlers;
  std::map<int, Fault> faults;  // -1: every command
  std::vector<Request> log;
  std::set<std::pair<std::uint16_t, std::uint16_t>> ownPending;
  std::shared_ptr<tcp::acceptor> acceptor;

  std::atomic<std::uint16_t> defaultCode;
  std::atomic<bool> silent{false};
  std::atomic<bool> answerKeepAlive;
  std::atomic<std::uint16_t> ownSeq{0};

  std::atomic<std::uint64_t> nPackets{0}, nReplies{0}, nKeepAlivesAnswered{0}, nKeepAlivesSent{0}, nEvents{0},
      nSessions{0}, nHandshakes{0}, nJunk{0}, nKeepAliveResponses{0}, nEventsShed{0};
  // The id of the last event made by OfferEvents, on whichever connection.
  std::atomic<std::uint32_t> lastEventID{0};

  void Record(const Request& r) {
    if (!opts.keepLog) return;
    {
      std::lock_guard lk(mu);
      log.push_back(r);
    }
    cv.notify_all();
  }

  std::optional<Fault> TakeFault(std::uint16_t command, bool allowAny) {
    std::lock_guard lk(mu);
    auto it = faults.find(command);
    if (it == faults.end() && allowAny) it = faults.find(-1);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  Handler FindHandler(std::uint16_t command) {
    std::lock_guard lk(mu);
    auto it = handlers->handlers.find(command);
    if (it == handlers->handlers.end()) return {};
    return it->second;
  }

  bool TakeOwnPending(std::uint16_t command, std::uint16_t seq) {
    std::lock_guard lk(mu);
    return ownPending.erase({command, seq}) > 0;
  }

  void Adopt(const std::shared_ptr<Session>& s);
  void SessionEnded(const Session* s);
  void HandshakeAnswered(const Session* s, const HandshakeRecord& rec, Bytes raw);
  void OnConnected(Strand strand, tcp::socket sock, std::function<void(util::err::Status)> done,
                   std::chrono::milliseconds tlsTimeout);
  void AcceptNext(const std::shared_ptr<tcp::acceptor>& acc);
  std::shared_ptr<Session> Current() const {
    std::lock_guard lk(mu);
    return session;
  }
};

struct OutItem {
  std::vector<Bytes> parts;
  std::size_t split = 0;
  std::size_t offset = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<DeviceCore> dev, Strand strand, tcp::socket sock)
      : dev_(std::move(dev)), strand_(std::move(strand)), sock_(std::move(sock)) {}

  std::uint64_t number = 0;

  void StartTls(std::shared_ptr<asio::ssl::context> tlsCtx, std::chrono::milliseconds timeout,
                std::function<void(util::err::Status)> done) {
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock_), *tlsCtx);
    tlsCtx_ = std::move(tlsCtx);
    auto timer = std::make_shared<asio::steady_timer>(strand_, timeout);
    auto self = shared_from_this();
    timer->async_wait([self](const asio::error_code& ec) {
      if (!ec) self->CloseSocket();
    });
    tls_->async_handshake(asio::ssl::stream_base::client,
                          asio::bind_executor(strand_, [self, timer, done](const asio::error_code& ec) {
                            timer->cancel();
                            if (ec) {
                              self->CloseSocket();
                              if (done) done(util::err::Fail(util::err::Errorf("TLS handshake failed: {}", ec.message())));
                              return;
                            }
                            self->dev_->Adopt(self);
                            self->Start();
                            if (done) done(util::err::Ok());
                          }));
  }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->DoRead(); });
  }

  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->Finish(); });
  }

  // Runs f on the session's strand.
  template <typename F>
  void Post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  bool Handshaken() const { return handshaken_; }

  // --- offered events (OfferEvents) ---
  // Any thread: takes what fits under the hold-back and sheds the rest.
  void OfferEvents(std::uint32_t n) {
    std::uint32_t cur = unsentEvents_.load(std::memory_order_relaxed);
    std::uint32_t take = 0;
    do {
      take = std::min(n, Device::kEventHoldBack - std::min(cur, Device::kEventHoldBack));
    } while (take != 0 && !unsentEvents_.compare_exchange_weak(cur, cur + take, std::memory_order_relaxed));
    if (take < n) dev_->nEventsShed += n - take;
    // From nothing unsent the writer may have stopped: wake it. Otherwise it
    // is running and finds the new ones when its batch is written.
    if (take != 0 && cur == 0) Post([](Session& s) { s.StartEvents(); });
  }

  // --- sends of the device's own (on the strand) ---
  void SendOwn(Header h, Bytes payload) {
    if (closed_) return;
    OutItem item;
    item.parts = EncodeFragments(h, payload, gwMax_, OutCipher());
    Queue(std::move(item));
  }
  void SendRawBytes(Bytes b) {
    OutItem item;
    item.parts.push_back(std::move(b));
    Queue(std::move(item));
  }

 private:
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(sock_);
    }
  }
  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : sock_; }

  void CloseSocket() {
    asio::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  const Cipher* OutCipher() const { return dev_->opts.encrypt ? cipher_.get() : nullptr; }

  void DoRead() {
    if (closed_) return;
    auto room = reader_.Prepare(256);
    WithStream([&](auto& s) {
      s.async_read_some(asio::buffer(room.data(), room.size()),
                        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                                std::size_t n) { self->OnRead(ec, n); }));
    });
  }

  void OnRead(const asio::error_code& ec, std::size_t n) {
    if (ec) {
      Finish();
      return;
    }
    reader_.Commit(n);
    for (;;) {
      auto next = reader_.Next(cipher_.get());
      if (!next) {
        util::log::WithField("devID", dev_->opts.id).WithField("err", next.error()).Error("Simulated device drops the link");
        Finish();
        return;
      }
      if (!*next) break;
      HandlePacket(std::move(**next));
      if (closed_) return;
    }
    if (reader_.Buffered() == 0 && reader_.Capacity() > (64u << 10)) reader_.Shrink(512);
    if (handshaken_ && dev_->opts.misbehave.neverRead) {
      WatchForClose();
      return;
    }
    DoRead();
  }

  // A device that reads nothing learns of the gateway's close from the
  // socket's TCP state instead.
  void WatchForClose() {
    if (closeWatch_) return;
    closeWatch_ = std::make_unique<asio::steady_timer>(strand_);
    ArmCloseWatch();
  }
  void ArmCloseWatch() {
    closeWatch_->expires_after(std::chrono::milliseconds(100));
    closeWatch_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(self->Socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          info.tcpi_state != TCP_ESTABLISHED) {
        self->Finish();
        return;
      }
      self->ArmCloseWatch();
    });
  }

  void HandlePacket(Packet p) {
    Bytes raw;
    if (!handshaken_ && p.header.Command == cmd::kHandshake && !p.header.IsResponse()) {
      auto hb = p.header.Encode();
      raw.assign(hb.begin(), hb.end());
      raw.insert(raw.end(), p.payload.begin(), p.payload.end());
    }
    auto added = reasm_.Add(std::move(p));
    if (!added) {
      util::log::WithField("devID", dev_->opts.id).WithField("err", added.error()).Error("Simulated device drops the link");
      Finish();
      return;
    }
    if (!*added) return;
    auto& joined = **added;
    Request req;
    req.header = joined.header;
    req.payload = std::move(joined.payload);
    req.fragments = std::move(joined.fragments);
    req.session = number;
    req.received = std::chrono::steady_clock::now();
    ++dev_->nPackets;
    dev_->Record(req);
    Dispatch(req, std::move(raw));
  }

  void Dispatch(const Request& req, Bytes raw) {
    const Header& h = req.header;
    if (h.Command == cmd::kHandshake && !h.IsResponse()) {
      OnHandshake(req, std::move(raw));
      return;
    }
    if (h.Command == cmd::kKeepAlive) {
      if (!h.IsResponse() && dev_->answerKeepAlive && !dev_->silent) AnswerKeepAlive(h);
      if (h.IsResponse()) ++dev_->nKeepAliveResponses;
      return;
    }
    if (h.IsResponse() || dev_->TakeOwnPending(h.Command, h.SequenceNO)) return;
    if (dev_->silent) return;
    Reply reply;
    if (auto handler = dev_->FindHandler(h.Command)) {
      reply = handler(req, dev_->state);
    } else {
      reply = Reply::Error(dev_->defaultCode);
    }
    Respond(req, std::move(reply), dev_->TakeFault(h.Command, true));
  }

  void OnHandshake(const Request& req, Bytes raw) {
    auto fault = dev_->TakeFault(cmd::kHandshake, false);
    if (fault && fault->close) {
      Finish();
      return;
    }
    auto rec = DecodeHandshake(req.payload);
    gwMax_ = rec.MaxPacketSize;
    if (!tls_) cipher_ = MakeCipher(rec.Key);
    handshaken_ = true;
    dev_->HandshakeAnswered(this, rec, std::move(raw));
    if (fault && fault->noReply) return;
    Header h = MakeHeader(dev_->opts.id, cmd::kHandshake, req.header.SequenceNO);
    h.Flag = kFlagResponse;
    h.PayloadSize = kHandshakeSize;
    h.Code = fault && fault->code ? *fault->code : kCodeSuccess;
    h.Command = cmd::kHandshake;
    h.Param1 = dev_->opts.id;
    h.Param2 = dev_->opts.type;
    const Cipher* c = dev_->opts.encryptHandshakeReply ? cipher_.get() : nullptr;
    OutItem item;
    item.parts.push_back(EncodePacket(h, util::record::Encode(dev_->opts.handshake), c));
    ApplyFaultAndQueue(std::move(item), fault, std::chrono::milliseconds(0));
    ++dev_->nHandshakes;
    StartOwnKeepAlive();
    StartMisbehaving();
  }

  // ---- misbehaviour

  // How many packets one write of a flood carries.
  static constexpr std::int64_t kFloodBatch = 1024;

  // The offered events are written by a producer: one batch per write while
  // any are unsent, after whatever else is queued.
  void StartEvents() {
    if (closed_) {
      ShedUnsentEvents();
      return;
    }
    if (eventsRunning_) return;
    eventsRunning_ = true;
    producers_.push_back([self = shared_from_this()](Bytes& out) { return self->NextEvents(out); });
    WriteNext();
  }

  bool NextEvents(Bytes& out) {
    const std::uint32_t n = std::min(unsentEvents_.load(std::memory_order_relaxed), Device::kEventBatch);
    const std::uint32_t now = UnixNow();
    for (std::uint32_t i = 0; i < n; ++i) {
      Header h = MakeHeader(dev_->opts.id, cmd::kNotifyEvent, dev_->ownSeq++);
      const Bytes rec = EventRecord(++dev_->lastEventID, now, dev_->opts.id, 0x1000);
      const Bytes one = EncodePacket(h, rec, OutCipher());
      out.insert(out.end(), one.begin(), one.end());
    }
    dev_->nEvents += n;
    if (unsentEvents_.fetch_sub(n, std::memory_order_relaxed) - n != 0) return true;
    eventsRunning_ = false;
    return false;
  }

  void ShedUnsentEvents() {
    if (auto left = unsentEvents_.exchange(0, std::memory_order_relaxed)) dev_->nEventsShed += left;
  }

  void StartMisbehaving() {
    const auto& m = dev_->opts.misbehave;
    if (m.lyingPayloadSize) SendRawBytes(LyingHeader(MakeHeader(dev_->opts.id, cmd::kNotifyEvent, dev_->ownSeq++)));
    if (m.floodKeepAlives != 0) {
      auto left = std::make_shared<std::int64_t>(m.floodKeepAlives);
      producers_.push_back([self = shared_from_this(), left](Bytes& out) {
        Header h = MakeHeader(self->dev_->opts.id, cmd::kKeepAlive, 0);
        h.Param1 = UnixNow();
        const Bytes one = EncodePacket(h, {}, self->OutCipher());
        std::int64_t n = *left < 0 ? kFloodBatch : std::min(*left, kFloodBatch);
        for (std::int64_t i = 0; i < n; ++i) {
          std::size_t at = out.size();
          out.insert(out.end(), one.begin(), one.end());
          proto::packet::SetSequenceNO(std::span(out).subspan(at).first<kHeaderSize>(), self->dev_->ownSeq++);
        }
        self->dev_->nKeepAlivesSent += static_cast<std::uint64_t>(n);
        if (*left > 0) *left -= n;
        return *left != 0;
      });
      WriteNext();
    }
  }

  // A lone header announcing the lying size, flagged encrypted (also on TLS,
  // where the gateway still rounds the size up to the cipher's block).
  Bytes LyingHeader(Header h) {
    h.Flag |= kFlagEncrypted;
    h.PayloadSize = *dev_->opts.misbehave.lyingPayloadSize;
    ++dev_->nJunk;
    return EncodeHeaderOnly(h, OutCipher());
  }

  // Empty fragments under the reply's number, then the reply itself.
  void QueueEmptyFragments(const Header& reply, OutItem item) {
    Header h = reply;
    h.Flag = static_cast<std::uint8_t>(reply.Flag | kFlagMore);
    h.Code = kCodeSuccess;
    h.Param1 = h.Param2 = 0;
    auto one = std::make_shared<const Bytes>(EncodePacket(h, {}, OutCipher()));
    auto left = std::make_shared<std::int64_t>(dev_->opts.misbehave.emptyFragments);
    auto last = std::make_shared<OutItem>(std::move(item));
    producers_.push_back([self = shared_from_this(), one, left, last](Bytes& out) {
      std::int64_t n = *left < 0 ? kFloodBatch : std::min(*left, kFloodBatch);
      out.reserve(static_cast<std::size_t>(n) * one->size());
      for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), one->begin(), one->end());
      self->dev_->nJunk += static_cast<std::uint64_t>(n);
      if (*left > 0) *left -= n;
      if (*left != 0) return true;
      for (const auto& part : last->parts) out.insert(out.end(), part.begin(), part.end());
      return false;
    });
    WriteNext();
  }

  void AnswerKeepAlive(const Header& req) {
    auto fault = dev_->TakeFault(cmd::kKeepAlive, false);
    if (fault && fault->close) {
      Finish();
      return;
    }
    if (fault && fault->noReply) return;
    Header h = MakeHeader(req.DeviceID, cmd::kKeepAlive, req.SequenceNO);
    h.Flag = kFlagResponse;
    h.Code = fault && fault->code ? *fault->code : kCodeSuccess;
    h.Param1 = UnixNow();
    OutItem item;
    item.parts.push_back(EncodePacket(h, {}, OutCipher()));
    ApplyFaultAndQueue(std::move(item), fault, std::chrono::milliseconds(0));
    ++dev_->nKeepAlivesAnswered;
  }

  void Respond(const Request& req, Reply reply, std::optional<Fault> fault) {
    if (fault && fault->close) {
      Finish();
      return;
    }
    if ((fault && fault->noReply) || !reply.send) return;
    Header h = MakeHeader(req.header.DeviceID != 0 ? req.header.DeviceID : dev_->opts.id, req.header.Command,
                          req.header.SequenceNO);
    h.Flag = kFlagResponse;
    h.Code = fault && fault->code ? *fault->code : reply.code;
    h.Command = req.header.Command;
    h.Param1 = reply.param1;
    h.Param2 = reply.param2;
    if (fault && fault->ackFirst) {
      Header ack = h;
      ack.Code = kCodeAck;
      ack.Param1 = ack.Param2 = 0;
      OutItem a;
      a.parts.push_back(EncodePacket(ack, {}, OutCipher()));
      Queue(std::move(a));
    }
    const auto& m = dev_->opts.misbehave;
    if (m.lyingPayloadSize) {
      Header lie = h;
      lie.Flag |= kFlagMore;
      SendRawBytes(LyingHeader(lie));
      return;
    }
    std::uint32_t max = reply.maxPacketSize.value_or(dev_->opts.replyMaxPacketSize != 0 ? dev_->opts.replyMaxPacketSize
                                                                                        : gwMax_);
    OutItem item;
    item.parts = EncodeFragments(h, reply.payload, max, OutCipher());
    ++dev_->nReplies;
    if (m.emptyFragments != 0) {
      QueueEmptyFragments(h, std::move(item));
      return;
    }
    ApplyFaultAndQueue(std::move(item), fault, dev_->opts.replyDelay);
  }

  void ApplyFaultAndQueue(OutItem item, const std::optional<Fault>& fault, std::chrono::milliseconds delay) {
    bool duplicate = false;
    if (fault) {
      if (!fault->junk.empty()) item.parts.insert(item.parts.begin(), fault->junk);
      if (fault->splitWrites > 0) {
        Bytes flat;
        for (auto& p : item.parts) flat.insert(flat.end(), p.begin(), p.end());
        item.parts.assign(1, std::move(flat));
        item.split = fault->splitWrites;
      }
      if (fault->delay.count() > 0) delay = fault->delay;
      duplicate = fault->duplicate;
    }
    if (delay.count() <= 0) {
      if (duplicate) Queue(item);
      Queue(std::move(item));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([self = shared_from_this(), timer, item = std::move(item), duplicate](const asio::error_code&) mutable {
      if (duplicate) self->Queue(item);
      self->Queue(std::move(item));
    });
  }

  void StartOwnKeepAlive() {
    if (dev_->opts.keepAliveInterval.count() <= 0 || kaTimer_) return;
    kaTimer_ = std::make_unique<asio::steady_timer>(strand_);
    ArmOwnKeepAlive();
  }
  void ArmOwnKeepAlive() {
    kaTimer_->expires_after(dev_->opts.keepAliveInterval);
    kaTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      if (!self->dev_->silent) {
        Header h = MakeHeader(self->dev_->opts.id, cmd::kKeepAlive, self->dev_->ownSeq++);
        h.Param1 = UnixNow();
        self->SendOwn(h, {});
        ++self->dev_->nKeepAlivesSent;
      }
      self->ArmOwnKeepAlive();
    });
  }

  void Queue(OutItem item) {
    if (closed_) return;
    outq_.push_back(std::move(item));
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || closed_) return;
    if (outq_.empty() && !producers_.empty()) {
      // Floods refill the queue one batch at a time, as the socket takes them.
      OutItem batch;
      batch.parts.emplace_back();
      if (!producers_.front()(batch.parts.back())) producers_.pop_front();
      if (!batch.parts.back().empty()) outq_.push_back(std::move(batch));
    }
    if (outq_.empty()) return;
    writing_ = true;
    OutItem& it = outq_.front();
    auto self = shared_from_this();
    if (it.split == 0) {
      std::vector<asio::const_buffer> bufs;
      bufs.reserve(it.parts.size());
      for (const auto& p : it.parts) bufs.emplace_back(p.data(), p.size());
      WithStream([&](auto& s) {
        asio::async_write(s, bufs, asio::bind_executor(strand_, [self](const asio::error_code& ec, std::size_t) {
                            self->OnWritten(ec);
                          }));
      });
      return;
    }
    const Bytes& flat = it.parts.front();
    std::size_t n = std::min(it.split, flat.size() - it.offset);
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(flat.data() + it.offset, n),
                        asio::bind_executor(strand_, [self, n](const asio::error_code& ec, std::size_t) {
                          if (ec) {
                            self->Finish();
                            return;
                          }
                          OutItem& cur = self->outq_.front();
                          cur.offset += n;
                          if (cur.offset >= cur.parts.front().size()) {
                            self->OnWritten(ec);
                            return;
                          }
                          // A short pause so the pieces reach the peer as separate reads.
                          auto t = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(3));
                          t->async_wait([self, t](const asio::error_code&) {
                            self->writing_ = false;
                            self->WriteNext();
                          });
                        }));
    });
  }

  void OnWritten(const asio::error_code& ec) {
    if (ec) {
      Finish();
      return;
    }
    if (!outq_.empty()) outq_.pop_front();
    writing_ = false;
    WriteNext();
  }

  void Finish() {
    if (closed_) return;
    closed_ = true;
    CloseSocket();
    if (kaTimer_) kaTimer_->cancel();
    if (closeWatch_) closeWatch_->cancel();
    outq_.clear();
    producers_.clear();
    eventsRunning_ = false;
    ShedUnsentEvents();
    dev_->SessionEnded(this);
  }

  std::shared_ptr<DeviceCore> dev_;
  Strand strand_;
  tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  bool closed_ = false;
  bool handshaken_ = false;
  std::uint32_t gwMax_ = 0;
  std::shared_ptr<const Cipher> cipher_;
  FrameReader reader_{512};
  Reassembler reasm_;
  std::deque<OutItem> outq_;
  // Sources of floods: each appends its next batch and says whether more
  // follow. Run one after the other, whenever the queue is empty.
  std::deque<std::function<bool(Bytes&)>> producers_;
  // Offered events not yet handed to a write, and whether their producer is
  // queued.
  std::atomic<std::uint32_t> unsentEvents_{0};
  bool eventsRunning_ = false;
  bool writing_ = false;
  std::unique_ptr<asio::steady_timer> kaTimer_;
  std::unique_ptr<asio::steady_timer> closeWatch_;
};

void DeviceCore::Adopt(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu);
    old = std::move(session);
    session = s;
    handshakeDone = false;
    handshakeAnswered = false;
    s->number = ++sessionsMade;
  }
  ++nSessions;
  cv.notify_all();
  if (old) old->Close();
}

void DeviceCore::SessionEnded(const Session* s) {
  {
    std::lock_guard lk(mu);
    if (session.get() != s) return;
    session.reset();
    handshakeDone = false;
  }
  cv.notify_all();
}

void DeviceCore::HandshakeAnswered(const Session* s, const HandshakeRecord& rec, Bytes raw) {
  {
    std::lock_guard lk(mu);
    gwRecord = rec;
    hsBytes = std::move(raw);
    if (session.get() == s) handshakeDone = handshakeAnswered = true;
  }
  cv.notify_all();
}

void DeviceCore::OnConnected(Strand strand, tcp::socket sock, std::function<void(util::err::Status)> done,
                             std::chrono::milliseconds tlsTimeout) {
  asio::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<Session>(shared_from_this(), strand, std::move(sock));
  if (opts.transport == Transport::kTLS) {
    auto tlsCtx = ClientTlsContext(opts.caFile);
    if (!tlsCtx) {
      if (done) done(std::unexpected(tlsCtx.error()));
      return;
    }
    s->StartTls(*tlsCtx, tlsTimeout, std::move(done));
    return;
  }
  Adopt(s);
  s->Start();
  if (done) done(util::err::Ok());
}

void DeviceCore::AcceptNext(const std::shared_ptr<tcp::acceptor>& acc) {
  auto strand = asio::make_strand(ctx);
  acc->async_accept(strand, [self = shared_from_this(), acc, strand](const asio::error_code& ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open()) return;
      // A transient failure (no file descriptors...): try again shortly.
      auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
      t->async_wait([self, acc, t](const asio::error_code&) {
        if (acc->is_open()) self->AcceptNext(acc);
      });
      return;
    }
    self->OnConnected(strand, std::move(sock), {}, std::chrono::milliseconds(5000));
    self->AcceptNext(acc);
  });
}

}  // namespace detail

// ---------------------------------------------------------------- device

using detail::DeviceCore;

Device::Device(Options options) : Device(DefaultRuntime(), std::move(options)) {}
Device::Device(Runtime& runtime, Options options)
    : core_(std::make_shared<DeviceCore>(runtime, std::move(options))) {}

Device::~Device() {
  std::shared_ptr<detail::Session> s;
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lk(core_->mu);
    s = std::move(core_->session);
    acc = std::move(core_->acceptor);
  }
  if (s) s->Close();
  if (acc) asio::post(acc->get_executor(), [acc] {
      asio::error_code ec;
      acc->close(ec);
    });
}

std::uint32_t Device::ID() const { return core_->opts.id; }
const Options& Device::GetOptions() const { return core_->opts; }

void Device::ConnectAsync(const std::string& host, std::uint16_t port,
                          std::function<void(const util::err::Status&)> done) {
  auto core = core_;
  auto strand = asio::make_strand(core->ctx);
  auto sock = std::make_shared<tcp::socket>(strand);
  auto finish = [done](util::err::Status st) {
    if (done) done(st);
  };
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    asio::post(core->ctx, [finish] { finish(util::err::Fail("Invalid address")); });
    return;
  }
  tcp::endpoint ep(addr, port);
  sock->open(ep.protocol(), ec);
  if (!ec && core->opts.misbehave.receiveBuffer > 0) {
    sock->set_option(asio::socket_base::receive_buffer_size(core->opts.misbehave.receiveBuffer), ec);
  }
  if (!ec && !core->opts.localAddress.empty()) {
    auto local = asio::ip::make_address(core->opts.localAddress, ec);
    if (!ec) sock->bind(tcp::endpoint(local, 0), ec);
  }
  if (ec) {
    asio::post(core->ctx, [finish] { finish(util::err::Fail("Cannot open the socket")); });
    return;
  }
  sock->async_connect(ep, [core, sock, strand, finish](const asio::error_code& cec) {
    if (cec) {
      finish(util::err::Fail(util::err::Errorf("Cannot connect: {}", cec.message())));
      return;
    }
    core->OnConnected(strand, std::move(*sock), finish, std::chrono::milliseconds(10000));
  });
}

util::err::Status Device::Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto core = core_;
  auto strand = asio::make_strand(core->ctx);
  auto sock = std::make_shared<tcp::socket>(strand);
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Invalid address {}: {}", host, ec.message()));
  tcp::endpoint ep(addr, port);
  sock->open(ep.protocol(), ec);
  if (!ec && core->opts.misbehave.receiveBuffer > 0) {
    sock->set_option(asio::socket_base::receive_buffer_size(core->opts.misbehave.receiveBuffer), ec);
  }
  if (!ec && !core->opts.localAddress.empty()) {
    auto local = asio::ip::make_address(core->opts.localAddress, ec);
    if (!ec) sock->bind(tcp::endpoint(local, 0), ec);
  }
  if (ec) return util::err::Fail(util::err::Errorf("Cannot open the socket: {}", ec.message()));

  auto result = std::make_shared<std::promise<util::err::Status>>();
  auto fut = result->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto finish = [result, once](util::err::Status st) {
    if (!once->exchange(true)) result->set_value(std::move(st));
  };
  auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
  timer->async_wait([sock](const asio::error_code& tec) {
    if (tec) return;
    asio::error_code ignored;
    sock->close(ignored);
  });
  sock->async_connect(ep, [core, sock, strand, timer, timeout, finish](const asio::error_code& cec) {
    timer->cancel();
    if (cec) {
      finish(util::err::Fail(util::err::Errorf("Cannot connect: {}", cec.message())));
      return;
    }
    core->OnConnected(strand, std::move(*sock), finish, timeout);
  });
  if (fut.wait_for(timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    return util::err::Fail("Cannot connect: timed out");
  }
  return fut.get();
}

util::err::Result<std::uint16_t> Device::Listen(const std::string& address, std::uint16_t port) {
  auto strand = asio::make_strand(core_->ctx);
  auto acc = std::make_shared<tcp::acceptor>(strand);
  asio::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Invalid address {}: {}", address, ec.message()));
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && core_->opts.misbehave.receiveBuffer > 0) {
    // Accepted sockets take it over from the listening one.
    acc->set_option(asio::socket_base::receive_buffer_size(core_->opts.misbehave.receiveBuffer), ec);
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::err::Fail(util::err::Errorf("Cannot listen on {}:{}: {}", address, port, ec.message()));
  std::uint16_t bound = acc->local_endpoint(ec).port();
  std::shared_ptr<tcp::acceptor> old;
  {
    std::lock_guard lk(core_->mu);
    old = std::move(core_->acceptor);
    core_->acceptor = acc;
  }
  if (old) asio::post(old->get_executor(), [old] {
      asio::error_code ignored;
      old->close(ignored);
    });
  asio::dispatch(acc->get_executor(), [core = core_, acc] { core->AcceptNext(acc); });
  return bound;
}

void Device::StopListening() {
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lk(core_->mu);
    acc = std::move(core_->acceptor);
  }
  if (!acc) return;
  std::promise<void> closed;
  auto fut = closed.get_future();
  asio::post(acc->get_executor(), [acc, &closed] {
    asio::error_code ec;
    acc->close(ec);
    closed.set_value();
  });
  fut.wait();
}

void Device::Close() {
  if (auto s = core_->Current()) s->Close();
}

bool Device::Connected() const {
  std::lock_guard lk(core_->mu);
  return core_->session != nullptr;
}

bool Device::HandshakeDone() const {
  std::lock_guard lk(core_->mu);
  return core_->handshakeDone;
}

bool Device::WaitHandshake(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->handshakeAnswered; });
}

bool Device::WaitDisconnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->session == nullptr; });
}

bool Device::WaitSessions(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->sessionsMade >= n; });
}

HandshakeRecord Device::GatewayHandshake() const {
  std::lock_guard lk(core_->mu);
  return core_->gwRecord;
}

Bytes Device::HandshakeRequestBytes() const {
  std::lock_guard lk(core_->mu);
  return core_->hsBytes;
}

void Device::On(std::uint16_t command, Handler handler) {
  std::lock_guard lk(core_->mu);
  auto copy = std::make_shared<HandlerTable>(*core_->handlers);
  if (handler) {
    copy->handlers[command] = std::move(handler);
  } else {
    copy->handlers.erase(command);
  }
  core_->handlers = std::move(copy);
}

void Device::SetDefaultCode(std::uint16_t code) { core_->defaultCode = code; }

void Device::SetFault(Fault fault) {
  std::lock_guard lk(core_->mu);
  core_->faults[-1] = std::move(fault);
}

void Device::SetFault(std::uint16_t command, Fault fault) {
  std::lock_guard lk(core_->mu);
  core_->faults[command] = std::move(fault);
}

void Device::ClearFaults() {
  std::lock_guard lk(core_->mu);
  core_->faults.clear();
}

void Device::SetSilent(bool silent) { core_->silent = silent; }
void Device::SetAnswerKeepAlive(bool answer) { core_->answerKeepAlive = answer; }

std::vector<Request> Device::Requests() const {
  std::lock_guard lk(core_->mu);
  return core_->log;
}

std::vector<Request> Device::Requests(std::uint16_t command) const {
  std::lock_guard lk(core_->mu);
  std::vector<Request> out;
  for (const auto& r : core_->log) {
    if (r.header.Command == command) out.push_back(r);
  }
  return out;
}

std::optional<Request> Device::WaitFor(const std::function<bool(const Request&)>& pred,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = 0;
  for (;;) {
    if (scanned > core_->log.size()) scanned = 0;  // the log was cleared
    for (; scanned < core_->log.size(); ++scanned) {
      if (pred(core_->log[scanned])) return core_->log[scanned];
    }
    if (core_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (; scanned < core_->log.size(); ++scanned) {
        if (pred(core_->log[scanned])) return core_->log[scanned];
      }
      return std::nullopt;
    }
  }
}

std::optional<Request> Device::WaitForCommand(std::uint16_t command, std::chrono::milliseconds timeout) const {
  return WaitFor([command](const Request& r) { return r.header.Command == command; }, timeout);
}

bool Device::WaitForCount(const std::function<bool(const Request&)>& pred, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& r : core_->log) {
      if (pred(r)) ++k;
    }
    return k >= n;
  });
}

void Device::ClearLog() {
  std::lock_guard lk(core_->mu);
  core_->log.clear();
}

namespace {

util::err::Status NotReady() { return util::err::Fail("The simulated device has no finished handshake"); }

}  // namespace

util::err::Status Device::SendEvent(ByteSpan record, std::uint32_t param2, std::uint16_t code) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return NotReady();
  Header h = MakeHeader(core_->opts.id, cmd::kNotifyEvent, core_->ownSeq++);
  h.Code = code;
  h.Param2 = param2;
  s->Post([h, payload = Bytes(record.begin(), record.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(payload)); });
  ++core_->nEvents;
  return util::err::Ok();
}

bool Device::OfferEvents(std::uint32_t n) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return false;
  s->OfferEvents(n);
  return true;
}

util::err::Result<std::uint16_t> Device::SendRequest(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                                                     ByteSpan payload, std::uint16_t code) {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return std::unexpected(NotReady().error());
  Header h = MakeHeader(core_->opts.id, static_cast<cmd::Command>(command), core_->ownSeq++);
  h.Code = code;
  h.Param1 = param1;
  h.Param2 = param2;
  {
    std::lock_guard lk(core_->mu);
    core_->ownPending.insert({command, h.SequenceNO});
  }
  s->Post([h, p = Bytes(payload.begin(), payload.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(p)); });
  ++core_->nEvents;
  return h.SequenceNO;
}

util::err::Status Device::SendKeepAlive() {
  auto s = core_->Current();
  if (!s || !HandshakeDone()) return NotReady();
  Header h = MakeHeader(core_->opts.id, cmd::kKeepAlive, core_->ownSeq++);
  h.Param1 = UnixNow();
  s->Post([h](detail::Session& ss) { ss.SendOwn(h, {}); });
  ++core_->nKeepAlivesSent;
  return util::err::Ok();
}

util::err::Status Device::SendPacket(const Header& header, ByteSpan payload) {
  auto s = core_->Current();
  if (!s) return NotReady();
  s->Post([h = header, p = Bytes(payload.begin(), payload.end())](detail::Session& ss) mutable { ss.SendOwn(h, std::move(p)); });
  return util::err::Ok();
}

util::err::Status Device::SendRaw(Bytes bytes) {
  auto s = core_->Current();
  if (!s) return NotReady();
  s->Post([b = std::move(bytes)](detail::Session& ss) mutable { ss.SendRawBytes(std::move(b)); });
  return util::err::Ok();
}

DeviceState& Device::State() { return core_->state; }
std::shared_ptr<DeviceState> Device::SharedState() { return std::shared_ptr<DeviceState>(core_, &core_->state); }

Stats Device::GetStats() const {
  Stats s;
  s.packets = core_->nPackets;
  s.replies = core_->nReplies;
  s.keepAlivesAnswered = core_->nKeepAlivesAnswered;
  s.keepAlivesSent = core_->nKeepAlivesSent;
  s.keepAliveResponses = core_->nKeepAliveResponses;
  s.events = core_->nEvents;
  s.eventsShed = core_->nEventsShed;
  s.sessions = core_->nSessions;
  s.handshakes = core_->nHandshakes;
  s.junkPackets = core_->nJunk;
  return s;
}

}  // namespace relvane::tools::devsim
