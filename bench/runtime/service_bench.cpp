// A whole service from a configuration file, measured from outside with
// loopback clients, once with the metrics registry recording and once
// without a session sink, to show what recording costs:
// - connect+echo: SOCKS5 and HTTP CONNECT tunnels opened, used for one
//   64-byte echo and closed. Two services run side by side (started anew in
//   every round, in alternating order) and every client thread alternates
//   between them, one cycle each (which one goes first alternates too), so
//   that the load other programs put on the machine falls on both alike.
//   Per round: the median cycle time of each service and the CPU time its
//   worker threads spent per connection.
// - tunnel: the throughput of one SOCKS5 tunnel through each service, both
//   at the same time.
// The summary gives the medians over the rounds and their difference.
//
//   runtime_service_bench [rounds=7] [cycles_per_client=300] [clients=8] [megabytes=64]
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_io.h"
#include "wayvane/base/cpus.h"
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

using wayvane::testing::recv_exact;
using wayvane::testing::send_all;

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

// One service run on a thread of its own; its worker threads are told
// apart from those of another service by their ids.
struct Service {
  std::optional<wayvane::runtime::ServiceSupervisor> supervisor;
  std::future<void> done;
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::vector<clockid_t> worker_clocks;

  Service(const std::string& config_path, bool record) {
    const auto workers_before = worker_ids();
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
    // Workers name themselves when they first run; wait until all have.
    const std::size_t expected = wayvane::base::usable_cpus();
    for (;;) {
      worker_clocks.clear();
      for (pid_t tid : worker_ids()) {
        if (!workers_before.contains(tid)) worker_clocks.push_back(((~tid) << 3) | 6);
      }
      if (worker_clocks.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Service() {
    supervisor->shutdown_token().cancel();
    done.get();
  }

  // CPU time its worker threads have used so far, in nanoseconds (read
  // through each thread's scheduler clock).
  std::uint64_t cpu_ns() const {
    std::uint64_t total = 0;
    for (clockid_t clock : worker_clocks) {
      timespec ts{};
      if (::clock_gettime(clock, &ts) == 0) {
        total += static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
                 static_cast<std::uint64_t>(ts.tv_nsec);
      }
    }
    return total;
  }

  static std::set<pid_t> worker_ids() {
    std::set<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "wayvane-worker") ids.insert(std::stoi(task.path().filename().string()));
    }
    return ids;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct CycleFigures {
  double median_us = 0;              // one connect, handshake, echo and close
  double cpu_us_per_connection = 0;  // of the service's worker threads
};

// `clients` threads each run `per_client` cycles against each of the two
// services, alternating between them.
std::pair<CycleFigures, CycleFigures> paired_cycles(const Service& a, const Service& b,
                                                    std::uint16_t target, bool socks, int clients,
                                                    int per_client) {
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> times_a(clients), times_b(clients);
  const std::uint64_t cpu_a = a.cpu_ns();
  const std::uint64_t cpu_b = b.cpu_ns();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      char payload[64] = {};
      char back[64];
      auto cycle = [&](const Service& service) {
        const auto start = Clock::now();
        const int fd = connect_loopback(socks ? service.socks : service.http);
        const bool ok = fd >= 0 && (socks ? socks5_open(fd, target) : http_open(fd, target)) &&
                        send_all(fd, payload, sizeof payload) && recv_exact(fd, back, sizeof back);
        if (fd >= 0) ::close(fd);
        if (!ok) failures.fetch_add(1);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      };
      for (int i = 0; i < per_client; ++i) {
        if ((i + c) % 2 == 0) {
          times_a[c].push_back(cycle(a));
          times_b[c].push_back(cycle(b));
        } else {
          times_b[c].push_back(cycle(b));
          times_a[c].push_back(cycle(a));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures.load() > 0) fmt::print(stderr, "{} failed connections\n", failures.load());
  const double connections = static_cast<double>(clients) * per_client;
  auto figures = [&](const std::vector<std::vector<double>>& times, const Service& service,
                     std::uint64_t cpu_before) {
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    return CycleFigures{median(all),
                        static_cast<double>(service.cpu_ns() - cpu_before) / 1000 / connections};
  };
  return {figures(times_a, a, cpu_a), figures(times_b, b, cpu_b)};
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 300;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::size_t megabytes = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 64;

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
    std::vector<double> socks_us, socks_cpu, http_us, http_cpu, tunnel;
  } with_registry, without;

  for (int round = 0; round < rounds; ++round) {
    // Fresh services every round, started in alternating order, so that
    // neither profits from being the first or the second one.
    const bool recording_first = round % 2 == 0;
    const Service first(config_path, recording_first);
    const Service second(config_path, !recording_first);
    const Service& recording = recording_first ? first : second;
    const Service& plain = recording_first ? second : first;
    const auto [socks_r, socks_p] =
        paired_cycles(recording, plain, echo.port(), true, clients, per_client);
    const auto [http_r, http_p] =
        paired_cycles(recording, plain, echo.port(), false, clients, per_client);
    // Both tunnels at once, so that they share whatever else the machine does.
    auto tunnel_p_future = std::async(
        std::launch::async, [&] { return tunnel_throughput(plain.socks, echo.port(), megabytes); });
    const double tunnel_r = tunnel_throughput(recording.socks, echo.port(), megabytes);
    const double tunnel_p = tunnel_p_future.get();
    auto keep = [](Figures& f, const CycleFigures& socks, const CycleFigures& http, double tunnel) {
      f.socks_us.push_back(socks.median_us);
      f.socks_cpu.push_back(socks.cpu_us_per_connection);
      f.http_us.push_back(http.median_us);
      f.http_cpu.push_back(http.cpu_us_per_connection);
      f.tunnel.push_back(tunnel);
    };
    keep(with_registry, socks_r, http_r, tunnel_r);
    keep(without, socks_p, http_p, tunnel_p);
    for (const auto* f : {&with_registry, &without}) {
      fmt::print(
          "round {} {:>11}: socks5 {:6.1f} us/cycle {:6.1f} cpu us/conn  http connect {:6.1f} "
          "us/cycle {:6.1f} cpu us/conn  tunnel {:5.0f} MB/s\n",
          round, f == &with_registry ? "registry" : "no registry", f->socks_us.back(),
          f->socks_cpu.back(), f->http_us.back(), f->http_cpu.back(), f->tunnel.back());
    }
    std::fflush(stdout);
  }
  const auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b,
                       const char* unit) {
    const double with = median(a);
    const double plain = median(b);
    fmt::print("{:<28} registry {:8.1f} {:<8} no registry {:8.1f} {:<8} difference {:+.1f} %\n",
               name, with, unit, plain, unit, (with - plain) / plain * 100);
  };
  fmt::print("\nmedians of {} rounds ({} clients x {} cycles per service, {} MB tunnel):\n", rounds,
             clients, per_client, megabytes);
  line("socks5 connect+echo cycle", with_registry.socks_us, without.socks_us, "us");
  line("  worker cpu", with_registry.socks_cpu, without.socks_cpu, "us/conn");
  line("http connect+echo cycle", with_registry.http_us, without.http_us, "us");
  line("  worker cpu", with_registry.http_cpu, without.http_cpu, "us/conn");
  line("socks5 tunnel", with_registry.tunnel, without.tunnel, "MB/s");
  std::filesystem::remove_all(dir);
  return 0;
}
