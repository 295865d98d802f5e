#pragma once

// What the stream relays use of the current session with the master: its
// client stub, and a register of the relays to stop when the session ends.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/master/master.grpc.pb.h"

namespace relvane::gateway::master::command {

class MasterSession {
 public:
  explicit MasterSession(std::shared_ptr<qnex::master::Master::StubInterface> stub) : stub_(std::move(stub)) {}

  // The stub; none once the session has ended, so that the connection
  // closes when the session's last user lets go of it.
  std::shared_ptr<qnex::master::Master::StubInterface> Stub();

  // Registers what stops one relay; none (and nothing registered) once the
  // session has ended, so a relay opened too late is never left running.
  std::optional<std::uint64_t> OnEnd(std::function<void()> stop);
  void Forget(std::uint64_t id);
  // Ends the session: runs every registered stop, once.
  void End();
  bool Ended();

 private:
  std::shared_ptr<qnex::master::Master::StubInterface> stub_;
  std::mutex mu_;
  std::map<std::uint64_t, std::function<void()>> stops_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

// The session the relays open their streams in: replaced at the start of
// every session, never cleared; a relay takes it once, when it opens.
void SetMasterClient(std::shared_ptr<MasterSession> session);
std::shared_ptr<MasterSession> GetMasterClient();

// The client stream of one relay. It keeps the session's stub (and so its
// connection) and the call's final reply alive for as long as the relay
// runs; going away ends the call without half-closing it or waiting for the
// master's reply.
template <typename Msg>
class RelayStream {
 public:
  using Stub = qnex::master::Master::StubInterface;

  template <typename Resp>
  static std::shared_ptr<RelayStream> Open(std::shared_ptr<Stub> stub,
                                           std::unique_ptr<grpc::ClientWriterInterface<Msg>> (Stub::*open)(
                                               grpc::ClientContext*, Resp*)) {
    std::shared_ptr<RelayStream> s(new RelayStream);
    auto resp = std::make_shared<Resp>();
    s->writer_ = ((*stub).*open)(&s->ctx_, resp.get());
    s->stub_ = std::move(stub);
    s->resp_ = std::move(resp);
    return s;
  }
  ~RelayStream() {
    ctx_.TryCancel();
    (void)writer_->Finish();
  }
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  bool Write(const Msg& msg) { return writer_->Write(msg); }

 private:
  RelayStream() = default;

  grpc::ClientContext ctx_;
  std::shared_ptr<Stub> stub_;
  std::shared_ptr<void> resp_;
  std::unique_ptr<grpc::ClientWriterInterface<Msg>> writer_;  // goes first
};

// A new relay identifier: a random (version 4) UUID in its text form.
std::string NewChanID();

}  // namespace relvane::gateway::master::command
