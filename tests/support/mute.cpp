/*
 * Binds a loopback socket to a port the kernel picks and listens without ever accepting; a failed
 * step leaves the port at zero, and the destructor still closes a socket that was opened.
 */
#include "tests/support/mute.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relvane::test {

MuteListener::MuteListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0) return;
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  port_ = ntohs(addr.sin_port);
}

MuteListener::~MuteListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace relvane::test
