#pragma once

// The server side of the streams a service writes to its client (status
// changes, real-time events, matching requests), in one form for all three.
//
// A stream holds no thread. Every stream is written by one thread of the
// gateway (streams::Start): a stream waits for its subscription's queue to
// call it back, writes one message at a time and learns from gRPC that the
// client has gone.
//
// The writing is shared by client connection, not by stream: while streams of
// more than one connection have a message ready, the thread goes round the
// connections, one message of each in turn, and each connection's streams
// take its turns in order. So a client with 200 busy streams gets as much of
// the writing as a client with one. While nobody else waits, a stream goes
// from write to write on the completion of the last, without a round.
//
// That thread takes no part in gRPC's polling of connections: its completion
// queue does no I/O of its own. A queue that polls is made to read every
// connection of the server in turn, the unary calls' as well, but its thread
// only polls while it has no completion to hand out; while many streams are
// busy it always has one, and the unary calls then waited for the streams to
// fall quiet (seconds, with 50 streams reading a wave of 5,000 devices). The
// I/O of the streams' connections is done by the threads that poll for the
// server anyway (the unary calls' threads and a second thread of the streams
// that only takes new calls), briefly: a write that the socket takes at once
// never waits for them.
//
// The number of streams open at once is bounded (SetMaxStreams), and the
// places are shared by client connection: when the bound is reached, a
// connection that holds fewer than its share (the bound divided among the
// connections that hold streams, the newcomer included) still opens its
// stream, and the oldest stream of the connection holding the most is ended
// to make room, RESOURCE_EXHAUSTED with the bound's text. A connection at or
// past its share is refused with the same status before anything is
// subscribed; a client alone may hold every place.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "gateway/service/status_cap.h"
#include "util/err/error.h"

namespace relvane::gateway::service {

// The bound on open streams until SetMaxStreams says otherwise.
inline constexpr std::size_t kDefaultMaxStreams = 4096;

// Sets the bound on the streams open at once, over the three kinds together.
// Called at start-up, before the RPC server is built.
void SetMaxStreams(std::size_t max);
std::size_t MaxStreams();
// The streams open at the moment.
std::size_t OpenStreams();

// The streams of one client connection: their places, and their turns at
// the writing.
struct ClientConn;

// A place among the open streams, held from the subscription to the end of
// the stream; none when the bound is reached and the connection holds its
// share. Taking a place from another connection calls that place's `evict`
// (on the taking thread, with no lock held); the evicted place counts no
// more from then on.
class StreamSlot {
 public:
  static std::unique_ptr<StreamSlot> Take(const std::string& peer, std::function<void()> evict);
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  const std::shared_ptr<ClientConn>& Conn() const { return conn_; }

 private:
  StreamSlot() = default;
  friend struct SlotTable;
  std::shared_ptr<ClientConn> conn_;
  std::function<void()> evict_;
  bool held_ = false;  // under the table's lock: counted among the open streams
};

// The RESOURCE_EXHAUSTED answer to a stream past the bound, and the end of a
// stream that gives its place to another connection.
grpc::Status TooManyStreams();

// Logs the first refusal after streams were accepted, so that a client
// that keeps trying does not flood the log.
void NoteRefusedStream();
void NoteOpenedStream();

// What a stream writes: the messages of one subscription, taken without
// waiting. The calls come one at a time, Release last and once, on the
// streams' threads. A `wake` may be called on any thread and under any lock
// (the thread that fed the queue, with the locks it holds there): it only
// hands the stream to the streams' thread, which then calls Take again.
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
  // How the stream ends: after kEnd, after the client has gone (a cancel, a
  // deadline, a closed connection: an ordinary end, whether or not a write
  // was failing as it went), after a message could not be sent on a call
  // its client had not ended. Each logs what the gateway logs for it, once.
  virtual grpc::Status Ended() = 0;
  virtual grpc::Status Cancelled() = 0;
  virtual grpc::Status WriteFailed() = 0;
  // Gives the subscription back; no `wake` of this source is kept after it.
  virtual void Release() = 0;
};

// An operation of a stream in flight on the streams' queue.
class StreamOp {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~StreamOp() = default;
};

// The streams' completion queues and their threads. Attach adds the queue of
// new calls to the server being built; each stream kind registers, before the
// server is built, how it asks for its next call (OnStart); Start, once the
// server has started, asks for the first call of each kind and starts the
// threads. Without Attach the stream kinds are registered and never served (a
// server built for a test without them).
//
// New calls arrive on `calls`, a queue of the server, whose thread polls with
// the server's others; everything a stream does once it is open (its writes,
// its end, its wake-ups) completes on queues that never poll, all served by
// the thread that writes every stream. gRPC's own bookkeeping of a queue walks
// the tags in flight on it at each completion, and each open stream keeps one
// there for its end: past a few hundred streams, new calls go to further
// queues (NextOps), so that walk stays short beside thousands of streams.
namespace streams {
void Attach(grpc::ServerBuilder& builder);
void OnStart(std::function<void(grpc::ServerCompletionQueue* calls)> first);
// The queue for the operations of the next call, among the queues that never
// poll; DoneWithOps once the call is deleted.
grpc::CompletionQueue* NextOps();
void DoneWithOps(grpc::CompletionQueue* ops);
// Fails when the threads of the queues cannot be started.
util::err::Status Start();
// Runs `fn` on the thread that writes the streams, soon, in the order of the
// calls; from any thread, without waiting for that thread.
void Post(std::function<void()> fn);
// On the streams' thread: whether the stream `key` may write at once, not at
// a turn: no connection waits for its turn and the last stream to ask was
// this one (while streams of more than one ask, they take turns).
bool Direct(const void* key);
// On the streams' thread: runs `fn` there at the next turn of `conn`.
void Turn(const std::shared_ptr<ClientConn>& conn, std::function<void()> fn);
}  // namespace streams

// One call of a stream kind, from the moment it is asked for until gRPC is
// done with it. It deletes itself; a `wake` that comes later finds it gone
// and does nothing.
//
// Two reports of gRPC bound its life, and they come on two threads in either
// order: its acceptance (on the thread of new calls) and its end (`done`, on
// the streams' thread). gRPC arms the end before it hands the call out, so a
// client that cancels at once can be reported gone before the acceptance has
// run. The call is deleted only once both have been handled and no write or
// status of it is in flight, decided under the call's own lock; a call whose
// client had gone before its acceptance was handled subscribes to nothing.
// Its subscription (the queue) and its place among the open streams go back
// as soon as the end is reported, whatever is still in flight.
//   Request:   void(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*,
//                   grpc::CompletionQueue* ops, grpc::ServerCompletionQueue* calls,
//                   void* tag) -- the generated Request<Method> of the service.
//   Subscribe: grpc::Status(const Req&, std::unique_ptr<StreamSource<Msg>>*)
template <typename Msg, typename Req>
class StreamCall {
 public:
  struct Kind {
    std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*, grpc::CompletionQueue*,
                       grpc::ServerCompletionQueue*, void*)>
        request;
    std::function<grpc::Status(const Req&, std::unique_ptr<StreamSource<Msg>>*)> subscribe;
  };

  // Asks gRPC for the next call of `kind`: announced on `calls`, served on
  // the next of the queues that never poll.
  static void Listen(std::shared_ptr<const Kind> kind, grpc::ServerCompletionQueue* calls) {
    auto* ops = streams::NextOps();
    auto* call = new StreamCall(std::move(kind), calls, ops);
    call->ctx_.AsyncNotifyWhenDone(call->doneOp_.Tag());
    call->kind_->request(&call->ctx_, &call->req_, &call->writer_, ops, calls, call->acceptedOp_.Tag());
  }

 private:
  // What outlives the call for as long as a `wake` on its way needs it. The
  // lock guards the call's state as well.
  struct Core {
    std::mutex mu;
    StreamCall* call = nullptr;
  };

  template <void (StreamCall::*F)(bool)>
  struct Op final : StreamOp {
    StreamCall* self;
    explicit Op(StreamCall* s) : self(s) {}
    void Completed(bool ok) override { (self->*F)(ok); }
    // What gRPC hands back to the queue's thread, which reads it as a
    // StreamOp.
    void* Tag() { return static_cast<StreamOp*>(this); }
  };

  StreamCall(std::shared_ptr<const Kind> kind, grpc::ServerCompletionQueue* calls, grpc::CompletionQueue* ops)
      : kind_(std::move(kind)), calls_(calls), ops_(ops), core_(std::make_shared<Core>()) {
    core_->call = this;
  }

  // The call has come (or the server is shutting down: !ok, and gRPC will
  // report nothing more of it). On the thread of new calls; the rest of the
  // call's life is on the streams' thread. Whatever that thread has been told
  // meanwhile, the call stays until this has run.
  void Accepted(bool ok) {
    if (ok) Listen(kind_, calls_);
    auto core = core_;
    std::unique_lock lock(core->mu);
    accepted_ = true;
    if (!ok) {
      done_ = true;
    } else if (done_) {
      // The client has gone before the stream was in place: nothing to
      // subscribe for, nobody to answer.
      ended_ = true;
    } else {
      OpenLocked();
    }
    ReleaseIfDoneLocked(lock);
  }

  // Takes a place among the open streams and subscribes, or finishes the
  // call with the reason it cannot; under the call's lock.
  void OpenLocked() {
    slot_ = StreamSlot::Take(ctx_.peer(), Evicter());
    if (!slot_) {
      NoteRefusedStream();
      FinishLocked(TooManyStreams());
      return;
    }
    conn_ = slot_->Conn();
    waker_ = Waker();
    NoteOpenedStream();
    if (auto st = kind_->subscribe(req_, &source_); !st.ok()) {
      source_.reset();
      FinishLocked(std::move(st));
      return;
    }
    // The headers first: the client sees the subscription in place.
    writing_ = true;
    writer_.SendInitialMetadata(writtenOp_.Tag());
  }

  void Written(bool ok) {
    auto core = core_;
    std::unique_lock lock(core->mu);
    writing_ = false;
    if (!ok) {
      // The client has gone (a cancel, a closed connection) or the call
      // failed. Which of them gRPC tells only with the call's end, which
      // may come after this: Done logs the end then, once, as what it was.
      // The status is a formality: no client takes it after a failed write.
      if (source_ && !ended_) {
        writeFailed_ = true;
        FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the stream is closed"));
      }
    } else if (pending_) {
      auto st = std::move(*pending_);
      pending_.reset();
      FinishLocked(std::move(st));
    } else if (streams::Direct(core.get())) {
      // Nobody else waits for the writing: on at once.
      PumpLocked();
    } else {
      streams::Turn(conn_, Pumper());
    }
    ReleaseIfDoneLocked(lock);
  }

  void Finished(bool) {
    auto core = core_;
    std::unique_lock lock(core->mu);
    finishing_ = false;
    finished_ = true;
    ReleaseIfDoneLocked(lock);
  }

  // gRPC is done with the call: its client has gone (a cancel, a deadline,
  // a closed connection) or its status is out. Whatever is still in flight,
  // the subscription and the place among the open streams go back now: a
  // write to a client that reads nothing may take a while to be reported
  // failed, and the queue behind it holds up to its whole size until then.
  void Done(bool) {
    auto core = core_;
    std::unique_lock lock(core->mu);
    done_ = true;
    if (source_ && (!ended_ || writeFailed_)) {
      // The client has gone (nothing can be sent any more), also when a
      // write failed on the way: an ordinary end, logged as one. A write
      // that failed on a call its client did not end is the source's
      // failure.
      ended_ = true;
      if (ctx_.IsCancelled()) {
        (void)source_->Cancelled();
      } else if (writeFailed_) {
        (void)source_->WriteFailed();
      }
    }
    // Nothing reads source_ or slot_ once done_ is set (PumpLocked does not
    // start, Written only ends what has ended already).
    std::unique_ptr<StreamSource<Msg>> source = std::move(source_);
    std::unique_ptr<StreamSlot> slot = std::move(slot_);
    ReleaseIfDoneLocked(lock);
    if (lock.owns_lock()) lock.unlock();
    if (source) source->Release();
  }

  // The next write of the call, if it is still there, on the streams' thread.
  std::function<void()> Pumper() {
    return [weak = std::weak_ptr<Core>(core_)] {
      auto core = weak.lock();
      if (!core) return;
      std::lock_guard lock(core->mu);
      if (core->call != nullptr) core->call->PumpLocked();
    };
  }

  // The source's `wake`: the next write starts on the streams' thread, never
  // on the thread that fed the queue (which may hold locks that calls need),
  // at the connection's turn. Made once per stream; a copy only counts a
  // reference, since a stream hands it out at each take.
  std::function<void()> Waker() {
    struct Target {
      std::function<void()> pump;
      std::shared_ptr<ClientConn> conn;
      const void* key;
    };
    auto target = std::make_shared<const Target>(Target{Pumper(), conn_, core_.get()});
    return [target] {
      streams::Post([target] {
        if (streams::Direct(target->key) || !target->conn) {
          target->pump();
        } else {
          streams::Turn(target->conn, target->pump);
        }
      });
    };
  }

  // The place of the stream has gone to another connection: the stream ends
  // with the bound's status, at once (a write in flight to a client that
  // does not read would hold it up: the call is cancelled instead), and its
  // subscription goes back now.
  std::function<void()> Evicter() {
    return [weak = std::weak_ptr<Core>(core_)] {
      streams::Post([weak] {
        auto core = weak.lock();
        if (!core) return;
        std::unique_lock lock(core->mu);
        if (core->call == nullptr) return;
        StreamCall* call = core->call;
        if (call->ended_ || call->done_) return;
        std::unique_ptr<StreamSource<Msg>> source = std::move(call->source_);
        std::unique_ptr<StreamSlot> slot = std::move(call->slot_);
        if (call->writing_) {
          call->ended_ = true;
          call->ctx_.TryCancel();
        } else {
          call->FinishLocked(TooManyStreams());
        }
        lock.unlock();
        if (source) source->Release();
      });
    };
  }

  // Starts the next write, or waits, or ends the stream. At most one write
  // is in flight; nothing starts once the stream is ending or gRPC is done
  // with the call.
  void PumpLocked() {
    if (ended_ || done_ || writing_ || !source_) return;
    bool more = false;
    switch (source_->Take(msg_, more, waker_)) {
      case StreamSource<Msg>::Next::kMessage: {
        grpc::WriteOptions opts;
        if (more) opts.set_buffer_hint();
        writing_ = true;
        writer_.Write(msg_, opts, writtenOp_.Tag());
        return;
      }
      case StreamSource<Msg>::Next::kWait:
        return;
      case StreamSource<Msg>::Next::kEnd:
        EndLocked([this] { return source_->Ended(); });
        return;
    }
  }

  // Ends the stream once, with the status `why` gives.
  template <typename Why>
  void EndLocked(Why&& why) {
    if (ended_) return;
    ended_ = true;
    FinishLocked(why());
  }

  // Sends the status, after the write in flight if there is one.
  void FinishLocked(grpc::Status st) {
    ended_ = true;
    if (finishing_ || finished_ || done_) return;
    if (writing_) {
      pending_ = std::make_unique<grpc::Status>(std::move(st));
      return;
    }
    finishing_ = true;
    if (EncodedStatusSize(st.error_message()) > kMaxStatusMessage)
      st = grpc::Status(st.error_code(), CapStatusMessage(st.error_message()), st.error_details());
    writer_.Finish(st, finishedOp_.Tag());
  }

  // Once the acceptance has been handled, gRPC has reported the call done and
  // nothing of it is in flight, the subscription goes back and the call is
  // deleted. Nothing reaches the call after that: each of gRPC's reports
  // comes once, and a late `wake` finds nobody.
  void ReleaseIfDoneLocked(std::unique_lock<std::mutex>& lock) {
    if (!accepted_ || !done_ || writing_ || finishing_) return;
    core_->call = nullptr;
    lock.unlock();
    if (source_) source_->Release();
    auto* ops = ops_;
    delete this;
    streams::DoneWithOps(ops);
  }

  std::shared_ptr<const Kind> kind_;
  grpc::ServerCompletionQueue* calls_;
  grpc::CompletionQueue* ops_;
  std::shared_ptr<Core> core_;
  grpc::ServerContext ctx_;
  Req req_;
  grpc::ServerAsyncWriter<Msg> writer_{&ctx_};
  std::unique_ptr<StreamSlot> slot_;
  std::shared_ptr<ClientConn> conn_;  // the connection's turns at the writing
  std::function<void()> waker_;
  std::unique_ptr<StreamSource<Msg>> source_;
  std::unique_ptr<grpc::Status> pending_;
  Msg msg_;
  bool accepted_ = false;   // Accepted has run (under the lock)
  bool writing_ = false;    // a write (or the headers) in flight
  bool finishing_ = false;  // the status in flight
  bool finished_ = false;
  bool ended_ = false;  // nothing more is written
  bool writeFailed_ = false;  // ended by a failed write; Done logs how
  bool done_ = false;   // gRPC is done with the call (or will never start it)

  Op<&StreamCall::Accepted> acceptedOp_{this};
  Op<&StreamCall::Written> writtenOp_{this};
  Op<&StreamCall::Finished> finishedOp_{this};
  Op<&StreamCall::Done> doneOp_{this};
};

// Registers a stream kind of `service`, whose method is marked async:
// `request` is the generated Request<Method>, `subscribe` the member of
// `impl` that fills the source or says why it cannot. Its calls are served
// once streams::Start has run.
template <typename Service, typename Req, typename Msg, typename Impl>
void ServeStream(std::type_identity_t<Service>* service,
                 void (Service::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Msg>*,
                                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
                 std::type_identity_t<Impl>* impl,
                 grpc::Status (Impl::*subscribe)(const Req&, std::unique_ptr<StreamSource<Msg>>*)) {
  using Call = StreamCall<Msg, Req>;
  auto kind = std::make_shared<typename Call::Kind>();
  kind->request = [service, request](auto* ctx, Req* req, auto* writer, grpc::CompletionQueue* ops,
                                     grpc::ServerCompletionQueue* calls, void* tag) {
    (service->*request)(ctx, req, writer, ops, calls, tag);
  };
  kind->subscribe = [impl, subscribe](const Req& req, std::unique_ptr<StreamSource<Msg>>* source) {
    return (impl->*subscribe)(req, source);
  };
  streams::OnStart([kind = std::shared_ptr<const typename Call::Kind>(std::move(kind))](
                       grpc::ServerCompletionQueue* calls) { Call::Listen(kind, calls); });
}

}  // namespace relvane::gateway::service
