// Load for the admin endpoint: CONC keep-alive connections, each sending
// "GET PATH" and reading the whole answer, one request at a time, for SECS
// seconds (at most MAX requests in all). Prints requests per second and
// latency percentiles. Loopback addresses only.
//
//   bench_admin_ready_load 127.0.0.1:PORT [--path /-/ready] [--conc 32] [--secs 5] [--max 2000000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_io.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  sockaddr_in addr{};
  std::string path = "/-/ready";
  int conc = 32;
  double secs = 5;
  long max = 2000000;
};

bool parse_address(const char* text, sockaddr_in& addr) {
  std::string s(text);
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, s.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  // Loopback only.
  return (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

int connect_to(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer (head, then Content-Length bytes); false on a failure.
bool read_answer(int fd, std::string& pending) {
  char buf[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  if (const auto at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
    length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
  }
  const std::size_t total = end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  pending.erase(0, total);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (argc < 2 || !parse_address(argv[1], opt.addr)) {
    std::fprintf(stderr, "usage: %s 127.0.0.1:PORT [--path P] [--conc N] [--secs S] [--max N]\n",
                 argv[0]);
    return 64;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--path") opt.path = argv[i + 1];
    if (flag == "--conc") opt.conc = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--secs") opt.secs = std::atof(argv[i + 1]);
    if (flag == "--max") opt.max = std::atol(argv[i + 1]);
  }
  const std::string request = "GET " + opt.path + " HTTP/1.1\r\nHost: admin\r\n\r\n";
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.secs));
  std::atomic<long> issued{0};
  std::atomic<long> failures{0};
  std::vector<std::vector<std::uint32_t>> latencies(opt.conc);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < opt.conc; ++t) {
    threads.emplace_back([&, t] {
      const int fd = connect_to(opt.addr);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string pending;
      auto& mine = latencies[t];
      mine.reserve(1 << 16);
      while (Clock::now() < deadline && issued.fetch_add(1) < opt.max) {
        const auto begin = Clock::now();
        if (!wayvane::testing::send_all(fd, request.data(), request.size()) ||
            !read_answer(fd, pending)) {
          ++failures;
          break;
        }
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count()));
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0u : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf(
      "RESULT path=%s conc=%d requests=%zu failures=%ld secs=%.2f req_per_s=%.0f p50_us=%u "
      "p99_us=%u p999_us=%u\n",
      opt.path.c_str(), opt.conc, all.size(), failures.load(), elapsed, all.size() / elapsed,
      pct(0.5), pct(0.99), pct(0.999));
  return failures.load() == 0 ? 0 : 1;
}
