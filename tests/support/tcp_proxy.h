#pragma once

// A loopback TCP relay between a client and a server that a test can freeze:
// while frozen it stops moving bytes in both directions but keeps every
// socket open, which is what a half-open connection or a hung peer looks
// like to either side.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace relvane::test {

class TcpProxy {
 public:
  // Relays connections made to Port() to 127.0.0.1:target.
  explicit TcpProxy(std::uint16_t target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetFrozen(bool frozen) { frozen_ = frozen; }
  // Resets every connection relayed now, as the kernel does for a process
  // that dies; later connections are relayed as before.
  void Cut();
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop();
  void Relay(int a, int b);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::pair<int, int>> open_;  // the sockets of each relayed connection
  std::thread acceptor_;
};

}  // namespace relvane::test
