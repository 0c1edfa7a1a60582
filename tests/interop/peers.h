// Helpers for tests that drive separate processes over loopback: child
// processes, temporary directories, blocking sockets with timeouts, a small
// HTTP origin that counts its bytes, and the test server.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/ports.h"

namespace wayvane::interop {

using namespace std::chrono_literals;

// Runs the shell's command -v, so builtins count as well as programs on PATH, and only a zero exit
// status means present.
inline bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// Runs a shell command under `timeout 30`, returning its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  // Standard error is discarded and the exit status ignored, so a command that fails or is cut off
  // by the timeout yields only what it printed, often an empty string. A failed popen also gives
  // an empty string.
  FILE* pipe = popen(("timeout 30 " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// A missing file yields an empty string rather than an error, which lets the polling loops below
// reread a file the server has not written yet.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Creates a fresh directory under /tmp and deletes it with everything in it on destruction; if
// mkdtemp fails, path stays empty.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so the buffer must be writable.
    char tmpl[] = "/tmp/wayvane-interop-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

// A peer process with both output streams discarded (see testing::Daemon).
struct Daemon : testing::Daemon {
  // quiet defaults to true; TestServer passes false to keep the server's output.
  explicit Daemon(std::vector<std::string> argv, bool quiet = true)
      : testing::Daemon(std::move(argv), quiet) {}
};

// ---------------------------------------------------------------------------
// Blocking loopback sockets; every receive gives up after 15 s.

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping gives this object's old descriptor to the moved-from object, which closes it when it
  // is destroyed.
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Socket connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 15 s receive timeout makes a stalled recv return an error instead of blocking, so
    // recv_exact and recv_to_eof end with whatever they already hold.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Socket();
    }
    return Socket(fd);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE
      // that would kill the test process; partial sends continue from done.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Returns fewer than n bytes on peer close, error or timeout, so callers must compare the size
  // with what they asked for.
  std::string recv_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // End of stream, an error and the timeout all end the loop the same way, so an empty result can
  // mean any of them.
  std::string recv_to_eof() {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
      if (r <= 0) return out;
      out.append(buf.data(), static_cast<std::size_t>(r));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
};

// Polls 127.0.0.1:`port` for up to twenty seconds (a peer starts slowly on a
// machine busy with other builds and tests).
inline bool wait_listening(std::uint16_t port) {
  // 800 tries at 25 ms give the twenty seconds; each try opens and at once drops a connection,
  // which the peer sees as an empty session.
  for (int i = 0; i < 800; ++i) {
    if (Socket::connect(port).ok()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

inline std::uint16_t free_port() { return testing::free_loopback_port(); }

// A listening socket served by one thread per connection.
class Listener {
 public:
  template <class Handler>
  explicit Listener(Handler handler) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, handler] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stopping_) {
          ::close(c);
          return;
        }
        // A 30 s receive timeout bounds how long a handler blocked in recv keeps its worker alive.
        timeval tv{30, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The lock guards both open_ and workers_; open_ lists live descriptors so the destructor
        // can shut them down.
        std::lock_guard lock(mu_);
        open_.push_back(c);
        workers_.emplace_back([this, handler, c] {
          Socket s(c);
          handler(s);
          std::lock_guard lock(mu_);
          std::erase(open_, c);
          s = Socket();  // closed under the lock: the stopper never sees a reused fd
        });
      }
    });
  }
  // Shutting the listening socket and connecting once wakes an accept that is still blocked, so it
  // sees stopping_. Open connections are shut down only after the accept thread is joined, so no
  // new one slips in. Workers are joined outside the lock because each takes mu_ as it exits.
  ~Listener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    (void)Socket::connect(port_);
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

// An HTTP origin that keeps connections alive and answers every request head
// with "hello from origin"; it remembers what each connection received and
// sent once the connection has ended.
class Origin {
 public:
  // 56 bytes: a 17-byte status line, a 20-byte Content-Length line, the 2-byte blank line and the
  // 17-byte body, so each answered request adds 56 to sent.
  static constexpr std::string_view kResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nhello from origin";

  struct Counts {
    std::size_t received = 0;
    std::size_t sent = 0;
  };

  // listener_ is declared after mu_ and finished_, so it starts serving only once they exist and
  // is destroyed first, joining every serve thread before that state goes away.
  Origin() : listener_([this](Socket& s) { serve(s); }) {}
  std::uint16_t port() const { return listener_.port(); }
  std::vector<Counts> finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Waits until `n` connections have ended (at most 10 s).
  std::vector<Counts> wait_finished(std::size_t n) {
    // 400 polls of 25 ms give the 10 s; what has finished is returned even if it is fewer than n.
    for (int i = 0; i < 400 && finished().size() < n; ++i) std::this_thread::sleep_for(25ms);
    return finished();
  }
  void clear() {
    std::lock_guard lock(mu_);
    finished_.clear();
  }

 private:
  // Bodies are not parsed: every byte counts as received, and each blank-line terminator in the
  // buffered bytes gets one response. Two pipelined heads in one recv therefore yield two
  // responses and add 112 to sent.
  void serve(Socket& s) {
    Counts counts;
    std::string pending;
    std::array<char, 4096> buf;
    for (;;) {
      ssize_t r = ::recv(s.fd(), buf.data(), buf.size(), 0);
      if (r <= 0) break;
      counts.received += static_cast<std::size_t>(r);
      pending.append(buf.data(), static_cast<std::size_t>(r));
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        // Dropping everything through the terminator means a head split across recvs is answered
        // once its last bytes arrive.
        pending.erase(0, end + 4);
        s.send(std::string(kResponse));
        counts.sent += kResponse.size();
      }
    }
    // Counts are published only when the connection ends, by peer close, an error or Listener's 30
    // s receive timeout.
    std::lock_guard lock(mu_);
    finished_.push_back(counts);
  }

  std::mutex mu_;
  std::vector<Counts> finished_;
  Listener listener_;
};

// ---------------------------------------------------------------------------
// The test server as a child process.

using ReportLine = std::map<std::string, std::string>;

class TestServer {
 public:
  // Starts the server on `config_text` (listeners bound to 127.0.0.1:0).
  explicit TestServer(const std::string& config_text, std::vector<std::string> extra = {}) {
    write_file(dir_ / "config.toml", config_text);
    // The server is told where to write its ready, reports and metrics files; extra flags follow
    // these.
    std::vector<std::string> argv{WAYVANE_TEST_SERVER, dir_ / "config.toml", "--ready",
                                  dir_ / "ready",      "--reports",          dir_ / "reports",
                                  "--metrics",         dir_ / "metrics"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Daemon>(std::move(argv), /*quiet=*/false);
    // Waits up to 10 s for the ready file; if it never appears, ports_ stays empty and ok() is
    // false.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_.path / "ready"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    // The ready file holds whitespace-separated name and port pairs; a repeated name keeps its
    // last port.
    std::istringstream ready(read_file(dir_.path / "ready"));
    std::string name;
    std::uint16_t port;
    while (ready >> name >> port) ports_[name] = port;
  }
  bool ok() const { return !ports_.empty(); }
  // map::at throws std::out_of_range for a listener name the server did not report.
  std::uint16_t port(const std::string& listener) const { return ports_.at(listener); }

  // The session reports so far, waiting until there are at least `n`.
  std::vector<ReportLine> reports(std::size_t n) const {
    std::vector<ReportLine> lines;
    // Rereads the whole file every 25 ms for up to 10 s, returning the last parse even when it has
    // fewer than n lines.
    for (int i = 0; i < 400; ++i) {
      lines = parse(read_file(dir_.path / "reports"));
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(25ms);
    }
    return lines;
  }
  std::string metrics() const { return read_file(dir_.path / "metrics"); }

 private:
  // Gives one ReportLine per text line, including an empty map for a blank line, which also counts
  // toward n in reports.
  static std::vector<ReportLine> parse(const std::string& text) {
    std::vector<ReportLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ReportLine fields;
      std::istringstream parts(line);
      for (std::string part; std::getline(parts, part, '\t');) {
        const auto eq = part.find('=');
        // Fields split at their first '=', so values may contain '='. For a field with no '=', eq
        // is npos and npos + 1 wraps to 0, so both key and value become the whole field. A
        // repeated key keeps its last value.
        fields[part.substr(0, eq)] = part.substr(eq + 1);
      }
      lines.push_back(std::move(fields));
    }
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::map<std::string, std::uint16_t> ports_;
};

}  // namespace wayvane::interop
