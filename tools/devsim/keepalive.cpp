// Keep-alives: the gateway's answered, the device's own sent on a timer.

#include "tools/devsim/session.h"

namespace relvane::tools::devsim::detail {

// A fault taken for this command can close the session, withhold the answer or replace its code.
// Otherwise the answer echoes the request's device id and sequence number.
void Session::AnswerKeepAlive(const Header& req) {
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

void Session::StartOwnKeepAlive() {
  // An existing timer makes a second call a no-op, so a session never runs two chains.
  if (dev_->opts.keepAliveInterval.count() <= 0 || kaTimer_) return;
  kaTimer_ = std::make_unique<asio::steady_timer>(strand_);
  ArmOwnKeepAlive();
}

void Session::ArmOwnKeepAlive() {
  kaTimer_->expires_after(dev_->opts.keepAliveInterval);
  // The handler's shared pointer keeps the session alive while a wait is pending.
  kaTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    if (!self->dev_->silent) {
      Header h = MakeHeader(self->dev_->opts.id, cmd::kKeepAlive, self->dev_->ownSeq++);
      h.Param1 = UnixNow();
      self->SendOwn(h, {});
      ++self->dev_->nKeepAlivesSent;
    }
    // Re-arming while silent too lets keep-alives resume once the device speaks again.
    self->ArmOwnKeepAlive();
  });
}

}  // namespace relvane::tools::devsim::detail
