// Whole-buffer send and receive on blocking sockets, for the benchmarks'
// clients and targets.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace wayvane::testing {

// False once the peer is gone or the socket failed.
inline bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// False on end of stream before `n` bytes, or on an error.
inline bool recv_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace wayvane::testing
