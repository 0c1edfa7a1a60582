// Relay throughput and request/response latency next to a direct loopback
// connection, measured in the same run. The relay runs on one runtime thread;
// the traffic ends run on their own threads with blocking sockets.
//
//   bench_relay [bulk-MiB=2048] [round-trips=20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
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

// A connected pair of blocking loopback sockets (fds).
std::pair<int, int> socket_pair() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ls, 1);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int s = ::accept(ls, nullptr, nullptr);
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
  std::vector<int> close_later;
};

struct RelayHost {
  base::Runtime rt{1, "bench-relay"};

  // Builds client-side and target-side pairs and relays between them.
  Path relayed(bool splice) {
    auto [client_app, client_proxy] = socket_pair();
    auto [up_proxy, up_target] = socket_pair();
    auto ex = rt.make_strand();
    tcp::socket a(ex, tcp::v4(), client_proxy);
    tcp::socket b(ex, tcp::v4(), up_proxy);
    base::StreamPtr sa = std::make_unique<base::TcpStream>(std::move(a));
    base::StreamPtr sb = std::make_unique<base::TcpStream>(std::move(b));
    if (!splice) {
      sa = std::make_unique<wayvane::testing::OpaqueStream>(std::move(sa));
      sb = std::make_unique<wayvane::testing::OpaqueStream>(std::move(sb));
    }
    auto run = [](base::StreamPtr c, base::StreamPtr u) -> base::Task<void> {
      co_await core::relay(std::move(c), std::move(u));
    };
    base::spawn(ex, run(std::move(sa), std::move(sb)));
    return Path{client_app, up_target, {}};
  }
};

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
  ::close(p.in);
  ::close(p.out);
  if (got != bytes) fmt::print(stderr, "short transfer: {} of {}\n", got, bytes);
  return static_cast<double>(bytes) / secs / 1e9;
}

struct RrResult {
  double per_second;
  double p50_us;
  double p99_us;
};

// 64-byte requests answered by 64-byte responses, one at a time.
RrResult request_response(Path p, int rounds) {
  std::thread echo([&] {
    char b[64];
    while (read_all(p.out, b, sizeof b)) write_all(p.out, b, sizeof b);
  });
  std::vector<double> lat;
  lat.reserve(rounds);
  char req[64];
  std::memset(req, 'q', sizeof req);
  char resp[64];
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    write_all(p.in, req, sizeof req);
    read_all(p.in, resp, sizeof resp);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(p.in, SHUT_WR);
  echo.join();
  ::close(p.in);
  ::close(p.out);
  std::sort(lat.begin(), lat.end());
  return {rounds / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 20000;
  std::size_t bytes = mib << 20;
  RelayHost host;

  auto [dc, ds] = socket_pair();
  double direct = bulk(Path{dc, ds, {}}, bytes);
  double spliced = bulk(host.relayed(true), bytes);
  double copied = bulk(host.relayed(false), bytes);
  fmt::print("bulk {} MiB, relay on one core\n", mib);
  fmt::print("  direct loopback copy  {:6.2f} GB/s\n", direct);
  fmt::print("  relay (splice path)   {:6.2f} GB/s  ratio {:.2f}\n", spliced, spliced / direct);
  fmt::print("  relay (copy path)     {:6.2f} GB/s  ratio {:.2f}\n", copied, copied / direct);

  auto [rc, rs] = socket_pair();
  auto d = request_response(Path{rc, rs, {}}, rounds);
  auto s = request_response(host.relayed(true), rounds);
  auto c = request_response(host.relayed(false), rounds);
  fmt::print("64-byte request/response, {} rounds\n", rounds);
  fmt::print("  direct                {:8.0f}/s  p50 {:6.1f} us  p99 {:6.1f} us\n", d.per_second,
             d.p50_us, d.p99_us);
  fmt::print(
      "  relay (splice path)   {:8.0f}/s  p50 {:6.1f} us  p99 {:6.1f} us  p99 ratio {:.2f}\n",
      s.per_second, s.p50_us, s.p99_us, s.p99_us / d.p99_us);
  fmt::print(
      "  relay (copy path)     {:8.0f}/s  p50 {:6.1f} us  p99 {:6.1f} us  p99 ratio {:.2f}\n",
      c.per_second, c.p50_us, c.p99_us, c.p99_us / d.p99_us);
  return 0;
}
