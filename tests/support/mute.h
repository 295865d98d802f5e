#pragma once

// A loopback listener that takes TCP connections (the kernel completes them
// up to its backlog) and never reads or writes: an address that never
// answers a link handshake.

#include <cstdint>

namespace relvane::test {

class MuteListener {
 public:
  MuteListener();
  ~MuteListener();
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  // Zero when the listener could not be made.
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace relvane::test
