#pragma once

// What the stream relays use of the current session with the master: its
// client stub, and a register of the relays to stop when the session ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "service/master/master.grpc.pb.h"
#include "util/err/error.h"

namespace relvane::gateway::master::command {

// The relays one session may hold at once; past it a new relay is refused.
inline constexpr std::size_t kMaxRelays = 1024;
// How often the session's pump looks at the queues of idle relays.
inline constexpr std::chrono::milliseconds kPumpInterval{20};

class MasterSession {
 public:
  explicit MasterSession(std::shared_ptr<qnex::master::Master::StubInterface> stub,
                         std::size_t maxRelays = kMaxRelays)
      : stub_(std::move(stub)), maxRelays_(maxRelays) {}
  ~MasterSession();
  MasterSession(const MasterSession&) = delete;
  MasterSession& operator=(const MasterSession&) = delete;

  // The stub; none once the session has ended, so that the connection
  // closes when the session's last user lets go of it.
  std::shared_ptr<qnex::master::Master::StubInterface> Stub();

  // Registers a relay: what stops it, and its pump. Refused once the session
  // has ended (so a relay opened too late is never left running) and while
  // the session holds maxRelays relays. Every registered relay reports its
  // end with Forget.
  //
  // Relays have no thread each: one thread of the session calls every pump
  // each kPumpInterval, so an idle relay takes what its queue received; a
  // relay that is writing goes on from its write completions.
  util::err::Result<std::uint64_t> OnEnd(std::function<void()> stop, std::function<void()> pump = {});
  void Forget(std::uint64_t id);
  // Ends the session: runs every registered stop, once, then waits at most
  // `wait` for the relays to report their end; false when some did not.
  bool End(std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool Ended();
  std::size_t Relays();

 private:
  void pumpLoop();

  std::shared_ptr<qnex::master::Master::StubInterface> stub_;
  const std::size_t maxRelays_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::function<void()>> stops_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> pumps_;
  std::set<std::uint64_t> live_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
  std::thread pump_;
};

// The session the relays open their streams in: replaced at the start of
// every session, never cleared; a relay takes it once, when it opens.
void SetMasterClient(std::shared_ptr<MasterSession> session);
std::shared_ptr<MasterSession> GetMasterClient();

// A new relay identifier: a random (version 4) UUID in its text form.
std::string NewChanID();

}  // namespace relvane::gateway::master::command
