#include "proto/handler/receive/receive.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "proto/handler/receive/reply_router.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "proto/socket/io/worker_pool.h"
#include "proto/socket/limits.h"
#include "proto/socket/queue/queue.h"
#include "util/log/drops.h"
#include "util/log/log.h"

namespace relvane::proto::handler::receive {

namespace {

using proto::packet::cmd::Command;
using socket::connection::Conn;
using util::err::Error;
using util::err::Status;
using Clock = std::chrono::steady_clock;

std::mutex g_receiversMu;
std::shared_ptr<EventReceiver> g_eventReceiver;
std::shared_ptr<ServerMatchReceiver> g_matchReceiver;

// Unsolicited packets are handled off the I/O threads on bounded pools, one
// for events and one for server-matching requests, so a burst of one kind
// never delays the other.
socket::io::WorkerPool& EventPool() {
  static auto* pool = new socket::io::WorkerPool(4, socket::GetLinkLimits().UnsolicitedQueue, "event");
  return *pool;
}
socket::io::WorkerPool& MatchPool() {
  static auto* pool = new socket::io::WorkerPool(8, socket::GetLinkLimits().UnsolicitedQueue, "server-matching");
  return *pool;
}

template <typename Receiver, typename Call>
void Dispatch(socket::io::WorkerPool& pool, std::shared_ptr<Receiver> receiver, const ConnPtr& conn,
              const SimplePacket& p, Call call) {
  if (!receiver) {
    conn->Log().WithField("hdr", p.Header).Debug("No receiver for the packet");
    return;
  }
  auto queued = pool.Post([receiver = std::move(receiver), conn, p, call] { (void)call(*receiver, conn, p); });
  if (queued) return;
  if (queued.error().GetCode() == util::err::Code::kResourceExhausted) {
    conn->Log().WithField("hdr", p.Header).Warn("Too many unsolicited packets. Drop the packet");
    return;
  }
  // No thread for the packet (none could be started): said as it is, once
  // and then at most once per interval for the whole pool, since every
  // packet of every device meets the same refusal while it lasts.
  static std::mutex mu;
  static util::log::DropLog drops;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mu);
    n = drops.Drop();
  }
  if (n == 0) return;
  conn->Log().WithField("hdr", p.Header).Warn(util::log::DropText(
      fmt::format("Cannot handle the packet: {}. Drop the packet", queued.error()), n, "packets dropped"));
}

// Why the replies awaited on a link will not come: the link, by device and
// address, and the cause of its end.
Error LinkEnded(const ConnPtr& conn, const Error& cause) {
  const auto id = conn->WithState([](const Conn::TableState& s) -> std::optional<std::uint32_t> {
    if (s.sysInfo) return s.sysInfo->ID;
    return std::nullopt;
  });
  const std::string who = id ? fmt::format("device {} at {}", *id, conn->RemoteAddress()) : conn->RemoteAddress();
  return util::err::Wrap(fmt::format("The link to {} closed", who), cause);
}

// How many of the numbers a link gave out last count as asked for: a reply
// under one of them that finds no waiter came after its call had ended.
constexpr std::uint16_t kLateReplyWindow = 4096;

// The state of one running loop and its keep-alive watchdog; touched only on
// the link's strand.
struct Loop : std::enable_shared_from_this<Loop> {
  enum class Phase { Silence, Sending, Answer, Ended };

  std::weak_ptr<Conn> weak;
  std::uint32_t deviceID = 0;
  socket::tcp::TCPHandler* tcp = nullptr;
  socket::connection::ConnectionHandler* conns = nullptr;
  DirectPacketHandler* direct = nullptr;
  std::function<void()> onEnd;

  ReplyRouter replies;
  // Replies that came after their calls had ended, for the link's summary.
  util::log::DropLog lateReplies;
  // Whether the loop has dropped the link for a reply past its limits.
  bool dropped = false;
  asio::steady_timer timer;
  Phase phase = Phase::Silence;
  Clock::time_point armedAt{};
  Clock::time_point lastActivity{};
  bool activityWhileSending = false;
  // The budget of the device's own packets (LinkLimits::OwnPacketRate and
  // OwnPacketBurst) and whether the device is past it: one warning when an
  // episode starts, not one per packet.
  double ownTokens = 0;
  Clock::time_point ownRefilled{};
  bool overBudget = false;

  explicit Loop(const Conn::Strand& strand) : timer(strand) {}

  void ArmSilence() {
    phase = Phase::Silence;
    armedAt = Clock::now();
    auto ka = std::chrono::milliseconds(settings::GetTimeoutConfig().KeepAliveTimeout);
    timer.expires_at(armedAt + ka);
    Wait();
  }

  void Wait() {
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->OnTimer();
    });
  }

  void Activity(const ConnPtr& conn) {
    lastActivity = Clock::now();
    switch (phase) {
      case Phase::Silence:
        // The silence timer is re-armed lazily when it fires.
        if (util::log::Enabled(util::log::Level::Trace)) conn->Log().Trace("Packet received");
        break;
      case Phase::Sending:
        activityWhileSending = true;
        break;
      case Phase::Answer:
        conn->Log().Debug("Packet received. Reset keep alive");
        timer.cancel();
        ArmSilence();
        break;
      case Phase::Ended:
        break;
    }
  }

  void OnTimer() {
    auto conn = weak.lock();
    if (!conn || phase == Phase::Ended) return;
    if (phase == Phase::Silence) {
      if (lastActivity > armedAt) {
        // Packets came in meanwhile: the silence counts from the last one.
        armedAt = lastActivity;
        auto ka = std::chrono::milliseconds(settings::GetTimeoutConfig().KeepAliveTimeout);
        timer.expires_at(lastActivity + ka);
        Wait();
        return;
      }
      conn->Log().Warn("Keep alive timeout. Send keep alive Packet");
      phase = Phase::Sending;
      activityWhileSending = false;
      auto self = shared_from_this();
      auto st = tcp->QueueSyncPacket(conn, command::conn::MakeKeepAliveRequest(deviceID),
                                     [self](Status s) { self->OnKeepAliveSent(std::move(s)); });
      if (!st) OnKeepAliveSent(std::move(st));
      return;
    }
    if (phase == Phase::Answer) {
      conn->Log().Error("Can not receive the keep alive response. Close the connection");
      phase = Phase::Ended;
      conns->Delete(conn);
    }
  }

  void OnKeepAliveSent(Status st) {
    auto conn = weak.lock();
    if (!conn || phase != Phase::Sending) return;
    if (!st) {
      conn->Log().Error("Cannot send a keep alive packet. Close the connection");
      phase = Phase::Ended;
      conns->Delete(conn);
      return;
    }
    if (activityWhileSending) {
      conn->Log().Debug("Packet received. Reset keep alive");
      ArmSilence();
      return;
    }
    phase = Phase::Answer;
    timer.expires_after(std::chrono::milliseconds(settings::GetTimeoutConfig().CmdTimeout));
    Wait();
  }

  void OnPacket(const ConnPtr& conn, SimplePacket p) {
    // Packets still buffered when the loop dropped the link for abuse are
    // not looked at.
    if (dropped) return;
    Activity(conn);
    if (direct->HandleDirect(conn, p)) {
      OwnPacket(conn);
      return;
    }
    const auto hdr = p.Header;
    auto routed = replies.Route(conn, std::move(p));
    switch (routed.outcome) {
      case ReplyRouter::Outcome::Offered:
      case ReplyRouter::Outcome::Duplicate:
        return;
      case ReplyRouter::Outcome::NotQueued:
        NotQueued(conn, hdr);
        return;
      case ReplyRouter::Outcome::OverLimit:
        Drop(conn, hdr, routed.handoff.get(), std::move(*routed.error));
        return;
    }
  }

  // A packet that no request waits for. Mostly the reply to a request whose
  // call ended before it came (its client's deadline or cancel): normal, and
  // dropped quietly, a debug line each and one line per link at most every
  // 10 s with their number, however many such calls a client makes. A reply
  // under a number the gateway has not given out lately is the device's
  // fault and is warned about as such.
  void NotQueued(const ConnPtr& conn, const proto::packet::PacketHeader& hdr) {
    if (RecentlyAsked(conn, hdr.SequenceNO)) {
      if (util::log::Enabled(util::log::Level::Debug)) {
        conn->Log().WithField("hdr", hdr).Debug("Dropped a reply that came after its call had ended");
      }
      if (const auto n = lateReplies.Drop(); n == 1) {
        conn->Log().Info("Dropped a reply that came after its call had ended");
      } else if (n > 1) {
        conn->Log().Info(fmt::format("Dropped {} replies that came after their calls had ended", n));
      }
    } else if (util::log::Enabled(util::log::Level::Warn)) {
      conn->Log().WithField("hdr", hdr).Warn("Packet is not in the command queue");
    }
    OwnPacket(conn);
  }

  // Whether the number is one of the last kLateReplyWindow the link has
  // given out (it numbers every packet it sends in turn).
  static bool RecentlyAsked(const ConnPtr& conn, std::uint16_t seq) {
    const std::uint16_t next = conn->WithState([](const Conn::TableState& s) { return s.seqNO; });
    const auto back = static_cast<std::uint16_t>(next - seq);
    return back >= 1 && back <= kLateReplyWindow;
  }

  // Counts a packet that answers none of the gateway's requests. Once the
  // budget is spent the link is not read until it holds enough for a few
  // milliseconds' worth again, so a flooding device costs an I/O thread a
  // bounded share and a timer wake-up every few milliseconds, not a read
  // per packet.
  void OwnPacket(const ConnPtr& conn) {
    const auto& limits = socket::GetLinkLimits();
    if (limits.OwnPacketRate <= 0) return;  // no budget
    const auto now = Clock::now();
    if (ownRefilled == Clock::time_point{}) {
      ownTokens = limits.OwnPacketBurst;
    } else {
      ownTokens = std::min(limits.OwnPacketBurst,
                           ownTokens + limits.OwnPacketRate * std::chrono::duration<double>(now - ownRefilled).count());
    }
    ownRefilled = now;
    if (overBudget && ownTokens >= limits.OwnPacketBurst) {
      overBudget = false;
      conn->Log().Info("Packets of the device's own are within the limit again");
    }
    ownTokens -= 1;
    if (ownTokens >= 1) return;
    if (!overBudget) {
      overBudget = true;
      conn->Log().Warn(fmt::format("Too many packets of the device's own: more than {} a second and {} at once. "
                                   "Read the link at that rate",
                                   limits.OwnPacketRate, limits.OwnPacketBurst));
    }
    const double resume = std::max(1.0, limits.OwnPacketRate * 0.01);
    conn->PauseReading(now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((resume - ownTokens) / limits.OwnPacketRate)));
  }

  // A reply past its limits: the exchange waiting for it (if any) ends with
  // the error at once, and the link is dropped.
  void Drop(const ConnPtr& conn, const proto::packet::PacketHeader& hdr, socket::queue::ReplyHandoff* handoff,
            Error e) {
    conn->Log().WithField("hdr", hdr).Error(fmt::format("{}. Close the connection", e.Text()));
    if (handoff) handoff->Fail(std::move(e));
    dropped = true;
    conn->Close();
  }

  void OnEnd(const ConnPtr& conn, const Error& cause) {
    Error e = util::err::Wrap("Cannot receive packet in the loop", cause);
    conn->Log().Error(e.Text());
    // Named before the table forgets the link's device.
    Error ended = LinkEnded(conn, cause);
    conns->Delete(conn);
    // Requests still waiting for a reply on this link will get none: they
    // end now, naming the link, instead of at their time-outs (a face scan
    // waits a minute). The link is closed first, so a request queued
    // meanwhile fails its send rather than waiting.
    conn->Close();
    socket::queue::EndLink(conn, ended);
    switch (phase) {
      case Phase::Answer:
      case Phase::Sending:
        conn->Log().Warn("Channel closed waiting for keep alive response. Stop keep alive");
        break;
      case Phase::Silence:
        conn->Log().Debug("Channel closed. Stop keep alive");
        break;
      case Phase::Ended:
        break;
    }
    phase = Phase::Ended;
    timer.cancel();
    conn->Log().Info("End receiving packets");
    if (onEnd) {
      auto f = std::move(onEnd);
      onEnd = nullptr;
      f();
    }
  }
};

}  // namespace

void SetEventReceiver(std::shared_ptr<EventReceiver> receiver) {
  std::lock_guard lock(g_receiversMu);
  g_eventReceiver = std::move(receiver);
}

void SetServerMatchReceiver(std::shared_ptr<ServerMatchReceiver> receiver) {
  std::lock_guard lock(g_receiversMu);
  g_matchReceiver = std::move(receiver);
}

bool DefaultDirectPacketHandler::HandleDirect(const ConnPtr& conn, const SimplePacket& p) {
  const auto& h = p.Header;
  switch (h.Command) {
    case Command::VL2_CMD_KEEP_ALIVE: {
      if (h.IsResponse()) {
        if (util::log::Enabled(util::log::Level::Trace)) conn->Log().Trace("Received keep alive response");
        return true;
      }
      // Requests still buffered when the link was closed get no answer.
      if (conn->IsClosed()) return true;
      if (util::log::Enabled(util::log::Level::Trace)) conn->Log().Trace("Send keep alive response");
      (void)tcpHandler_.QueueRespPacket(conn, command::conn::MakeKeepAliveResponse(h.DeviceID, h.SequenceNO),
                                        nullptr);
      return true;
    }
    case Command::VL2_CMD_NOTIFY_EVENT: {
      std::shared_ptr<EventReceiver> r;
      {
        std::lock_guard lock(g_receiversMu);
        r = g_eventReceiver;
      }
      if (r && r->RunsInline()) {
        (void)r->HandleNotifyEvent(conn, p);
        return true;
      }
      Dispatch(EventPool(), std::move(r), conn, p,
               [](EventReceiver& rc, const ConnPtr& c, const SimplePacket& pk) { return rc.HandleNotifyEvent(c, pk); });
      return true;
    }
    case Command::VL2_CMD_NOTIFY_CONFIG:
    case Command::VL2_CMD_NOTIFY_INPUT:
    case Command::VL2_CMD_NOTIFY_ALARM:
    case Command::VL2_CMD_NOTIFY_STATUS:
      conn->Log().Warn(fmt::format("Ignore notify command: {}", h));
      return true;
    case Command::VL2_CMD_SERVER_VERIFY:
    case Command::VL2_CMD_SERVER_IDENTIFY:
    case Command::VL2_CMD_CHECK_APB_VIOLATION:
    case Command::VL2_CMD_QUERY_USER_PHRASE: {
      std::shared_ptr<ServerMatchReceiver> r;
      {
        std::lock_guard lock(g_receiversMu);
        r = g_matchReceiver;
      }
      Dispatch(MatchPool(), std::move(r), conn, p,
               [](ServerMatchReceiver& rc, const ConnPtr& c, const SimplePacket& pk) { return rc.HandleRequest(c, pk); });
      return true;
    }
    default:
      break;
  }
  if (h.IsAck()) {
    if (util::log::Enabled(util::log::Level::Trace)) conn->Log().Trace("Ignore ACK");
    return true;
  }
  return false;
}

void DefaultAsyncPacketHandler::Start(const ConnPtr& conn, std::uint32_t deviceID, std::function<void()> onEnd) {
  conn->Log().Info("Start receiving packets");
  auto loop = std::make_shared<Loop>(conn->GetStrand());
  loop->weak = conn;
  loop->deviceID = deviceID;
  loop->tcp = &tcpHandler_;
  loop->conns = &connHandler_;
  loop->direct = &directHandler_;
  loop->onEnd = std::move(onEnd);
  asio::post(conn->GetStrand(), [loop] { loop->ArmSilence(); });
  std::weak_ptr<Conn> weak = conn;
  conn->StartReading(
      [loop, weak](SimplePacket p) {
        if (auto c = weak.lock()) loop->OnPacket(c, std::move(p));
      },
      [loop, weak](Error e) {
        if (auto c = weak.lock()) loop->OnEnd(c, e);
      });
}

void DefaultAsyncPacketHandler::Run(const ConnPtr& conn, std::uint32_t deviceID) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  Start(conn, deviceID, [done] { done->set_value(); });
  fut.wait();
}

DirectPacketHandler& GetDirectPacketHandler() {
  static auto* h = new DefaultDirectPacketHandler(socket::tcp::GetTCPHandler());
  return *h;
}

AsyncPacketHandler& GetAsyncPacketHandler() {
  static auto* h = new DefaultAsyncPacketHandler(socket::tcp::GetTCPHandler(),
                                                 socket::connection::GetConnectionHandler(), GetDirectPacketHandler());
  return *h;
}

}  // namespace relvane::proto::handler::receive
