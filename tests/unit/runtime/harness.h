// Test helpers for whole services: a service process run from a
// configuration text (the test driver wayvane_run_service), loopback peers
// (an HTTP responder and echo server) and a blocking SOCKS5 client.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/ports.h"  // free_loopback_port

namespace wayvane::testing {

using namespace std::chrono_literals;

// A temporary directory removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/wayvane-rt-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Collects everything a descriptor yields on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    thread_.join();
    ::close(fd_);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the descriptor has reached its end (true) or `limit` passed.
  bool wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  // Waits until the text holds `needle` (true) or `limit` passed.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return text_.find(needle) != std::string::npos || closed_;
    }) && text_.find(needle) != std::string::npos;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
  std::thread thread_;
};

// One run of the service driver. The configuration text is written to
// `dir`/service.toml; events at `log_level` and above go to `err()`.
class ServiceProcess {
 public:
  ServiceProcess(const TempDir& dir, const std::string& config_text,
                 std::vector<std::string> extra_args = {}, const char* log_level = "debug",
                 std::optional<rlim_t> open_files_limit = std::nullopt) {
    const std::string config_path = dir.file("service.toml");
    std::ofstream(config_path) << config_text;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    std::vector<std::string> argv{WAYVANE_RUN_SERVICE, config_path};
    for (auto& a : extra_args) argv.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      ::close(out[1]);
      ::close(err[1]);
      ::setenv("WAYVANE_LOG", log_level, 1);
      if (open_files_limit) {
        const rlimit limit{*open_files_limit, *open_files_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = std::make_unique<PipeReader>(out[0]);
    err_ = std::make_unique<PipeReader>(err[0]);
  }

  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    out_.reset();
    err_.reset();
  }

  // Waits for "ready" and reads the listener lines that follow it.
  bool wait_ready(std::chrono::milliseconds limit = 20s) {
    if (!out_->wait_for("ready\n", limit)) return false;
    // The listener lines are printed right after "ready"; give them a moment.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::istringstream lines(out_->text());
      std::string line;
      listeners.clear();
      std::size_t count = 0;
      while (std::getline(lines, line)) {
        if (line.rfind("listener ", 0) != 0) continue;
        std::istringstream parts(line);
        std::string word;
        std::string name;
        std::string addr;
        parts >> word >> name >> addr;
        listeners[name] = addr;
        ++count;
      }
      if (count >= expected_listeners || std::chrono::steady_clock::now() > until) return true;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The port of a bound TCP listener.
  std::uint16_t port(const std::string& name) const {
    const auto& addr = listeners.at(name);
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status (as from waitpid), or none when the process did not end
  // within `limit` (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        // What the process wrote last may still be in the pipes.
        out_->wait_closed(5s);
        err_->wait_closed(5s);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
    return std::nullopt;
  }

  PipeReader& out() { return *out_; }
  PipeReader& err() { return *err_; }
  std::map<std::string, std::string> listeners;
  std::size_t expected_listeners = 0;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
};

inline bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// How often `needle` stands in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Positions of `needles` in `text`, in order; false when one is missing or
// out of order.
inline bool appear_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& needle : needles) {
    const auto found = text.find(needle, at);
    if (found == std::string::npos) return false;
    at = found + needle.size();
  }
  return true;
}

// ---- blocking loopback sockets ---------------------------------------------------

inline void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP socket bound to a free port of 127.0.0.1, listening when asked (a
// connect to one that does not listen is refused): the descriptor and port.
inline std::pair<int, std::uint16_t> bound_loopback_socket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (listening) ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// A loopback port held by a listening socket of the test's own while this
// lives.
struct HeldPort {
  HeldPort() { std::tie(fd, port) = bound_loopback_socket(true); }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int fd;
  std::uint16_t port;
};

// A connected socket to 127.0.0.1:port (reads and writes time out after
// `limit`), or -1.
inline int connect_tcp(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  set_timeouts(fd, limit);
  return fd;
}

inline int connect_unix(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  set_timeouts(fd, limit);
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; shorter on end of stream, error or timeout.
inline std::string recv_n(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// 0 on end of stream, -1 on timeout or error, else the byte count.
inline ssize_t recv_some(int fd, std::string& out) {
  char buf[4096];
  const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got > 0) out.append(buf, static_cast<std::size_t>(got));
  return got;
}

// Opens a SOCKS5 tunnel (no authentication) to 127.0.0.1:target through
// the proxy socket `fd`; true when the proxy answered success.
inline bool socks5_connect(int fd, std::uint16_t target) {
  if (!send_all(fd, std::string("\x05\x01\x00", 3))) return false;
  if (recv_n(fd, 2) != std::string("\x05\x00", 2)) return false;
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(target >> 8));
  request.push_back(static_cast<char>(target & 0xff));
  if (!send_all(fd, request)) return false;
  const std::string reply = recv_n(fd, 10);
  return reply.size() == 10 && reply[1] == 0;
}

// A loopback server: answers an HTTP request with "hello" and echoes
// anything else, one thread per connection.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackPeer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      set_timeouts(conn, 200ms);
      workers_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    std::string seen;
    while (!stop_.load()) {
      const ssize_t n = recv_some(conn, seen);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      if (seen.rfind("GET ", 0) == 0) {
        if (seen.find("\r\n\r\n") == std::string::npos) continue;
        send_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        break;
      }
      send_all(conn, seen);
      seen.clear();
    }
    ::close(conn);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Standard output of a shell command run under `timeout 20`.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline bool have_program(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace wayvane::testing
