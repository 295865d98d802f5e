#pragma once

// A simulated device over real sockets. It connects to a gateway (or accepts
// the gateway's connection), answers the handshake and keep-alives, answers
// commands through handlers keyed by command code, keeps a log of what it
// received, and can be told to misbehave. Many devices share one Runtime
// (one io_context, a few threads); a device costs a socket, a small read
// buffer and its state.
//
// Handlers run on the runtime's threads and must not block. The blocking
// calls of Device (Connect, WaitFor...) must not be made from a handler.
// A Runtime must outlive the devices made on it (DefaultRuntime() lives
// until the process ends).
//
//   devsim::Options o;
//   o.id = 10; o.transport = devsim::Transport::kTLS;
//   o.handshake.MaxPacketSize = 1024;
//   devsim::Device dev(o);
//   ASSERT_TRUE(dev.Connect("127.0.0.1", tlsPort));
//   ASSERT_TRUE(dev.WaitHandshake());
//   ... call the gateway ...
//   auto req = dev.WaitForCommand(devsim::cmd::kReboot);
//   dev.SetFault(devsim::cmd::kGetTime, {.code = 0x105, .times = 1});
//   dev.State().SetConfig(devsim::ConfigSpace::kNormal, 0x4, ipRecord);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/state.h"
#include "tools/devsim/wire.h"
#include "util/err/error.h"

namespace asio {
class io_context;
}

namespace relvane::tools::devsim {

using namespace std::chrono_literals;

// The threads the devices run on, each with an io_context of its own.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context for the next device (or responder): the threads take
  // turns, and everything of that device runs on its one.
  asio::io_context& Context();
  unsigned Threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A process-wide runtime with two threads, made on first use.
Runtime& DefaultRuntime();

enum class Transport { kPlain, kTLS };

// A request as the device received it: fragments joined, decrypted.
struct Request {
  Header header;                  // the first fragment's header
  Bytes payload;                  // every fragment's payload, joined
  std::vector<Header> fragments;  // one header per fragment received
  std::uint64_t session = 0;      // 1 for the device's first connection, then 2...
  std::chrono::steady_clock::time_point received;

  std::uint16_t Command() const { return header.Command; }
};

// What a handler answers. The reply header copies the request's sequence
// number, command and device id and carries the response flag.
struct Reply {
  std::uint16_t code = kCodeSuccess;
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;
  Bytes payload;
  // Split this reply to this packet size instead of the session's limit.
  std::optional<std::uint32_t> maxPacketSize;
  bool send = true;

  static Reply Error(std::uint16_t code) { return Reply{.code = code}; }
  static Reply Nothing() { return Reply{.send = false}; }
  static Reply WithPayload(Bytes p) { return Reply{.payload = std::move(p)}; }
};

using Handler = std::function<Reply(const Request&, DeviceState&)>;

// Misbehaviour for replies; set for one command or for all.
struct Fault {
  std::optional<std::uint16_t> code;  // reply with this result code instead
  std::optional<Bytes> payload;       // reply with this payload instead (a short record, say)
  std::chrono::milliseconds delay{0}; // wait before replying
  // Reply only once this is set (by the test, once what it means to come
  // first has come), then after `delay`.
  std::shared_ptr<std::atomic<bool>> holdUntil;
  bool noReply = false;               // answer nothing
  bool ackFirst = false;              // an interim ACK (code 1) before the reply
  bool duplicate = false;             // send the reply twice
  Bytes junk;                         // bytes written in front of the reply
  std::size_t splitWrites = 0;        // write the reply in pieces of this many bytes
  bool close = false;                 // close the connection instead of replying
  int times = -1;                     // replies it applies to; -1 until cleared
};

// Deliberate protocol abuse, for tests and load runs of the gateway's
// defences. Everything starts once the handshake is answered, on every
// connection the device makes; with the load tool's reconnection a device
// keeps at it.
struct Misbehaviour {
  // Stops reading the socket: whatever the gateway writes piles up in the
  // kernel's buffers and then in the gateway.
  bool neverRead = false;
  // SO_RCVBUF asked of the kernel before connecting (0: the default). A small
  // one makes a device that never reads stall the gateway's writes sooner.
  int receiveBuffer = 0;
  // Keep-alive requests sent back to back, as fast as the socket takes
  // them; -1 without end.
  std::int64_t floodKeepAlives = 0;
  // Every command is answered by this many empty packets carrying the
  // more-fragments flag before the real reply; -1: without end.
  std::int64_t emptyFragments = 0;
  // A lone header announcing this PayloadSize, encrypted flag set, and no
  // payload after it: sent once right after the handshake reply and in
  // place of every reply (flagged as a fragment). 0x01000001 is above the
  // gateway's packet limit; 0xFFFFFFF1 and up pass 4 GiB once rounded up to
  // the cipher's block.
  std::optional<std::uint32_t> lyingPayloadSize;

  bool Any() const { return neverRead || floodKeepAlives != 0 || emptyFragments != 0 || lyingPayloadSize; }
};

struct Options {
  std::uint32_t id = 1;
  std::uint32_t type = 2;
  // The record the device announces (MaxPacketSize and flags).
  HandshakeRecord handshake;
  Transport transport = Transport::kPlain;
  // TLS: verify the gateway's certificate against this CA file; empty
  // accepts any certificate.
  std::string caFile;
  // Bind outgoing connections to this local address (e.g. "127.0.0.2").
  std::string localAddress;
  bool answerKeepAlive = true;
  // Send keep-alives of its own at this interval; 0 never.
  std::chrono::milliseconds keepAliveInterval{0};
  // Result code for commands without a handler, so no caller waits in vain.
  std::uint16_t defaultCode = kCodeNotSupported;
  // Plain TCP: encrypt packets sent after the handshake.
  bool encrypt = true;
  bool encryptHandshakeReply = false;
  // Split replies to this size; 0 uses the gateway's announced MaxPacketSize.
  std::uint32_t replyMaxPacketSize = 0;
  // Latency added to every reply.
  std::chrono::milliseconds replyDelay{0};
  // Keep the request log (the load tool turns it off).
  bool keepLog = true;
  // Install the built-in maintenance and configuration behaviour.
  bool builtinHandlers = true;
  Misbehaviour misbehave;
};

struct Stats {
  std::uint64_t packets = 0;          // requests received (after joining)
  std::uint64_t replies = 0;          // replies sent to commands
  std::uint64_t keepAlivesAnswered = 0;
  std::uint64_t keepAlivesSent = 0;
  std::uint64_t keepAliveResponses = 0;  // answers to the device's own keep-alives
  std::uint64_t events = 0;           // unsolicited packets sent
  std::uint64_t eventsShed = 0;       // offered events dropped unsent (OfferEvents)
  std::uint64_t junkPackets = 0;      // empty fragments and lying headers sent
  std::uint64_t sessions = 0;         // connections made
  std::uint64_t handshakes = 0;
};

namespace detail {
struct DeviceCore;
}

class Device {
 public:
  explicit Device(Options options = {});
  Device(Runtime& runtime, Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::uint32_t ID() const;
  const Options& GetOptions() const;

  // --- connection ---
  // Connects to the gateway (and runs the TLS handshake as client); returns
  // once the socket is up. The gateway's handshake request follows.
  util::err::Status Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  // The same without waiting; done runs on a runtime thread.
  void ConnectAsync(const std::string& host, std::uint16_t port,
                    std::function<void(const util::err::Status&)> done = {});
  // Accepts the gateway's outgoing connections on address:port (0 picks a
  // free port) until StopListening; returns the bound port. A new connection
  // replaces the current one.
  util::err::Result<std::uint16_t> Listen(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  void StopListening();
  // Closes the current connection.
  void Close();

  bool Connected() const;      // a socket is open
  bool HandshakeDone() const;  // ... and the handshake was answered on it
  // Waits until the handshake was answered on the latest connection, also
  // when the gateway has closed that connection since (as it does when it
  // refuses the device).
  bool WaitHandshake(std::chrono::milliseconds timeout = 5s) const;
  bool WaitDisconnected(std::chrono::milliseconds timeout = 5s) const;
  // Waits until `n` connections have been made in the device's life.
  bool WaitSessions(std::uint64_t n, std::chrono::milliseconds timeout = 5s) const;
  // The gateway's handshake record and the request's wire bytes, from the
  // last handshake.
  HandshakeRecord GatewayHandshake() const;
  Bytes HandshakeRequestBytes() const;

  // --- behaviour ---
  void On(std::uint16_t command, Handler handler);
  void SetDefaultCode(std::uint16_t code);
  void SetFault(Fault fault);                         // every command
  void SetFault(std::uint16_t command, Fault fault);  // one command
  void ClearFaults();
  // Answers nothing at all after the handshake, keep-alives included.
  void SetSilent(bool silent);
  // Stops reading the socket (true) or reads again where it stopped (false),
  // as a device whose network stalls for a while: what the gateway writes
  // meanwhile piles up in the kernel's buffers (see
  // Misbehaviour::receiveBuffer) and then in the gateway. Holds for the
  // current connection and later ones; the read under way when it stops
  // still completes.
  void PauseReading(bool pause);
  // The bytes the kernel holds for the device, not yet read (0 with no
  // connection): how far the gateway has written into a paused device.
  std::size_t UnreadBytes() const;
  void SetAnswerKeepAlive(bool answer);

  // --- request log ---
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(std::uint16_t command) const;
  // The first logged request (earlier ones included) that matches.
  std::optional<Request> WaitFor(const std::function<bool(const Request&)>& pred,
                                 std::chrono::milliseconds timeout = 5s) const;
  std::optional<Request> WaitForCommand(std::uint16_t command, std::chrono::milliseconds timeout = 5s) const;
  // True once n logged requests match.
  bool WaitForCount(const std::function<bool(const Request&)>& pred, std::size_t n,
                    std::chrono::milliseconds timeout = 5s) const;
  void ClearLog();

  // --- packets of its own (need a finished handshake) ---
  // A real-time event notification (0x2000), Param2 = temperature.
  util::err::Status SendEvent(ByteSpan record, std::uint32_t param2 = 0, std::uint16_t code = 0);
  // Load generation: n event notifications (code 0x1000, ids counting up per
  // device) that the device makes and writes itself, up to kEventBatch in
  // one write, whenever nothing else waits to be written. At most
  // kEventHoldBack stay unsent; what a slow reader leaves no room for is
  // shed and counted (Stats::eventsShed), as are events still unsent when
  // the connection ends. False when there is no finished handshake (nothing
  // is offered then).
  static constexpr std::uint32_t kEventBatch = 64;
  static constexpr std::uint32_t kEventHoldBack = 256;
  bool OfferEvents(std::uint32_t n);
  // A request the gateway answers later (server matching); returns its
  // sequence number. The gateway's answer is logged, not answered.
  util::err::Result<std::uint16_t> SendRequest(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                                               ByteSpan payload, std::uint16_t code = 0);
  util::err::Status SendKeepAlive();
  // A packet as given (sequence number included), encrypted and split like a reply.
  util::err::Status SendPacket(const Header& header, ByteSpan payload);
  // Bytes written to the socket as they are.
  util::err::Status SendRaw(Bytes bytes);

  DeviceState& State();
  // The same state, kept alive by whoever holds it (the UDP responder).
  std::shared_ptr<DeviceState> SharedState();
  Stats GetStats() const;

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

}  // namespace relvane::tools::devsim
