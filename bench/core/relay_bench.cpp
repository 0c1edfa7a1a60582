// Relay throughput, request/response latency and idle memory next to a direct
// loopback connection, measured in the same run. The relay runs on one
// runtime thread; the traffic ends run on their own threads with blocking
// sockets. Direct and relayed measurements alternate in rounds, so a machine
// whose load changes during the run weighs on all of them alike.
//
//   bench_relay [bulk-MiB=2048] [round-trips=20000] [idle-tunnels=1000]
//
// Paths: "splice" joins two plain TCP sockets (what a direct route or a plain
// upstream gets); "mixed" has one side that is not a plain socket (like a TLS
// or Shadowsocks upstream), so one direction copies through a buffer; "copy"
// has neither side plain, so both directions copy. "reference" is not ours: a
// minimal relay thread in plain C (epoll, read/write with a 64 KiB buffer),
// the floor that the extra hop itself costs on this machine.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/relay.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace wayvane;

// A connected pair of blocking loopback sockets (fds). A failure (out of
// descriptors or ephemeral ports) ends the run with the reason.
std::pair<int, int> socket_pair() {
  auto check = [](int rc, const char* what) {
    if (rc < 0) {
      fmt::print(stderr, "socket pair: {} failed: {}\n", what, std::strerror(errno));
      std::exit(1);
    }
    return rc;
  };
  int ls = check(::socket(AF_INET, SOCK_STREAM, 0), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), "bind");
  check(::listen(ls, 1), "listen");
  socklen_t len = sizeof addr;
  check(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), "getsockname");
  int c = check(::socket(AF_INET, SOCK_STREAM, 0), "socket");
  check(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), "connect");
  int s = check(::accept(ls, nullptr, nullptr), "accept");
  ::close(ls);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Path under test: `in` is where the sender writes, `out` where the receiver
// reads. A direct path is one socket pair; a relayed path is two pairs joined
// by the relay.
struct Path {
  int in = -1;
  int out = -1;
};

enum class Kind { Direct, Splice, Mixed, Copy, Reference };
constexpr std::array kKinds{Kind::Direct, Kind::Splice, Kind::Mixed, Kind::Copy, Kind::Reference};
constexpr std::array kNames{"direct loopback", "relay (splice path)", "relay (mixed path)",
                            "relay (copy path)", "reference C relay"};

// The reference relay: one thread, both directions, until both have ended.
void reference_relay(int a, int b) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {a, b}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<char> buf(64 * 1024);
  for (int open = 2; open > 0;) {
    std::array<epoll_event, 2> events;
    const int ready = ::epoll_wait(ep, events.data(), events.size(), -1);
    for (int i = 0; i < ready; ++i) {
      const int from = events[i].data.fd;
      const int to = from == a ? b : a;
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n > 0) {
        write_all(to, buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      ::shutdown(to, SHUT_WR);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, from, nullptr);
      --open;
    }
  }
  ::close(ep);
  ::close(a);
  ::close(b);
}

struct RelayHost {
  base::Runtime rt{1, "bench-relay"};

  Path open(Kind kind) {
    if (kind == Kind::Direct) {
      auto [a, b] = socket_pair();
      return Path{a, b};
    }
    auto [client_app, client_proxy] = socket_pair();
    auto [up_proxy, up_target] = socket_pair();
    if (kind == Kind::Reference) {
      std::thread(reference_relay, client_proxy, up_proxy).detach();
      return Path{client_app, up_target};
    }
    auto ex = rt.make_strand();
    tcp::socket a(ex, tcp::v4(), client_proxy);
    tcp::socket b(ex, tcp::v4(), up_proxy);
    base::StreamPtr client = std::make_unique<base::TcpStream>(std::move(a));
    base::StreamPtr upstream = std::make_unique<base::TcpStream>(std::move(b));
    if (kind != Kind::Splice) {
      upstream = std::make_unique<wayvane::testing::OpaqueStream>(std::move(upstream));
    }
    if (kind == Kind::Copy) {
      client = std::make_unique<wayvane::testing::OpaqueStream>(std::move(client));
    }
    auto run = [](base::StreamPtr c, base::StreamPtr u) -> base::Task<void> {
      co_await core::relay(std::move(c), std::move(u));
    };
    base::spawn(ex, run(std::move(client), std::move(upstream)));
    return Path{client_app, up_target};
  }
};

void close_path(Path p) {
  ::close(p.in);
  ::close(p.out);
}

// GB/s moved from `in` to `out`.
double bulk(Path p, std::size_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  auto start = Clock::now();
  std::thread sender([&] {
    std::size_t left = bytes;
    while (left > 0) {
      std::size_t n = std::min(left, buf.size());
      write_all(p.in, buf.data(), n);
      left -= n;
    }
    ::shutdown(p.in, SHUT_WR);
  });
  std::vector<char> rbuf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    ssize_t r = ::read(p.out, rbuf.data(), rbuf.size());
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  sender.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close_path(p);
  if (got != bytes) fmt::print(stderr, "short transfer: {} of {}\n", got, bytes);
  return static_cast<double>(bytes) / secs / 1e9;
}

// A path with an echo thread at its far end.
struct EchoPath {
  Path path;
  std::thread echo;
  std::vector<double> latencies_us;

  explicit EchoPath(Path p) : path(p) {
    echo = std::thread([fd = p.out] {
      char b[64];
      while (read_all(fd, b, sizeof b)) write_all(fd, b, sizeof b);
    });
  }
  // `rounds` 64-byte requests, each answered before the next is sent.
  void run(int rounds) {
    char req[64];
    std::memset(req, 'q', sizeof req);
    char resp[64];
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      write_all(path.in, req, sizeof req);
      read_all(path.in, resp, sizeof resp);
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ~EchoPath() {
    ::shutdown(path.in, SHUT_WR);
    echo.join();
    close_path(path);
  }
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Heap bytes in use (glibc's count of allocated chunks).
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// User-space heap per idle tunnel: opens `count` tunnels, passes one byte
// each way through each, lets them settle, and divides the heap growth by the
// count. A first batch of the same size is opened before measuring, so
// per-thread caches and the reactor's descriptor tables are already warm.
double idle_bytes_per_tunnel(RelayHost& host, Kind kind, int count) {
  auto open_batch = [&] {
    std::vector<Path> paths;
    for (int i = 0; i < count; ++i) {
      Path p = host.open(kind);
      char c = 'x';
      write_all(p.in, &c, 1);
      read_all(p.out, &c, 1);
      write_all(p.out, &c, 1);
      read_all(p.in, &c, 1);
      paths.push_back(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return paths;
  };
  auto warm = open_batch();
  const std::size_t before = heap_in_use();
  auto measured = open_batch();
  const std::size_t after = heap_in_use();
  for (auto& p : measured) close_path(p);
  for (auto& p : warm) close_path(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20000;
  const int idle = argc > 3 ? std::stoi(argv[3]) : 1000;
  constexpr int kPasses = 4;
  RelayHost host;

  std::array<std::vector<double>, kKinds.size()> rates;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      rates[k].push_back(bulk(host.open(kKinds[k]), (mib << 20) / kPasses));
    }
  }
  fmt::print("bulk {} MiB per path in {} alternating passes, relay on one thread (median)\n", mib,
             kPasses);
  const double direct = median(rates[0]);
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const double rate = median(rates[k]);
    fmt::print("  {:<22} {:6.2f} GB/s  ratio {:.2f}\n", kNames[k], rate, rate / direct);
  }

  {
    std::vector<std::unique_ptr<EchoPath>> paths;
    for (Kind kind : kKinds) paths.push_back(std::make_unique<EchoPath>(host.open(kind)));
    constexpr int kBatch = 500;
    for (int done = 0; done < rounds; done += kBatch) {
      for (auto& p : paths) p->run(std::min(kBatch, rounds - done));
    }
    fmt::print("64-byte request/response, {} rounds per path in alternating batches\n", rounds);
    const double direct_p99 = percentile(paths[0]->latencies_us, 0.99);
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      const auto& lat = paths[k]->latencies_us;
      double total_s = 0;
      for (double us : lat) total_s += us / 1e6;
      const double p99 = percentile(lat, 0.99);
      fmt::print("  {:<22} {:8.0f}/s  p50 {:6.1f} us  p99 {:6.1f} us  p99 ratio {:.2f}\n",
                 kNames[k], static_cast<double>(lat.size()) / total_s, percentile(lat, 0.5), p99,
                 p99 / direct_p99);
    }
  }

  if (idle > 0) {
    fmt::print("user-space heap per idle tunnel ({} tunnels, one byte each way first)\n", idle);
    for (std::size_t k = 1; k < kKinds.size(); ++k) {
      if (kKinds[k] == Kind::Reference) continue;
      fmt::print("  {:<22} {:8.0f} bytes\n", kNames[k],
                 idle_bytes_per_tunnel(host, kKinds[k], idle));
    }
  }
  return 0;
}
