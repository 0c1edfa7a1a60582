// Blocking loopback UDP peers for the relay tests: a client socket, an echo
// server (optionally silent for chosen payloads) and a minimal SOCKS5 proxy
// that answers UDP ASSOCIATE and echoes the datagrams it is sent while its
// control connection is open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wayvane/protocol/socks/udp_codec.h"

namespace wayvane::udp::testing {

using namespace std::chrono_literals;
using protocol::socks::SocksAddr;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto addr = loopback(port);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    auto addr = loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // The next datagram and its source port, or none within `limit`.
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint16_t>> receive(
      std::chrono::milliseconds limit = 3000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buf), ntohs(from.sin_port)};
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Reads exactly `n` bytes from the stream socket `fd`; false on its end.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Whether `condition` held within `limit`, polled every millisecond.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A client datagram: the SOCKS5 UDP header for `target`, then `payload`.
inline std::vector<std::uint8_t> socks_datagram(const SocksAddr& target,
                                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  protocol::socks::encode_socks5_udp_datagram(target, payload, out);
  return out;
}

inline SocksAddr local_target(std::uint16_t port) { return SocksAddr::ipv4({127, 0, 0, 1}, port); }

// Echoes every datagram except those whose payload is `ignored`.
class UdpEcho {
 public:
  explicit UdpEcho(std::uint16_t port = 0, std::string ignored = {})
      : socket_(port), ignored_(std::move(ignored)), thread_([this] { run(); }) {}
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  int received() const { return received_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto got = socket_.receive(50ms);
      if (!got) continue;
      ++received_;
      if (!ignored_.empty() && got->first == bytes(ignored_)) continue;
      socket_.send_to(got->second, got->first);
    }
  }
  UdpSocket socket_;
  std::string ignored_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A SOCKS5 proxy for UDP ASSOCIATE only (no authentication): it replies with
// its UDP socket's address and echoes every datagram it gets back to the
// sender unchanged (header included, as a target that echoes would be
// answered), as long as the latest control connection is open.
class FakeSocks5UdpProxy {
 public:
  // With `answer_as`, every reply names that address instead of the one the
  // datagram was sent to; with `answer_from_elsewhere`, replies come from
  // another port than the relay address it announced.
  explicit FakeSocks5UdpProxy(std::optional<SocksAddr> answer_as = std::nullopt,
                              bool answer_from_elsewhere = false)
      : answer_as_(std::move(answer_as)),
        answer_from_elsewhere_(answer_from_elsewhere),
        thread_([this] { serve(); }),
        relay_thread_([this] { relay(); }) {}
  ~FakeSocks5UdpProxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    relay_thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  int associations() const { return associations_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::uint8_t greeting[3];
      std::uint8_t request[10];
      if (read_exact(c, greeting, 3)) {
        const std::uint8_t method[2]{0x05, 0x00};
        ::send(c, method, 2, MSG_NOSIGNAL);
        if (read_exact(c, request, 10) && request[1] == 0x03) {
          const std::uint16_t p = relay_.port();
          const std::uint8_t reply[10]{0x05,
                                       0x00,
                                       0x00,
                                       0x01,
                                       127,
                                       0,
                                       0,
                                       1,
                                       static_cast<std::uint8_t>(p >> 8),
                                       static_cast<std::uint8_t>(p & 0xff)};
          // Open before the reply: the client may send its first datagram
          // the moment the reply arrives.
          ++associations_;
          open_ = true;
          ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
          std::uint8_t byte;
          while (::recv(c, &byte, 1, 0) > 0) {
          }
          open_ = false;
        }
      }
      ::close(c);
    }
  }
  void relay() {
    while (!stop_) {
      auto got = relay_.receive(50ms);
      if (!got || !open_) continue;
      const UdpSocket& from = answer_from_elsewhere_ ? elsewhere_ : relay_;
      if (answer_as_) {
        auto decoded = protocol::socks::decode_socks5_udp_datagram(got->first);
        if (!decoded) continue;
        const std::vector<std::uint8_t> payload(decoded->second.begin(), decoded->second.end());
        from.send_to(got->second, socks_datagram(*answer_as_, payload));
      } else {
        from.send_to(got->second, got->first);
      }
    }
  }

  std::optional<SocksAddr> answer_as_;
  bool answer_from_elsewhere_ = false;
  std::uint16_t port_ = 0;
  int listen_fd_ = [this] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return fd;
  }();
  UdpSocket relay_;
  UdpSocket elsewhere_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::atomic<int> associations_{0};
  std::thread thread_;
  std::thread relay_thread_;
};

}  // namespace wayvane::udp::testing
