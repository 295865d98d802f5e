#pragma once

// A relay: what a queue of the gateway receives (status changes, events),
// written one message at a time on a client stream to the master. It has no
// thread of its own: its session's pump and the RPC library's write
// completions drive it, so a master that stops reading holds a relay's
// message in flight and its bounded queue, and no thread.
//
// The stream is a client stream of the master's service: the master sends
// nothing on it but, as it ends the stream, its one response and its status.
// The relay listens for that end all along, so a stream the master ends
// (whether it aborts it or answers it) ends the relay at once, also while
// the relay has nothing to write.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include "service/master/master.grpc.pb.h"

namespace relvane::gateway::master::command {

// Why a relay ended.
enum class RelayEnd {
  kSourceClosed,  // its queue was closed (the subscription went away)
  kWriteFailed,   // the master's stream broke, or the master ended it with an error
  kMasterEnded,   // the master ended the stream, with its response or a cancel: an ordinary end
  kStopped,       // its session ended
};

template <typename Msg, typename Resp>
class Relay final : public grpc::ClientBidiReactor<Msg, Resp> {
 public:
  struct Hooks {
    // The next message queued now, if any; sets `closed` once the queue is
    // closed and has nothing left. Called under the relay's lock.
    std::function<std::optional<Msg>(bool& closed)> take;
    // Runs once, when the relay has ended for good (its call is over or was
    // never started): releases what the relay held.
    std::function<void(RelayEnd)> ended;
    // Runs as the relay itself goes, last of all: its call, and the call's
    // context (which holds the channel), are gone by then. Whoever owns the
    // connection lets go of it only after this, and never on the RPC
    // library's thread that runs the last reaction.
    std::function<void()> gone;
  };

  // A relay not yet started; it keeps itself alive until it has ended (and,
  // once started, until the RPC library has run its last reaction).
  static std::shared_ptr<Relay> Make(Hooks hooks) {
    std::shared_ptr<Relay> r(new Relay(std::move(hooks)));
    r->self_ = r;
    return r;
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens the stream `method` (its full path, "/package.Service/Method") on
  // the channel and writes what is queued. A relay stopped before it
  // started ends here, without a call.
  void Start(const std::shared_ptr<grpc::ChannelInterface>& channel, const char* method) {
    bool stopped;
    {
      std::lock_guard lock(mu_);
      stopped = phase_ != Phase::kNew;
      if (!stopped) phase_ = Phase::kRunning;
    }
    if (stopped) {
      // Stopped before the call existed: nothing of the RPC library to wait for.
      finish();
      return;
    }
    grpc::TemplatedGenericStub<Msg, Resp>(channel).PrepareBidiStreamingCall(&ctx_, method, grpc::StubOptions(), this);
    // The hold keeps the call (and this relay) until the relay gives it back
    // when it finishes, whatever the master does meanwhile. The read
    // completes when the master ends the stream.
    this->AddHold();
    this->StartRead(&resp_);
    this->StartCall();
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    Pump();
  }

  // Lets go of a relay that was never started, without running `ended`
  // (`gone` still runs, when the last reference goes).
  void Abandon() {
    std::shared_ptr<Relay> last;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kNew) return;
      phase_ = Phase::kDone;
      last = std::move(self_);
    }
  }

  // Ends the relay: the call is cancelled (a write the master does not take
  // returns) and `ended` runs once the RPC library is done with it.
  void Stop() { end(RelayEnd::kStopped, true); }

  // Writes the next queued message unless one is being written, or gives
  // the hold back once the relay is finishing; the session's pump calls it.
  void Pump() {
    bool write = false;
    bool cancel = false;
    bool release = false;
    {
      std::lock_guard lock(mu_);
      if (!started_ || writing_ || released_) return;
      if (phase_ == Phase::kRunning) {
        bool closed = false;
        if (auto next = hooks_.take(closed)) {
          current_ = std::move(*next);
          writing_ = write = true;
        } else if (closed) {
          phase_ = Phase::kFinishing;
          end_ = RelayEnd::kSourceClosed;
          cancel = true;
        }
      }
      if (phase_ == Phase::kFinishing && !writing_) released_ = release = true;
    }
    // Outside the lock: the RPC library may run reactions on this thread.
    if (write) this->StartWrite(&current_);
    // Ended without half-closing and without waiting for the master's reply.
    if (cancel) ctx_.TryCancel();
    if (release) this->RemoveHold();
  }

 private:
  enum class Phase { kNew, kRunning, kFinishing, kDone };
  explicit Relay(Hooks hooks) : last_{std::move(hooks.gone)}, hooks_(std::move(hooks)) {}

  // Runs `gone` when the relay's members are all destroyed but this one.
  struct Last {
    std::function<void()> gone;
    ~Last() {
      if (gone) gone();
    }
  };

  // Moves a relay that runs (or has not started) to its end for `why`.
  void end(RelayEnd why, bool evenUnstarted) {
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kRunning && !(evenUnstarted && phase_ == Phase::kNew)) return;
      phase_ = Phase::kFinishing;
      end_ = why;
    }
    ctx_.TryCancel();
    Pump();
  }

  // `status` is the call's final status, when there was a call.
  void finish(const grpc::Status* status = nullptr) {
    RelayEnd why;
    {
      std::lock_guard lock(mu_);
      phase_ = Phase::kDone;
      why = end_;
    }
    // A stream that stops taking writes or reading has ended either way; its
    // status tells which: the master's response (OK) or cancel is the end it
    // chose, anything else a failure of the stream.
    if (status != nullptr && (why == RelayEnd::kWriteFailed || why == RelayEnd::kMasterEnded)) {
      const bool chosen = status->ok() || status->error_code() == grpc::StatusCode::CANCELLED;
      why = chosen ? RelayEnd::kMasterEnded : RelayEnd::kWriteFailed;
    }
    hooks_.ended(why);
    auto last = std::move(self_);  // may be the last reference: nothing after
  }

  void OnWriteDone(bool ok) override {
    bool cancel = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok && phase_ == Phase::kRunning) {
        phase_ = Phase::kFinishing;
        end_ = RelayEnd::kWriteFailed;
        cancel = true;
      }
    }
    if (cancel) ctx_.TryCancel();
    Pump();
  }

  // The master has ended the stream (its response came, or the stream
  // ended without one).
  void OnReadDone(bool) override { end(RelayEnd::kMasterEnded, false); }

  void OnDone(const grpc::Status& status) override { finish(&status); }

  // First, so that it is destroyed last: after ctx_.
  Last last_;
  Hooks hooks_;
  grpc::ClientContext ctx_;
  Resp resp_;
  std::mutex mu_;
  Phase phase_ = Phase::kNew;
  RelayEnd end_ = RelayEnd::kStopped;
  bool started_ = false;   // the call is open and the relay holds it
  bool writing_ = false;
  bool released_ = false;  // the hold is given back: no further write
  Msg current_;
  std::shared_ptr<Relay> self_;
};

}  // namespace relvane::gateway::master::command
