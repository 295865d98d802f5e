#pragma once

// The server side of the streams a service writes to its client (status
// changes, real-time events, matching requests), in one form for all three.
//
// A stream holds no thread: it waits for its subscription's queue to call it
// back, writes one message at a time and learns from gRPC that the client has
// gone. The number of streams open at once is bounded (SetMaxStreams); a
// stream past the bound is refused with RESOURCE_EXHAUSTED before anything
// is subscribed.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

namespace relvane::gateway::service {

// The bound on open streams until SetMaxStreams says otherwise.
inline constexpr std::size_t kDefaultMaxStreams = 4096;

// Sets the bound on the streams open at once, over the three kinds together.
// Called at start-up, before the RPC server is built.
void SetMaxStreams(std::size_t max);
std::size_t MaxStreams();
// The streams open at the moment.
std::size_t OpenStreams();

// A place among the open streams, held from the subscription to the end of
// the stream; none when the bound is reached.
class StreamSlot {
 public:
  static std::unique_ptr<StreamSlot> Take();
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  StreamSlot() = default;
};

// The RESOURCE_EXHAUSTED answer to a stream past the bound.
grpc::Status TooManyStreams();

// What a stream writes: the messages of one subscription, taken without
// waiting. The calls come one at a time, Release last and once. Take and the
// three endings may run inside a `wake`, that is on the thread that fed or
// closed the queue and under whatever locks it holds there, so they take
// none of those; Release runs when gRPC is done with the stream, on a thread
// of its own, and may.
template <typename Msg>
class StreamSource {
 public:
  virtual ~StreamSource() = default;

  enum class Next { kMessage, kWait, kEnd };
  // kMessage: `msg` holds the next message; `more` says whether further ones
  // are ready at once (the transport may then hold this one back and send
  // them together). kWait: nothing yet; `wake` is called once, from another
  // thread, when there may be something. kEnd: the subscription has ended.
  virtual Next Take(Msg& msg, bool& more, std::function<void()> wake) = 0;
  // How the stream ends: after kEnd, after the client has gone, after a
  // message could not be sent. Each logs what the gateway logs for it.
  virtual grpc::Status Ended() = 0;
  virtual grpc::Status Cancelled() = 0;
  virtual grpc::Status WriteFailed() = 0;
  // Gives the subscription back; no `wake` of this source is kept after it.
  virtual void Release() = 0;
};

// The reactor of one stream: sends the headers (the subscription is in place),
// then writes what the source gives, one message at a time, until the source
// ends, a write fails or the client cancels. It deletes itself when gRPC is
// done with it; a `wake` that comes later finds it gone and does nothing.
template <typename Msg>
class StreamReactor final : public grpc::ServerWriteReactor<Msg> {
 public:
  // A stream that ends at once with `status`.
  static grpc::ServerWriteReactor<Msg>* Refuse(grpc::Status status) {
    auto* r = new StreamReactor(nullptr, nullptr);
    r->Finish(std::move(status));
    return r;
  }

  // Starts the stream over `source`, holding `slot` to its end.
  static grpc::ServerWriteReactor<Msg>* Start(std::unique_ptr<StreamSource<Msg>> source,
                                              std::unique_ptr<StreamSlot> slot) {
    auto* r = new StreamReactor(std::move(source), std::move(slot));
    r->StartSendInitialMetadata();
    auto core = r->core_;
    std::unique_lock lock(core->mu);
    r->PumpLocked(lock);
    return r;
  }

  void OnWriteDone(bool ok) override {
    auto core = core_;
    std::unique_lock lock(core->mu);
    writing_ = false;
    if (!ok) {
      FinishLocked(lock, [this] { return core_->source->WriteFailed(); });
      return;
    }
    PumpLocked(lock);
  }

  void OnCancel() override {
    auto core = core_;
    std::unique_lock lock(core->mu);
    FinishLocked(lock, [this] { return core_->source->Cancelled(); });
  }

  void OnDone() override {
    auto core = core_;
    {
      std::lock_guard lock(core->mu);
      core->reactor = nullptr;  // a late `wake` finds nobody
    }
    if (core->source) core->source->Release();
    delete this;
  }

 private:
  // What outlives the reactor for as long as a `wake` on its way needs it.
  // The lock guards the reactor's state as well.
  struct Core {
    std::mutex mu;
    StreamReactor* reactor = nullptr;
    std::unique_ptr<StreamSource<Msg>> source;
  };

  StreamReactor(std::unique_ptr<StreamSource<Msg>> source, std::unique_ptr<StreamSlot> slot)
      : core_(std::make_shared<Core>()), slot_(std::move(slot)) {
    core_->reactor = this;
    core_->source = std::move(source);
  }

  std::function<void()> Waker() {
    return [weak = std::weak_ptr<Core>(core_)] {
      auto core = weak.lock();
      if (!core) return;
      std::unique_lock lock(core->mu);
      if (core->reactor != nullptr) core->reactor->PumpLocked(lock);
    };
  }

  // Starts the next write, or waits, or ends the stream. At most one write
  // is in flight; nothing starts once the stream is finishing.
  void PumpLocked(std::unique_lock<std::mutex>& lock) {
    if (finishing_ || writing_) return;
    bool more = false;
    switch (core_->source->Take(msg_, more, Waker())) {
      case StreamSource<Msg>::Next::kMessage: {
        grpc::WriteOptions opts;
        if (more) opts.set_buffer_hint();
        writing_ = true;
        this->StartWrite(&msg_, opts);
        return;
      }
      case StreamSource<Msg>::Next::kWait:
        return;
      case StreamSource<Msg>::Next::kEnd:
        FinishLocked(lock, [this] { return core_->source->Ended(); });
        return;
    }
  }

  // Finishes once, with the status `why` gives; the subscription goes back
  // in OnDone.
  template <typename Why>
  void FinishLocked(std::unique_lock<std::mutex>&, Why&& why) {
    if (finishing_ || !core_->source) return;
    finishing_ = true;
    this->Finish(why());
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<StreamSlot> slot_;
  Msg msg_;
  bool writing_ = false;
  bool finishing_ = false;
};

// Logs the first refusal after streams were accepted, so that a client
// that keeps trying does not flood the log.
void NoteRefusedStream();
void NoteOpenedStream();

// A stream call: takes a place among the open streams, subscribes through
// `subscribe` (which fills the source or says why it cannot) and starts the
// stream; refused at once past the bound or when the subscription fails.
template <typename Msg, typename Subscribe>
grpc::ServerWriteReactor<Msg>* OpenStream(Subscribe&& subscribe) {
  auto slot = StreamSlot::Take();
  if (!slot) {
    NoteRefusedStream();
    return StreamReactor<Msg>::Refuse(TooManyStreams());
  }
  NoteOpenedStream();
  std::unique_ptr<StreamSource<Msg>> source;
  if (auto st = std::forward<Subscribe>(subscribe)(&source); !st.ok()) return StreamReactor<Msg>::Refuse(std::move(st));
  return StreamReactor<Msg>::Start(std::move(source), std::move(slot));
}

}  // namespace relvane::gateway::service
