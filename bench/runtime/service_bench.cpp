// A whole service from a configuration file, measured from outside with
// loopback clients: SOCKS5 and HTTP CONNECT tunnels opened, used for one
// small echo and closed (connections per second, K clients in parallel),
// and the throughput of one SOCKS5 tunnel. Every figure is taken with the
// metrics registry recording and without a session sink, in alternating
// rounds (which goes first alternates); the summary gives the medians and
// their difference.
//
//   runtime_service_bench [rounds=5] [connections_per_client=400] [clients=8] [megabytes=256]
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "wayvane/runtime/supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool recv_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads up to and including the blank line that ends an HTTP head.
bool recv_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 4096) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head.starts_with("HTTP/1.1 200");
  }
  return false;
}

// Echoes every connection on a thread of its own.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        std::thread([conn] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
            if (n <= 0 || !send_all(conn, buf.data(), static_cast<std::size_t>(n))) break;
          }
          ::close(conn);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool socks5_open(int fd, std::uint16_t target) {
  char greeting[] = {5, 1, 0};
  char method[2];
  if (!send_all(fd, greeting, 3) || !recv_exact(fd, method, 2) || method[1] != 0) return false;
  char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
  char reply[10];
  return send_all(fd, request, sizeof request) && recv_exact(fd, reply, 10) && reply[1] == 0;
}

bool http_open(int fd, std::uint16_t target) {
  const std::string request =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  return send_all(fd, request.data(), request.size()) && recv_head(fd);
}

struct Service {
  std::optional<wayvane::runtime::ServiceSupervisor> supervisor;
  std::future<void> done;
  std::uint16_t socks = 0;
  std::uint16_t http = 0;

  Service(const std::string& config_path, bool record) {
    auto started = wayvane::runtime::ServiceSupervisor::start(config_path);
    if (!started) {
      fmt::print(stderr, "start failed: {}\n", started.error().to_string());
      std::exit(1);
    }
    supervisor.emplace(std::move(*started));
    supervisor->set_session_recording(record);
    auto state = supervisor->state();
    done = std::async(std::launch::async, [this] { (void)supervisor->run(); });
    while (!state->ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto addrs = state->listener_addrs();
    socks = addrs.at(0)->port();
    http = addrs.at(1)->port();
  }
  ~Service() {
    supervisor->shutdown_token().cancel();
    done.get();
  }
};

// Connections per second: `clients` threads each open, use and close
// `per_client` tunnels.
double connection_rate(std::uint16_t proxy, std::uint16_t target, bool socks, int clients,
                       int per_client) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      char payload[64] = {};
      char back[64];
      for (int i = 0; i < per_client; ++i) {
        const int fd = connect_loopback(proxy);
        const bool ok = fd >= 0 && (socks ? socks5_open(fd, target) : http_open(fd, target)) &&
                        send_all(fd, payload, sizeof payload) && recv_exact(fd, back, sizeof back);
        if (!ok) failures.fetch_add(1);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() > 0) fmt::print(stderr, "{} failed connections\n", failures.load());
  return clients * per_client / seconds;
}

// MB/s through one SOCKS5 tunnel to the echo server (bytes sent and echoed
// back count once).
double tunnel_throughput(std::uint16_t proxy, std::uint16_t target, std::size_t megabytes) {
  const int fd = connect_loopback(proxy);
  if (fd < 0 || !socks5_open(fd, target)) return 0;
  const std::size_t total = megabytes << 20;
  const auto start = Clock::now();
  std::thread writer([&] {
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!send_all(fd, chunk.data(), std::min(chunk.size(), total - sent))) break;
    }
  });
  std::vector<char> buf(256 * 1024);
  std::size_t received = 0;
  while (received < total) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(fd);
  return static_cast<double>(received) / (1 << 20) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 400;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::size_t megabytes = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 256;

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("wayvane-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto config_path = (dir / "service.toml").string();
  std::ofstream(config_path) << R"(
[[listeners]]
name = "socks-in"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[listeners]]
name = "http-in"
bind = "127.0.0.1:0"
protocols = ["http"]
)";

  EchoServer echo;
  struct Figures {
    std::vector<double> socks, http, throughput;
  } with_registry, without;

  for (int round = 0; round < rounds; ++round) {
    // Which configuration goes first alternates, so that an order effect
    // (warm caches, sockets still closing) does not favour one of them.
    for (bool first : {true, false}) {
      const bool record = (round % 2 == 0) == first;
      Service service(config_path, record);
      auto& f = record ? with_registry : without;
      f.socks.push_back(connection_rate(service.socks, echo.port(), true, clients, per_client));
      f.http.push_back(connection_rate(service.http, echo.port(), false, clients, per_client));
      f.throughput.push_back(tunnel_throughput(service.socks, echo.port(), megabytes));
      fmt::print(
          "round {} {:>14}: socks5 {:8.0f} conn/s  http connect {:8.0f} conn/s  tunnel "
          "{:7.0f} MB/s\n",
          round, record ? "registry" : "no registry", f.socks.back(), f.http.back(),
          f.throughput.back());
    }
  }
  const auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b,
                       const char* unit) {
    const double with = median(a);
    const double plain = median(b);
    fmt::print("{:<22} registry {:9.0f} {}  no registry {:9.0f} {}  difference {:+.1f} %\n", name,
               with, unit, plain, unit, (with - plain) / plain * 100);
  };
  fmt::print("\nmedians of {} rounds ({} clients x {} connections, {} MB tunnel):\n", rounds,
             clients, per_client, megabytes);
  line("socks5 connect+echo", with_registry.socks, without.socks, "conn/s");
  line("http connect+echo", with_registry.http, without.http, "conn/s");
  line("socks5 tunnel", with_registry.throughput, without.throughput, "MB/s");
  std::filesystem::remove_all(dir);
  return 0;
}
