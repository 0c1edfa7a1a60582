// Datagrams through one SOCKS5 UDP association: round-trip latency (one
// datagram in flight) and rate (a window of datagrams in flight), to a UDP
// echo of its own, for every row given on the command line and each payload
// size. Rows run interleaved in rounds, so drift hits them alike.
//
//   bench_udp_assoc [--secs S] [--rounds N] [--window W] ROW...
//   ROW: direct | NAME=PORT (a SOCKS5 proxy with UDP ASSOCIATE on 127.0.0.1:PORT)
//
// Only loopback; every loop is bounded in time and count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udp_socket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Echoes every datagram until stopped.
struct Echo {
  // Members start in declaration order, so fd and stop exist before the thread below starts using
  // them.
  int fd = udp_socket();
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    std::vector<char> buf(65536);
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
      // The 100 ms poll timeout bounds how long the thread takes to see stop, which the
      // destructor's join waits on before the fd is closed.
      if (::poll(&p, 1, 100) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The reply goes back to the sender's address, so for proxy rows the echo answers the
      // proxy's relay socket, which forwards it to the client.
      if (n >= 0)
        ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
    }
  }};
  ~Echo() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// Loops because a stream recv may return fewer bytes than asked; it returns false on end of stream
// (0) or error.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A row: where datagrams go, with which header, and the control connection.
struct Path {
  std::string name;
  sockaddr_in to{};
  std::vector<unsigned char> header;  // empty for direct
  int control = -1;
  // One client socket per row: the proxies pin the association to its
  // first source address.
  int client = udp_socket();
};

// SOCKS5 handshake: the greeting offers one method, no authentication, and the request is UDP
// ASSOCIATE (command 3) with an IPv4 all-zero address and port. The reply must report success and
// an IPv4 bound address, so it is exactly 10 bytes. The control connection stays open because the
// association lasts only as long as it.
bool open_path(Path& path, std::uint16_t proxy_port, std::uint16_t echo_port) {
  path.control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(proxy_port);
  if (::connect(path.control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const unsigned char greeting[3]{5, 1, 0};
  const unsigned char request[10]{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char method[2];
  unsigned char reply[10];
  if (::send(path.control, greeting, 3, 0) != 3 || !read_exact(path.control, method, 2) ||
      method[1] != 0 || ::send(path.control, request, 10, 0) != 10 ||
      !read_exact(path.control, reply, 10) || reply[1] != 0 || reply[3] != 1) {
    return false;
  }
  // The bound address is in bytes 4 to 7 and the port in bytes 8 and 9, already in network order,
  // so they are copied straight into the sockaddr.
  std::memcpy(&path.to.sin_addr, reply + 4, 4);
  path.to.sin_family = AF_INET;
  std::memcpy(&path.to.sin_port, reply + 8, 2);
  if (path.to.sin_addr.s_addr == 0) path.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  path.header = {0,
                 0,
                 0,
                 1,
                 127,
                 0,
                 0,
                 1,
                 static_cast<unsigned char>(echo_port >> 8),
                 static_cast<unsigned char>(echo_port & 0xff)};
  return true;
}

struct Figures {
  double rate = 0;    // datagrams/s, window in flight
  double p50_us = 0;  // one in flight
  double p99_us = 0;
  std::uint64_t lost = 0;
};

// Runs three phases on the row's own client socket: a warm-up, then latency with one datagram in
// flight, then rate with a window in flight. Each phase is bounded by secs and a count.
Figures measure(const Path& path, std::size_t payload, std::chrono::milliseconds secs, int window) {
  Figures f;
  const int fd = path.client;
  std::vector<unsigned char> out(path.header);
  out.resize(path.header.size() + payload, 'x');
  std::vector<unsigned char> in(70000);
  auto send = [&] {
    return ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&path.to),
                    sizeof path.to) == static_cast<ssize_t>(out.size());
  };
  auto receive = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    // A reply counts only if its length equals what was sent, which holds when the proxy prepends
    // a header of the same 10 bytes. Any other datagram counts as not received.
    return ::recv(fd, in.data(), in.size(), 0) == static_cast<ssize_t>(out.size());
  };
  // Warm-up (the proxy opens its flow on the first datagram), at most 2 s.
  const auto warm_until = Clock::now() + 2s;
  // At most 100 exchanges or 2 s; their outcomes are ignored.
  for (int i = 0; i < 100 && Clock::now() < warm_until; ++i) {
    send();
    receive(200);
  }
  // Latency: one datagram in flight.
  std::vector<double> samples;
  auto until = Clock::now() + secs;
  // The 200000 cap bounds the memory used by samples on a very fast path.
  while (Clock::now() < until && samples.size() < 200000) {
    const auto t0 = Clock::now();
    send();
    if (!receive(200)) {
      ++f.lost;
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    f.p50_us = samples[samples.size() / 2];
    // Index size*99/100 stays below size: 1000 samples give index 990, and a single sample gives
    // index 0.
    f.p99_us = samples[samples.size() * 99 / 100];
  }
  // Rate: a window in flight; a silent 200 ms refills it (counted as lost).
  while (receive(50)) {
  }
  std::uint64_t done = 0;
  int in_flight = 0;
  const auto start = Clock::now();
  until = start + secs;
  while (Clock::now() < until && done < 50'000'000) {
    while (in_flight < window && send()) ++in_flight;
    // Each reply frees one slot, which the next pass refills. After 200 ms of silence every
    // datagram still in flight is counted lost and the window starts empty.
    if (receive(200)) {
      ++done;
      --in_flight;
    } else {
      f.lost += static_cast<std::uint64_t>(in_flight);
      in_flight = 0;
    }
  }
  // The rate divides by the whole elapsed time, so stalls of 200 ms lower it.
  f.rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  // Late replies are drained so that the next measure on this same socket does not count them as
  // its own.
  while (receive(50)) {
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds secs = 2000ms;
  int rounds = 3;
  int window = 32;
  std::vector<std::pair<std::string, std::uint16_t>> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--secs" && i + 1 < argc) {
      // Fractional seconds are accepted: 0.5 gives 500 ms.
      secs = std::chrono::milliseconds(static_cast<int>(std::atof(argv[++i]) * 1000));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--window" && i + 1 < argc) {
      window = std::atoi(argv[++i]);
    } else if (arg == "direct") {
      // Port 0 marks the direct row; it sends bare payloads to the echo.
      rows.emplace_back("direct", 0);
    } else if (auto eq = arg.find('='); eq != std::string::npos) {
      rows.emplace_back(arg.substr(0, eq),
                        static_cast<std::uint16_t>(std::atoi(arg.c_str() + eq + 1)));
    } else {
      std::fprintf(stderr, "usage: %s [--secs S] [--rounds N] [--window W] direct|NAME=PORT...\n",
                   argv[0]);
      return 2;
    }
  }
  // The echo starts first because its port goes into every proxy header and is the target of the
  // direct row.
  Echo echo;
  const std::uint16_t echo_port = port_of(echo.fd);
  std::vector<Path> paths;
  for (const auto& [name, port] : rows) {
    Path path;
    path.name = name;
    if (port == 0) {
      path.to = loopback(echo_port);
    } else if (!open_path(path, port, echo_port)) {
      std::fprintf(stderr, "%s: UDP ASSOCIATE on 127.0.0.1:%u failed\n", name.c_str(), port);
      return 1;
    }
    paths.push_back(std::move(path));
  }
  // name/size -> per-round figures
  std::map<std::pair<std::string, std::size_t>, std::vector<Figures>> results;
  for (int round = 0; round < rounds; ++round) {
    // Rounds form the outer loop and rows the inner one, so each row is measured once per size per
    // round and slow drift spreads across all rows.
    for (std::size_t size : {64u, 1200u}) {
      for (const auto& path : paths) {
        const auto f = measure(path, size, secs, window);
        std::printf("RESULT round=%d row=%s size=%zu rate=%.0f p50_us=%.1f p99_us=%.1f lost=%llu\n",
                    round + 1, path.name.c_str(), size, f.rate, f.p50_us, f.p99_us,
                    static_cast<unsigned long long>(f.lost));
        std::fflush(stdout);
        results[{path.name, size}].push_back(f);
      }
    }
  }
  // For an even count this takes the upper middle value: four values give index 2.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf(
      "\n| row | payload | datagrams/s (window %d) | p50 latency µs | p99 latency µs | lost |\n",
      window);
  std::printf("|---|---|---|---|---|---|\n");
  for (std::size_t size : {64u, 1200u}) {
    for (const auto& path : paths) {
      // Loss is summed over rounds, while the other figures are medians of the per-round values.
      const auto& list = results[{path.name, size}];
      std::vector<double> rate, p50, p99;
      std::uint64_t lost = 0;
      for (const auto& f : list) {
        rate.push_back(f.rate);
        p50.push_back(f.p50_us);
        p99.push_back(f.p99_us);
        lost += f.lost;
      }
      std::printf("| %s | %zu B | %.0f | %.1f | %.1f | %llu |\n", path.name.c_str(), size,
                  median(rate), median(p50), median(p99), static_cast<unsigned long long>(lost));
    }
  }
  // Closing each control connection ends that row's association on the proxy.
  for (auto& path : paths) {
    if (path.control >= 0) ::close(path.control);
  }
  return 0;
}
