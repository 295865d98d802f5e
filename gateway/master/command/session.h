#pragma once

// A session with the master as the code that runs in it sees it: its
// connection, the register of the relays to stop when it ends, and, for the
// thread that runs a command, the session the command came on.

#include <atomic>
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

#include <grpcpp/impl/codegen/channel_interface.h>

#include "util/err/error.h"

namespace relvane::gateway::master::command {

// The relays one session may hold at once; past it a new relay is refused.
inline constexpr std::size_t kMaxRelays = 1024;
// How often the session's pump looks at the queues of idle relays.
inline constexpr std::chrono::milliseconds kPumpInterval{20};

class MasterSession {
 public:
  explicit MasterSession(std::shared_ptr<grpc::ChannelInterface> channel, std::size_t maxRelays = kMaxRelays)
      : channel_(std::move(channel)), maxRelays_(maxRelays) {}
  ~MasterSession();
  MasterSession(const MasterSession&) = delete;
  MasterSession& operator=(const MasterSession&) = delete;

  // The connection; none once the session has ended: nothing opens a call
  // on a session that has ended.
  std::shared_ptr<grpc::ChannelInterface> Channel();

  // Registers a relay: what stops it, and its pump. Refused once the session
  // has ended (so a relay opened too late is never left running) and while
  // the session holds maxRelays relays. Every registered relay reports its
  // end with Forget, as its very last act: once its call, and the call's
  // context that holds the connection, are gone.
  //
  // Relays have no thread each: one thread of the session calls every pump
  // each kPumpInterval, so an idle relay takes what its queue received; a
  // relay that is writing goes on from its write completions.
  util::err::Result<std::uint64_t> OnEnd(std::function<void()> stop, std::function<void()> pump = {});
  void Forget(std::uint64_t id);

  // Ends the session. From now on Ended() holds: the commands that came on
  // it stop waiting and send nothing, and no relay joins it. Every
  // registered stop runs, once; then the session waits at most `wait` for
  // its relays to report their end. Once they all have, it lets go of the
  // connection on the calling thread: true. False when some relay is still
  // open: its call may still use the connection, so the session keeps it
  // until Release finds the relays gone.
  bool End(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Lets go of the connection of an ended session once no relay is left;
  // true when the session holds nothing of the RPC library any more.
  bool Release();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  std::size_t Relays();

 private:
  void pumpLoop();

  std::shared_ptr<grpc::ChannelInterface> channel_;
  const std::size_t maxRelays_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::function<void()>> stops_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> pumps_;
  std::set<std::uint64_t> live_;
  std::uint64_t next_ = 0;
  std::atomic<bool> ended_{false};
  std::thread pump_;
};

// The session of the command the calling thread runs. The receive loop's
// task sets it around each command; the code that opens relays reads it, so
// a relay opens in the session its command came on, never in a later one.
// Null outside a command.
class SessionScope {
 public:
  explicit SessionScope(std::shared_ptr<MasterSession> session);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  static std::shared_ptr<MasterSession> Current();

 private:
  std::shared_ptr<MasterSession> session_;
  const SessionScope* outer_;
};

// A new relay identifier: a random (version 4) UUID in its text form.
std::string NewChanID();

}  // namespace relvane::gateway::master::command
