// The connection server next to other proxies, every figure taken in the
// same run with the same clients: each proxy runs as its own process pinned
// to one CPU (the test server with one runtime thread), the clients and the
// targets (an echo server and a sink) run in this process on the other CPUs.
//
//   bench_server [cycles=2000] [bulk-MiB=1024] [idle-tunnels=1000,10000] [peers]
//
// `peers` is a comma-separated subset of wayvane, baseline, reference,
// danted, tinyproxy, haproxy, haproxy-256k (all of them by default); a bulk
// size of 0 or an idle count of 0 skips that part. "baseline" is another
// build of the test server, named by the environment variable
// WAYVANE_BENCH_BASELINE, for before-and-after figures taken in one run.
// "reference" is a minimal SOCKS5 server in plain C style built into this
// program (see run_reference): the floor that a SOCKS5 handshake and
// relay cost on this machine, whatever the implementation.
//
// Per proxy:
// - connection rate: connect, handshake (SOCKS5 CONNECT without
//   authentication, HTTP CONNECT, nothing for haproxy in TCP mode), a 64-byte
//   request echoed back by the target, which then closes, and the client's
//   close. With one client (`cycles` connections; p50/p99 of the whole cycle
//   and of the request alone) and with 32 clients at once (32 x cycles/4
//   connections; the proxy's CPU time per connection, its children
//   included). Connections that end leave sockets in TIME_WAIT for a minute,
//   which slows later connects: leave a minute between runs;
// - bulk: `bulk-MiB` pushed one way through one tunnel into the sink, next to
//   the same transfer over one direct loopback connection (median of three);
// - idle memory: growth of the proportional set size of the proxy's processes
//   per open tunnel that has moved its 64 bytes each way and then sits idle;
//   each count on a fresh proxy process.
// A peer that is not installed is skipped with a note.
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/blocking_io.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kMessage = 64;
constexpr int kClients = 32;
constexpr int kBulkRuns = 3;

// ---------------------------------------------------------------------------
// Blocking loopback sockets

using wayvane::testing::recv_exact;
using wayvane::testing::send_all;

// send_all on a non-blocking socket: waits (up to a second at a time) while
// the socket is full.
void send_all_nonblocking(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return;
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_loopback(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    fmt::print(stderr, "cannot listen on loopback: {}\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::uint16_t free_port() {
  const int fd = listen_loopback();
  const std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (const int fd = connect_to(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// ---------------------------------------------------------------------------
// Targets, one epoll thread for any number of connections:
// - echo: echoes until the peer closes (tunnels held open);
// - once: echoes the 64-byte request, then closes (connection cycles);
// - sink: reads to end of stream, then closes (bulk).
// The target closes first wherever it can, so the connections that linger
// in TIME_WAIT are bound to listening ports: hundreds of thousands of
// cycles must not use up the ephemeral ports other programs on the machine
// bind.

class Targets {
 public:
  Targets() {
    for (int& fd : listeners_) {
      fd = listen_loopback();
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(control_, O_CLOEXEC);
    watch(listeners_[0], Mode::EchoListener);
    watch(listeners_[1], Mode::OnceListener);
    watch(listeners_[2], Mode::SinkListener);
    watch(control_[0], Mode::Control);
    thread_ = std::thread([this] { run(); });
  }
  ~Targets() {
    ::close(control_[1]);
    thread_.join();
    ::close(control_[0]);
    for (int fd : listeners_) ::close(fd);
    ::close(epoll_);
  }
  std::uint16_t echo_port() const { return local_port(listeners_[0]); }
  std::uint16_t once_port() const { return local_port(listeners_[1]); }
  std::uint16_t sink_port() const { return local_port(listeners_[2]); }
  // Closes every echo connection (the tunnels held open).
  void close_echoes() { (void)::write(control_[1], "c", 1); }

 private:
  enum class Mode : std::uint32_t {
    EchoListener,
    OnceListener,
    SinkListener,
    Echo,
    Once,
    Sink,
    Control
  };

  void watch(int fd, Mode mode) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = (static_cast<std::uint64_t>(mode) << 32) | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void close_connection(int fd) {
    echoes_.erase(fd);
    once_.erase(fd);
    ::close(fd);
  }

  void run() {
    std::vector<char> buf(256 * 1024);
    std::array<epoll_event, 256> events;
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFF);
        const auto mode = static_cast<Mode>(events[i].data.u64 >> 32);
        if (mode == Mode::Control) {
          char command = 0;
          if (::read(fd, &command, 1) != 1) return;
          for (int echo : std::vector<int>(echoes_.begin(), echoes_.end())) close_connection(echo);
          continue;
        }
        if (mode == Mode::EchoListener || mode == Mode::OnceListener ||
            mode == Mode::SinkListener) {
          for (;;) {
            const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0) break;
            const int one = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const Mode served = mode == Mode::EchoListener   ? Mode::Echo
                                : mode == Mode::OnceListener ? Mode::Once
                                                             : Mode::Sink;
            if (served == Mode::Echo) echoes_.insert(conn);
            if (served == Mode::Once) once_[conn] = 0;
            watch(conn, served);
          }
          continue;
        }
        for (;;) {
          const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got > 0) {
            if (mode == Mode::Sink) continue;
            send_all_nonblocking(fd, buf.data(), static_cast<std::size_t>(got));
            if (mode == Mode::Once && (once_[fd] += static_cast<std::size_t>(got)) >= kMessage) {
              close_connection(fd);
              break;
            }
            continue;
          }
          if (got < 0 && errno == EAGAIN) break;
          close_connection(fd);
          break;
        }
      }
    }
  }

  int listeners_[3] = {-1, -1, -1};
  int epoll_ = -1;
  int control_[2] = {-1, -1};
  std::unordered_set<int> echoes_;
  std::unordered_map<int, std::size_t> once_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The reference: not ours. A minimal SOCKS5 or HTTP CONNECT server in plain
// C style, one thread on one epoll set: the no-authentication method and
// CONNECT to an IPv4 address (SOCKS5), or a CONNECT head naming an IPv4
// address and port (HTTP), nothing checked beyond that, and a relay that
// reads into a stack buffer and writes straight back out. It does the system
// calls such a proxy cannot avoid, so its cost per connection is the floor of
// the handshake and the relay on this machine. Run as this program with
// "--reference-socks5 PORT" or "--reference-connect PORT".

struct RefConn;

struct RefEnd {
  RefConn* conn;
  int fd;
  bool upstream;
};

struct RefConn {
  enum class Stage { Greeting, Request, Connecting, Relay } stage = Stage::Greeting;
  RefEnd client{this, -1, false};
  RefEnd upstream{this, -1, true};
  char head[1024];
  std::size_t have = 0;
  int ended = 0;  // directions that reached end of stream
};

void ref_watch(int ep, int op, RefEnd& end, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &end;
  ::epoll_ctl(ep, op, end.fd, &event);
}

void ref_connect(int ep, RefConn* conn, const sockaddr_in& target) {
  conn->upstream.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(conn->upstream.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(conn->upstream.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  conn->stage = RefConn::Stage::Connecting;
  ref_watch(ep, EPOLL_CTL_ADD, conn->upstream, EPOLLOUT);
}

void ref_close(RefConn* conn) {
  ::close(conn->client.fd);
  if (conn->upstream.fd >= 0) ::close(conn->upstream.fd);
  delete conn;
}

// Reads the rest of a handshake message of `want` bytes: 1 once whole, 0
// while part of it is missing, -1 when the client has closed or failed (the
// socket then stays readable: a level-triggered set would report it forever
// and the loop would spin on the proxies' CPU).
int ref_read_head(RefConn* conn, std::size_t want) {
  const ssize_t got = ::recv(conn->client.fd, conn->head + conn->have, want - conn->have, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (got > 0) conn->have += static_cast<std::size_t>(got);
  return conn->have == want ? 1 : 0;
}

// Reads more of an HTTP CONNECT head: 1 once "\r\n\r\n" has come, 0 while
// it has not, -1 when the client has closed or failed or the head is too long.
int ref_read_http_head(RefConn* conn) {
  const ssize_t got =
      ::recv(conn->client.fd, conn->head + conn->have, sizeof conn->head - conn->have, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (got > 0) conn->have += static_cast<std::size_t>(got);
  if (std::string_view(conn->head, conn->have).find("\r\n\r\n") != std::string_view::npos) return 1;
  return conn->have == sizeof conn->head ? -1 : 0;
}

// "CONNECT a.b.c.d:port HTTP/1.1" -> the address, or false.
bool ref_http_target(const RefConn* conn, sockaddr_in& target) {
  const std::string_view head(conn->head, conn->have);
  if (!head.starts_with("CONNECT ")) return false;
  const std::size_t colon = head.find(':', 8);
  const std::size_t space = head.find(' ', 8);
  if (colon == std::string_view::npos || space == std::string_view::npos || colon > space)
    return false;
  const std::string host(head.substr(8, colon - 8));
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(
      std::atoi(std::string(head.substr(colon + 1, space - colon - 1)).c_str())));
  return ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1;
}

int run_reference(std::uint16_t port, bool http) {
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = listen_loopback(port);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  RefEnd listening{nullptr, listener, false};
  ref_watch(ep, EPOLL_CTL_ADD, listening, EPOLLIN);
  std::array<epoll_event, 256> events;
  char buf[16384];
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* end = static_cast<RefEnd*>(events[i].data.ptr);
      if (end == &listening) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* conn = new RefConn;
          conn->client.fd = fd;
          ref_watch(ep, EPOLL_CTL_ADD, conn->client, EPOLLIN);
        }
        continue;
      }
      RefConn* conn = end->conn;
      switch (conn->stage) {
        case RefConn::Stage::Greeting:
          if (http) {
            if (const int whole = ref_read_http_head(conn); whole <= 0) {
              if (whole < 0) ref_close(conn);
              break;
            }
            sockaddr_in target{};
            if (!ref_http_target(conn, target)) {
              ref_close(conn);
              break;
            }
            ref_connect(ep, conn, target);
            break;
          }
          if (const int whole = ref_read_head(conn, 3); whole <= 0) {
            if (whole < 0) ref_close(conn);
            break;
          }
          send_all_nonblocking(conn->client.fd, "\x05\x00", 2);
          conn->have = 0;
          conn->stage = RefConn::Stage::Request;
          break;
        case RefConn::Stage::Request: {
          if (const int whole = ref_read_head(conn, 10); whole <= 0) {
            if (whole < 0) ref_close(conn);
            break;
          }
          sockaddr_in target{};
          target.sin_family = AF_INET;
          std::memcpy(&target.sin_addr, conn->head + 4, 4);
          std::memcpy(&target.sin_port, conn->head + 8, 2);
          ref_connect(ep, conn, target);
          break;
        }
        case RefConn::Stage::Connecting: {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(conn->upstream.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (http) {
            const std::string_view reply = error == 0
                                               ? "HTTP/1.1 200 Connection Established\r\n\r\n"
                                               : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
            send_all_nonblocking(conn->client.fd, reply.data(), reply.size());
          } else {
            const char reply[10] = {5, static_cast<char>(error == 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0,
                                    0};
            send_all_nonblocking(conn->client.fd, reply, sizeof reply);
          }
          if (error != 0) {
            ref_close(conn);
            break;
          }
          conn->stage = RefConn::Stage::Relay;
          ref_watch(ep, EPOLL_CTL_MOD, conn->upstream, EPOLLIN);
          break;
        }
        case RefConn::Stage::Relay: {
          RefEnd& to = end->upstream ? conn->client : conn->upstream;
          const ssize_t got = ::recv(end->fd, buf, sizeof buf, 0);
          if (got > 0) {
            send_all_nonblocking(to.fd, buf, static_cast<std::size_t>(got));
            break;
          }
          if (got < 0 && errno == EAGAIN) break;
          ::shutdown(to.fd, SHUT_WR);
          ::epoll_ctl(ep, EPOLL_CTL_DEL, end->fd, nullptr);
          if (++conn->ended == 2) ref_close(conn);
          break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Proxy processes

bool have(const char* path) { return ::access(path, X_OK) == 0; }

// A child in a process group of its own, pinned to one CPU, silenced; the
// whole group is ended when the object dies.
class Process {
 public:
  Process(std::vector<std::string> argv, int cpu) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when this benchmark is killed
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The process and every descendant of it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// CPU seconds of the tree, children that have been waited for included.
double cpu_seconds(pid_t root) {
  if (root <= 0) return 0;
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s && f.size() < 15;) f.push_back(s);
    if (f.size() < 15) continue;
    // Fields 14 to 17 of the stat line: utime, stime, cutime, cstime.
    for (int k = 11; k <= 14; ++k) total += std::stod(f[static_cast<std::size_t>(k)]) / ticks;
  }
  return total;
}

// Proportional set size of the tree in KiB (shared pages split between the
// processes that map them).
double pss_kib(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) {
        total += std::stod(line.substr(4));
        break;
      }
    }
  }
  return total;
}

enum class Handshake { Socks5, HttpConnect, None };

// Where a client goes: a proxy port (the target named in the handshake), or
// for a TCP forwarder its port for each target.
struct Endpoint {
  std::string name;
  Handshake handshake = Handshake::None;
  std::uint16_t port = 0;
  std::map<std::uint16_t, std::uint16_t> forwards;  // Handshake::None: target port to own port
  pid_t pid = 0;                                    // 0: no process to measure

  std::uint16_t entry(std::uint16_t target) const {
    return handshake == Handshake::None ? forwards.at(target) : port;
  }
};

struct Peer {
  std::unique_ptr<Process> process;
  std::vector<Endpoint> endpoints;
};

struct Setup {
  fs::path dir;
  int cpu = 0;
  std::vector<std::uint16_t> targets;  // echo, once, sink
  int tunnels = 0;                     // the most tunnels the peer must hold at once
};

std::string next_name(const char* stem) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}", stem, counter++);
}

// The test server at `binary`, its endpoints named after `label`.
std::optional<Peer> start_test_server(const Setup& s, const std::string& binary,
                                      const std::string& label) {
  const std::string name = next_name("wayvane");
  const fs::path config = s.dir / (name + ".toml");
  const fs::path ready = s.dir / (name + ".ready");
  std::ofstream(config) << fmt::format(
      "[[listeners]]\nname = \"socks\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n"
      "connection_limit = {0}\n\n"
      "[[listeners]]\nname = \"http\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n"
      "connection_limit = {0}\n",
      s.tunnels + 1024);
  Peer peer;
  peer.process =
      std::make_unique<Process>(std::vector<std::string>{binary, config.string(), "--threads", "1",
                                                         "--ready", ready.string()},
                                s.cpu);
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::map<std::string, std::uint16_t> ports;
  std::ifstream in(ready);
  std::string listener;
  std::uint16_t port;
  while (in >> listener >> port) ports[listener] = port;
  if (!ports.contains("socks") || !ports.contains("http")) return std::nullopt;
  const pid_t pid = peer.process->pid();
  peer.endpoints = {{label + " socks5", Handshake::Socks5, ports["socks"], {}, pid},
                    {label + " http connect", Handshake::HttpConnect, ports["http"], {}, pid}};
  return peer;
}

std::optional<Peer> start_wayvane(const Setup& s) {
  return start_test_server(s, WAYVANE_TEST_SERVER, "wayvane");
}

// Another build of the test server, to compare with (WAYVANE_BENCH_BASELINE
// names its binary).
std::optional<Peer> start_baseline(const Setup& s) {
  const char* binary = std::getenv("WAYVANE_BENCH_BASELINE");
  if (binary == nullptr || !have(binary)) return std::nullopt;
  return start_test_server(s, binary, "baseline");
}

std::optional<Peer> start_reference(const Setup& s) {
  const std::uint16_t port = free_port();
  Peer peer;
  peer.process = std::make_unique<Process>(
      std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--reference-socks5",
                               std::to_string(port)},
      s.cpu);
  if (!wait_listening(port)) return std::nullopt;
  peer.endpoints = {{"reference C socks5", Handshake::Socks5, port, {}, peer.process->pid()}};
  return peer;
}

std::optional<Peer> start_danted(const Setup& s) {
  if (!have("/usr/sbin/danted") || ::geteuid() != 0) return std::nullopt;
  const std::string name = next_name("danted");
  const std::uint16_t port = free_port();
  const fs::path config = s.dir / (name + ".conf");
  std::ofstream(config) << fmt::format(
      "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
      "clientmethod: none\nsocksmethod: none\n"
      "user.privileged: root\nuser.unprivileged: nobody\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
      "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n",
      port);
  Peer peer;
  peer.process = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", config.string(), "-p",
                               (s.dir / (name + ".pid")).string(), "-N", "1"},
      s.cpu);
  if (!wait_listening(port)) return std::nullopt;
  peer.endpoints = {{"danted socks5", Handshake::Socks5, port, {}, peer.process->pid()}};
  return peer;
}

std::optional<Peer> start_tinyproxy(const Setup& s) {
  if (!have("/usr/bin/tinyproxy")) return std::nullopt;
  const std::string name = next_name("tinyproxy");
  const std::uint16_t port = free_port();
  const fs::path config = s.dir / (name + ".conf");
  std::string ports;
  for (std::uint16_t target : s.targets) ports += fmt::format("ConnectPort {}\n", target);
  std::ofstream(config) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients {}\nAllow 127.0.0.1\n{}"
      "LogLevel Critical\n",
      port, s.tunnels + 1024, ports);
  Peer peer;
  peer.process = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config.string()}, s.cpu);
  if (!wait_listening(port)) return std::nullopt;
  peer.endpoints = {
      {"tinyproxy http connect", Handshake::HttpConnect, port, {}, peer.process->pid()}};
  return peer;
}

// haproxy in TCP mode: no handshake, one frontend per target.
std::optional<Peer> start_haproxy(const Setup& s, std::size_t bufsize) {
  if (!have("/usr/sbin/haproxy")) return std::nullopt;
  const std::string name = next_name("haproxy");
  const fs::path config = s.dir / (name + ".cfg");
  std::string text = fmt::format(
      "global\n  maxconn {}\n  nbthread 1\n{}"
      "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 1h\n  timeout server 1h\n",
      s.tunnels + 64, bufsize ? fmt::format("  tune.bufsize {}\n", bufsize) : "");
  std::map<std::uint16_t, std::uint16_t> forwards;
  for (std::uint16_t target : s.targets) {
    const std::uint16_t port = free_port();
    forwards[target] = port;
    text += fmt::format(
        "frontend f{0}\n  bind 127.0.0.1:{1}\n  default_backend b{0}\n"
        "backend b{0}\n  server t{0} 127.0.0.1:{0}\n",
        target, port);
  }
  std::ofstream(config) << text;
  Peer peer;
  peer.process = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", config.string()}, s.cpu);
  for (const auto& [target, port] : forwards) {
    if (!wait_listening(port)) return std::nullopt;
  }
  peer.endpoints = {{bufsize ? fmt::format("haproxy tcp ({} KiB buffers)", bufsize / 1024)
                             : std::string("haproxy tcp (default buffers)"),
                     Handshake::None, 0, std::move(forwards), peer.process->pid()}};
  return peer;
}

std::optional<Peer> start_haproxy_default(const Setup& s) { return start_haproxy(s, 0); }
std::optional<Peer> start_haproxy_256k(const Setup& s) { return start_haproxy(s, 256 * 1024); }

struct PeerKind {
  const char* name;
  std::optional<Peer> (*start)(const Setup&);
};

const PeerKind kPeers[] = {
    {"wayvane", start_wayvane},           {"baseline", start_baseline},
    {"reference", start_reference},       {"danted", start_danted},
    {"tinyproxy", start_tinyproxy},       {"haproxy", start_haproxy_default},
    {"haproxy-256k", start_haproxy_256k},
};

// ---------------------------------------------------------------------------
// Clients

bool socks5_open(int fd, std::uint16_t target) {
  const char greeting[] = {5, 1, 0};
  char method[2];
  if (!send_all(fd, greeting, 3) || !recv_exact(fd, method, 2) || method[1] != 0) return false;
  const char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
  char reply[10];
  return send_all(fd, request, sizeof request) && recv_exact(fd, reply, sizeof reply) &&
         reply[1] == 0;
}

bool http_open(int fd, std::uint16_t target) {
  const std::string request =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  if (!send_all(fd, request.data(), request.size())) return false;
  // Nothing follows the head until the client speaks, so reading what is
  // there never takes tunnel bytes.
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    head.append(buf, static_cast<std::size_t>(got));
  }
  return head.starts_with("HTTP/1.") && head.substr(8, 5) == " 200 ";
}

int open_tunnel(const Endpoint& e, std::uint16_t target) {
  const int fd = connect_to(e.entry(target));
  if (fd < 0) return -1;
  bool ok = true;
  if (e.handshake == Handshake::Socks5) ok = socks5_open(fd, target);
  if (e.handshake == Handshake::HttpConnect) ok = http_open(fd, target);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exchange(int fd) {
  char request[kMessage];
  std::memset(request, 'q', sizeof request);
  char reply[kMessage];
  return send_all(fd, request, sizeof request) && recv_exact(fd, reply, sizeof reply);
}

// The far end closed first: wait for its end of stream, then close.
bool close_after_peer(int fd) {
  char c;
  const bool eof = ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  return eof;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Rate {
  double per_second = 0;
  double cycle_p50 = 0, cycle_p99 = 0;
  double request_p50 = 0, request_p99 = 0;
  double cpu_us = 0;  // proxy CPU per connection
  int failures = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Cycles against the target that answers once and closes.
Rate connection_rate(const Endpoint& e, std::uint16_t once, int clients, int per_client) {
  std::vector<std::vector<double>> cycles(static_cast<std::size_t>(clients));
  std::vector<std::vector<double>> requests(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  const double cpu_before = cpu_seconds(e.pid);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = cycles[static_cast<std::size_t>(c)];
      auto& rr = requests[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(per_client));
      rr.reserve(static_cast<std::size_t>(per_client));
      for (int i = 0; i < per_client; ++i) {
        const auto t0 = Clock::now();
        const int fd = open_tunnel(e, once);
        if (fd < 0) {
          failures.fetch_add(1);
          continue;
        }
        const auto t1 = Clock::now();
        const bool exchanged = exchange(fd);
        const auto t2 = Clock::now();
        const bool ok = close_after_peer(fd) && exchanged;
        if (!ok) {
          failures.fetch_add(1);
          continue;
        }
        mine.push_back(micros(Clock::now() - t0));
        rr.push_back(micros(t2 - t1));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all_cycles, all_requests;
  for (auto& v : cycles) all_cycles.insert(all_cycles.end(), v.begin(), v.end());
  for (auto& v : requests) all_requests.insert(all_requests.end(), v.begin(), v.end());
  Rate r;
  r.failures = failures.load();
  r.per_second = static_cast<double>(all_cycles.size()) / seconds;
  r.cycle_p50 = percentile(all_cycles, 0.50);
  r.cycle_p99 = percentile(all_cycles, 0.99);
  r.request_p50 = percentile(all_requests, 0.50);
  r.request_p99 = percentile(all_requests, 0.99);
  if (e.pid > 0 && !all_cycles.empty()) {
    r.cpu_us = (cpu_seconds(e.pid) - cpu_before) * 1e6 / static_cast<double>(all_cycles.size());
  }
  return r;
}

// GB/s of `bytes` pushed through one tunnel into the sink, timed until the
// end of stream comes back (the sink has read everything and closed).
double bulk(const Endpoint& e, std::uint16_t sink, std::size_t bytes) {
  const int fd = open_tunnel(e, sink);
  if (fd < 0) return 0;
  std::vector<char> chunk(256 * 1024, 'x');
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    if (!send_all(fd, chunk.data(), n)) break;
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return sent == bytes ? static_cast<double>(bytes) / seconds / 1e9 : 0;
}

struct Idle {
  int opened = 0;
  double base_kib = 0;
  double per_tunnel_kib = 0;
};

// Opens `n` tunnels (32 clients at a time), each moving 64 bytes each way,
// and measures the proxy while they all sit idle; then the target closes
// them.
Idle idle_memory(const Endpoint& e, Targets& targets, int n) {
  const std::uint16_t echo = targets.echo_port();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Idle idle;
  idle.base_kib = pss_kib(e.pid);
  std::vector<int> fds(static_cast<std::size_t>(n), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        const int fd = open_tunnel(e, echo);
        if (fd < 0) continue;
        if (!exchange(fd)) {
          ::close(fd);
          continue;
        }
        fds[static_cast<std::size_t>(i)] = fd;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double held = pss_kib(e.pid);
  targets.close_echoes();
  for (int fd : fds) {
    if (fd < 0) continue;
    ++idle.opened;
    close_after_peer(fd);
  }
  if (idle.opened > 0) idle.per_tunnel_kib = (held - idle.base_kib) / idle.opened;
  return idle;
}

// Raises the descriptor limit as far as allowed (the proxies inherit it)
// and returns how many tunnels fit: this process and each proxy hold two
// descriptors per tunnel.
int raise_fd_limit() {
  rlimit wanted{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>((std::min<rlim_t>(limit.rlim_cur, 1 << 20) - 256) / 2);
}

double mem_available_kib() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("MemAvailable:")) return std::stod(line.substr(13));
  }
  return 0;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) counts.push_back(std::stoi(part));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string_view(argv[1]) == "--reference-socks5" ||
                    std::string_view(argv[1]) == "--reference-connect")) {
    return run_reference(static_cast<std::uint16_t>(std::stoi(argv[2])),
                         std::string_view(argv[1]) == "--reference-connect");
  }
  const int cycles = argc > 1 ? std::stoi(argv[1]) : 2000;
  const std::size_t bulk_mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  std::vector<int> idle_counts = parse_counts(argc > 3 ? argv[3] : "1000,10000");
  std::erase(idle_counts, 0);
  const std::string wanted = argc > 4 ? fmt::format(",{},", argv[4]) : std::string();
  const auto selected = [&](const PeerKind& kind) {
    return wanted.empty() || wanted.find(fmt::format(",{},", kind.name)) != std::string::npos;
  };

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const int fit = raise_fd_limit();
  for (int& n : idle_counts) {
    if (n > fit) {
      fmt::print("note: the descriptor limit allows {} tunnels, not {}\n", fit, n);
      n = fit;
    }
  }
  const int most_tunnels =
      idle_counts.empty() ? 0 : *std::max_element(idle_counts.begin(), idle_counts.end());
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const int proxy_cpu = cpus.back();
  if (cpus.size() > 1) {
    cpu_set_t others;
    CPU_ZERO(&others);
    for (std::size_t i = 0; i + 1 < cpus.size(); ++i) CPU_SET(cpus[i], &others);
    ::sched_setaffinity(0, sizeof others, &others);
  }

  Targets targets;
  const fs::path dir = fs::temp_directory_path() / fmt::format("wayvane-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::uint16_t echo = targets.echo_port();
  const std::uint16_t once = targets.once_port();
  const std::uint16_t sink = targets.sink_port();
  const Setup setup{dir, proxy_cpu, {echo, once, sink}, most_tunnels};

  fmt::print("proxies on CPU {}, clients and targets on the other {} CPUs\n", proxy_cpu,
             cpus.size() - 1);

  // Connection rate and bulk: every peer up at once, measured one after the
  // other.
  std::vector<Peer> peers;
  std::vector<Endpoint> endpoints{
      {"direct (no proxy)", Handshake::None, 0, {{echo, echo}, {once, once}, {sink, sink}}, 0}};
  for (const auto& kind : kPeers) {
    if (!selected(kind)) continue;
    auto peer = kind.start(setup);
    if (!peer) {
      if (kind.start != start_baseline || std::getenv("WAYVANE_BENCH_BASELINE")) {
        fmt::print("note: {} not measured (not installed, or it did not start)\n", kind.name);
      }
      continue;
    }
    for (const auto& e : peer->endpoints) endpoints.push_back(e);
    peers.push_back(std::move(*peer));
  }

  const int per_client = std::max(1, cycles / 4);
  fmt::print(
      "\nconnection cycle: connect, handshake, 64-byte request echoed, close (goal: p99 under 1 "
      "ms)\n"
      "{:<30} {:>10} {:>8} {:>8} {:>9} | {:>10} {:>12}\n",
      "1 client / 32 clients", "conn/s", "p50 us", "p99 us", "req p99", "conn/s", "cpu us/conn");
  std::map<std::string, Rate> parallel;
  for (const auto& e : endpoints) {
    (void)connection_rate(e, once, 4, 50);  // warm-up
    const Rate one = connection_rate(e, once, 1, cycles);
    const Rate many = connection_rate(e, once, kClients, per_client);
    fmt::print("{:<30} {:>10.0f} {:>8.0f} {:>8.0f} {:>9.0f} | {:>10.0f} {:>12.0f}{}\n", e.name,
               one.per_second, one.cycle_p50, one.cycle_p99, one.request_p99, many.per_second,
               many.cpu_us,
               one.failures + many.failures > 0
                   ? fmt::format("  ({} failed)", one.failures + many.failures)
                   : "");
    parallel[e.name] = many;
  }
  const auto ratio = [&](const char* a, const char* b) -> std::string {
    if (!parallel.contains(a) || !parallel.contains(b) || parallel[b].per_second == 0) {
      return "n/a";
    }
    return fmt::format("{:.2f}", parallel[a].per_second / parallel[b].per_second);
  };
  fmt::print(
      "32 clients: wayvane socks5 / danted socks5 = {} (goal 3), / haproxy tcp = {} (goal 0.8); "
      "wayvane http connect / tinyproxy = {}\n"
      "            the C reference socks5 / danted socks5 = {}, / haproxy tcp = {}\n",
      ratio("wayvane socks5", "danted socks5"),
      ratio("wayvane socks5", "haproxy tcp (default buffers)"),
      ratio("wayvane http connect", "tinyproxy http connect"),
      ratio("reference C socks5", "danted socks5"),
      ratio("reference C socks5", "haproxy tcp (default buffers)"));

  if (bulk_mib > 0) {
    fmt::print(
        "\nbulk: {} MiB one way through one tunnel into a sink, median of {} runs (goal: haproxy "
        "with 256 KiB buffers)\n",
        bulk_mib, kBulkRuns);
    double direct = 0;
    for (const auto& e : endpoints) {
      std::vector<double> runs;
      for (int i = 0; i < kBulkRuns; ++i) runs.push_back(bulk(e, sink, bulk_mib << 20));
      const double gbps = percentile(runs, 0.5);
      if (e.pid == 0) direct = gbps;
      fmt::print("{:<30} {:>7.2f} GB/s  {:>5.2f} of direct\n", e.name, gbps,
                 direct > 0 ? gbps / direct : 0);
    }
  }
  peers.clear();

  // Idle memory: a fresh process for every endpoint and count, so that
  // memory freed by an earlier run is not reused.
  if (!idle_counts.empty()) {
    fmt::print("\nidle tunnels: proportional set size growth per tunnel (KiB, goal 8)\n{:<30}", "");
    for (int n : idle_counts) fmt::print(" {:>14}", n);
    fmt::print("\n");
    for (const auto& kind : kPeers) {
      if (!selected(kind)) continue;
      for (std::size_t which = 0;; ++which) {
        std::string name;
        std::string row;
        double estimate_kib = 0;  // from the smaller counts
        for (int n : idle_counts) {
          if (estimate_kib * n > mem_available_kib() / 2) {
            row += fmt::format(" {:>14}", "skipped");
            fmt::print("note: {} at {} tunnels skipped: it would need about {:.0f} MiB\n", name, n,
                       estimate_kib * n / 1024);
            continue;
          }
          auto peer = kind.start(setup);
          if (!peer || which >= peer->endpoints.size()) break;
          const Endpoint& e = peer->endpoints[which];
          name = e.name;
          const Idle idle = idle_memory(e, targets, n);
          row += idle.opened == n
                     ? fmt::format(" {:>14.1f}", idle.per_tunnel_kib)
                     : fmt::format(" {:>14}", fmt::format("{:.1f} ({} open)", idle.per_tunnel_kib,
                                                          idle.opened));
          estimate_kib = std::max(estimate_kib, idle.per_tunnel_kib);
        }
        if (name.empty()) break;
        fmt::print("{:<30}{}\n", name, row);
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
