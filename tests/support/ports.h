// Loopback ports for peers that tests start and that bind a port given on
// their command line.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace wayvane::testing {

namespace detail {

// Whether 127.0.0.1:`port` can be bound now (0: any port), and the port.
inline std::uint16_t try_bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // Without SO_REUSEADDR: a port still in TIME_WAIT is passed over too.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace detail

// A loopback port that was free a moment ago (a peer started next binds it).
// It is drawn at random from below the kernel's ephemeral range, which every
// outgoing connection and every bind to port 0 take their ports from: on a
// machine busy with other tests such a socket could take a port from that
// range before the peer, started a moment later, binds it.
inline std::uint16_t free_loopback_port() {
  int ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(range);
  }
  constexpr int kLowest = 10000;
  if (ephemeral_low > kLowest + 1000) {
    static thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
    for (int i = 0; i < 100; ++i) {
      if (const auto port = detail::try_bind_loopback(static_cast<std::uint16_t>(pick(random)))) {
        return port;
      }
    }
  }
  return detail::try_bind_loopback(0);
}

}  // namespace wayvane::testing
