// The write queue of a session: items in order, then the producers'
// batches; a fault can split an item into timed pieces.

#include <algorithm>

#include "tools/devsim/session.h"

namespace relvane::tools::devsim::detail {

// All fragments form one queue item, so no other item's bytes can come between them.
void Session::SendOwn(Header h, Bytes payload) {
  if (closed_) return;
  OutItem item;
  item.parts = EncodeFragments(h, payload, gwMax_, OutCipher());
  Queue(std::move(item));
}

// The bytes go out exactly as given, with no header, splitting or encryption added.
void Session::SendRawBytes(Bytes b) {
  OutItem item;
  item.parts.push_back(std::move(b));
  Queue(std::move(item));
}

void Session::Queue(OutItem item) {
  if (closed_) return;
  outq_.push_back(std::move(item));
  WriteNext();
}

void Session::WriteNext() {
  // One write runs at a time, since overlapping async_write calls on a stream could mix their
  // bytes. Queue may therefore call this freely; the running write's completion picks up what was
  // added.
  if (writing_ || closed_) return;
  if (outq_.empty() && !producers_.empty()) {
    // Floods refill the queue one batch at a time, as the socket takes them.
    OutItem batch;
    batch.parts.emplace_back();
    // A producer returning false is finished and removed, but the batch it just filled is still
    // sent.
    if (!producers_.front()(batch.parts.back())) producers_.pop_front();
    if (!batch.parts.back().empty()) outq_.push_back(std::move(batch));
  }
  if (outq_.empty()) return;
  writing_ = true;
  // The buffers below only point into this item, so it stays at the front of the queue until its
  // write has completed.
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
  // With a split of 10, a 25-byte item goes out as 10, 10 and 5.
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
                        // writing_ stays true through the pause, so nothing queued meanwhile can
                        // cut in between the pieces. The handler holds the timer, which would
                        // otherwise be destroyed and cancelled.
                        t->async_wait([self, t](const asio::error_code&) {
                          self->writing_ = false;
                          self->WriteNext();
                        });
                      }));
  });
}

void Session::OnWritten(const asio::error_code& ec) {
  if (ec) {
    Finish();
    return;
  }
  if (!outq_.empty()) outq_.pop_front();
  writing_ = false;
  WriteNext();
}

}  // namespace relvane::tools::devsim::detail
