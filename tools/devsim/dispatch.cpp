// A received request: joined from its fragments, logged, handed to its
// handler, and the reply (or the fault set for it) queued.

#include "tools/devsim/session.h"
#include "util/log/log.h"

namespace relvane::tools::devsim::detail {

void Session::HandlePacket(Packet p) {
  Bytes raw;
  // The wire bytes are rebuilt here because Add takes the packet away. Only a handshake request on
  // a connection not yet handshaken needs them.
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
  // No value means more fragments are still to come; nothing is counted or logged until the
  // request is whole.
  if (!*added) return;
  auto& joined = **added;
  Request req;
  req.header = joined.header;
  req.payload = std::move(joined.payload);
  req.fragments = std::move(joined.fragments);
  req.session = number;
  req.received = std::chrono::steady_clock::now();
  ++dev_->nPackets;
  // Logging comes before dispatch, so keep-alives, responses and commands left unanswered appear
  // in the log too, and a waiting test may wake before the reply is sent.
  dev_->Record(req);
  Dispatch(req, std::move(raw));
}

void Session::Dispatch(const Request& req, Bytes raw) {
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
  // The gateway's answer to the device's own request is known by its response flag or by the pair
  // SendRequest registered. Replying to it would start a needless exchange.
  if (h.IsResponse() || dev_->TakeOwnPending(h.Command, h.SequenceNO)) return;
  if (dev_->silent) return;
  Reply reply;
  if (auto handler = dev_->FindHandler(h.Command)) {
    reply = handler(req, dev_->state);
  } else {
    reply = Reply::Error(dev_->defaultCode);
  }
  // The handler has already run, so its state changes stand even when the fault replaces or
  // suppresses the reply. Taking the fault uses up one of its times: with times = 1 the next
  // command is answered normally.
  Respond(req, std::move(reply), dev_->TakeFault(h.Command, true));
}

void Session::Respond(const Request& req, Reply reply, std::optional<Fault> fault) {
  if (fault && fault->close) {
    Finish();
    return;
  }
  if ((fault && fault->noReply) || !reply.send) return;
  Header h = MakeHeader(req.header.DeviceID != 0 ? req.header.DeviceID : dev_->opts.id, req.header.Command,
                        req.header.SequenceNO);
  h.Flag = kFlagResponse;
  h.Code = fault && fault->code ? *fault->code : reply.code;
  if (fault && fault->payload) reply.payload = *fault->payload;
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
  // The reply's own limit wins, then the device option, then the gateway's limit: with no reply
  // limit, an option of 512 and a gateway limit of 1024, fragments are made for 512.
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

void Session::ApplyFaultAndQueue(OutItem item, const std::optional<Fault>& fault, std::chrono::milliseconds delay) {
  bool duplicate = false;
  if (fault) {
    if (fault->holdUntil && !fault->holdUntil->load()) {
      // Looked at again shortly, on the session's strand, until it is set.
      auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(2));
      // The handler owns the session, the timer and the item, so all last until it fires. Waiting
      // comes before any change to the item, so repeated passes do not add the junk twice.
      timer->async_wait([self = shared_from_this(), timer, item = std::move(item), fault = *fault,
                         delay](const asio::error_code&) mutable {
        self->ApplyFaultAndQueue(std::move(item), std::optional<Fault>(std::move(fault)), delay);
      });
      return;
    }
    if (!fault->junk.empty()) item.parts.insert(item.parts.begin(), fault->junk);
    if (fault->splitWrites > 0) {
      // Joining the parts lets pieces cross packet borders: 3 junk bytes and a 40-byte packet with
      // splitWrites = 10 make pieces of 10, 10, 10, 10 and 3.
      Bytes flat;
      for (auto& p : item.parts) flat.insert(flat.end(), p.begin(), p.end());
      item.parts.assign(1, std::move(flat));
      item.split = fault->splitWrites;
    }
    // A fault's delay replaces the device's reply delay and is not added to it: 50 ms over a reply
    // delay of 20 ms waits 50 ms.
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

}  // namespace relvane::tools::devsim::detail
