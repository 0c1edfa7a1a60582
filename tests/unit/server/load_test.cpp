// Many concurrent SOCKS5 tunnels through one listener: every tunnel is
// established while all the others are still open, moves its own bytes, and
// is reported exactly once with exact counts. The clients and the target run
// in two child processes, so the process under test spends its descriptors
// only on the proxy's two ends of each tunnel.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "wayvane/base/cancel.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/core/listener.h"
#include "wayvane/routing/service.h"
#include "wayvane/server/lib.h"

namespace wayvane::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace std::chrono_literals;

// as_tuple delivers the error code inside the result instead of throwing, so each step below
// checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// With two descriptors per tunnel and 256 in reserve, 10000 tunnels need a limit of 20256.
constexpr std::size_t kWanted = 10000;
constexpr std::size_t kFdsPerTunnel = 2;  // per process: the proxy's two ends
constexpr std::size_t kReserve = 256;     // listeners, epoll, pipes, pooled pipes

// Raises the descriptor limit as far as allowed (children inherit it) and
// returns how many tunnels fit under it.
std::size_t tunnels_that_fit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = kWanted * kFdsPerTunnel + kReserve;
  if (limit.rlim_max < needed) {
    rlimit raised{needed, needed};  // allowed with CAP_SYS_RESOURCE
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return kWanted;
  }
  // Raising the soft limit up to the hard limit needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return kWanted;
  return (limit.rlim_cur - kReserve) / kFdsPerTunnel;
}

// Counts the sessions handed to the metrics sink.
class SessionCounter final : public SessionMetrics {
 public:
  // The counters are atomic because sessions finish on different threads of the proxy's runtime.
  void record_session_start() override { starts.fetch_add(1); }
  void record_session(const SessionReport&) override { sessions.fetch_add(1); }
  void record_route_decision(std::string_view, std::string_view, std::string_view) override {}
  void record_upstream_open(std::string_view, std::string_view) override {}
  void record_upstream_failure(std::string_view, std::string_view) override {}
  void record_auth_failure() override {}

  std::atomic<std::size_t> starts{0};
  std::atomic<std::size_t> sessions{0};
};

// serve_one appends to `reports` from many strands, so every access takes `mu`.
struct Collected {
  std::mutex mu;
  std::vector<SessionReport> reports;
};

// Each connection gets its own copy of the shared config so peer_addr can be set without touching
// the others. The report is stored under the lock once the session ends.
Task<void> serve_one(core::AcceptedConnection accepted, std::shared_ptr<ConnectionConfig> shared,
                     std::shared_ptr<Collected> out) {
  ConnectionConfig c = *shared;
  c.peer_addr = accepted.peer;
  auto report = co_await serve_connection(std::move(accepted.stream), std::move(c));
  std::lock_guard lock(out->mu);
  out->reports.push_back(std::move(report));
}

// An accept error of kind Other ends the loop; any other error is skipped and accepting goes on.
// Each accepted connection runs on a strand of its own, so sessions proceed in parallel.
Task<void> proxy_loop(std::shared_ptr<core::TcpListener> listener, base::Runtime* rt,
                      std::shared_ptr<ConnectionConfig> config, std::shared_ptr<Collected> out) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      if (accepted.error().kind() == base::IoError::Kind::Other) co_return;
      continue;
    }
    base::spawn(rt->make_strand(), serve_one(std::move(*accepted), config, out));
  }
}

// Echoes until a read fails, end of stream included, then half-closes. The proxy relays that end
// of stream back to the client, which waits for it at the end of client().
Task<void> echo(tcp::socket s) {
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// The loop ends when an accept is aborted or the acceptor is closed; other accept errors are
// skipped.
Task<void> echo_loop(std::shared_ptr<tcp::acceptor> acceptor, base::Runtime* rt) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    base::spawn(rt->make_strand(), echo(std::move(s)));
  }
}

// Shared by every client in the clients' process. all_established is a barrier: the client that
// brings `established` up to `total` cancels it and releases everyone waiting.
struct Progress {
  std::size_t total = 0;
  std::atomic<std::size_t> established{0};
  std::atomic<std::size_t> finished_ok{0};
  base::CancellationToken all_established;
  // At most 256 handshakes run at once; the permit is released when the scope around the handshake
  // ends.
  std::shared_ptr<base::AsyncSemaphore> handshakes = base::AsyncSemaphore::create(256);
};

// One client: handshake (a few at a time, so the listen queues never
// overflow), exchange its own payload, wait until every tunnel is up, then
// close and expect the target's end of stream back.
Task<void> client(std::uint16_t proxy, std::uint16_t target, std::size_t id,
                  std::shared_ptr<Progress> progress) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const std::string payload = fmt::format("tunnel-{:05}", id);
  {
    auto permit = co_await progress->handshakes->acquire();
    auto [ec] =
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy), kTuple);
    if (ec) co_return;
    std::string hello{5,
                      1,
                      0,
                      5,
                      1,
                      0,
                      1,
                      127,
                      0,
                      0,
                      1,
                      static_cast<char>(target >> 8),
                      static_cast<char>(target & 0xFF)};
    hello += payload;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(hello), kTuple);
    if (wec) co_return;
    // 2 bytes of method answer plus a 10-byte SOCKS5 reply make 12, followed by the echoed
    // payload. Only the first four bytes (method 0, REP 0) are compared; the bound address is not.
    std::string reply(12 + payload.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
    if (rec || reply.substr(0, 4) != std::string{5, 0, 5, 0} || reply.substr(12) != payload) {
      co_return;
    }
  }
  // A client that failed its handshake returned without counting itself, so `total` is then never
  // reached. The waiting clients hang until the 240 s limit in run_clients.
  if (++progress->established == progress->total) progress->all_established.cancel();
  co_await progress->all_established.cancelled();
  // The half-close travels through the proxy to the echo target, whose own half-close comes back.
  // The run counts as finished only if the read then gives end of stream with no bytes.
  s.shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> buf;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
  if (ec == asio::error::eof && n == 0) ++progress->finished_ok;
}

// Line-based messages between the processes, with a deadline.
bool write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
// Reads one byte at a time, each byte with its own timeout. It returns what it has so far on
// timeout, error, end of stream or newline, so an empty line means nothing arrived.
std::string read_line(int fd, int timeout_ms) {
  std::string out;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return out;
    if (::read(fd, &c, 1) != 1 || c == '\n') return out;
    out.push_back(c);
  }
}

// Child: the echo target. Reports its port, serves until `stop` closes.
[[noreturn]] void run_target(int out, int stop) {
  {
    base::Runtime rt(2, "load-target");
    auto acceptor = std::make_shared<tcp::acceptor>(rt.context());
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(any.protocol());
    // A backlog of 4096 absorbs bursts of connects from the proxy.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(any);
    acceptor->listen(4096);
    base::spawn(rt.make_strand(), echo_loop(acceptor, &rt));
    write_line(out, std::to_string(acceptor->local_endpoint().port()));
    char c;
    // Blocks until every write end of `stop` is closed; the parent's copy is closed by Reap's
    // destructor.
    while (::read(stop, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

// Child: the clients. Reads "proxy target count", writes "established ok".
[[noreturn]] void run_clients(int in, int out) {
  // A line that is missing or malformed after the 60 s wait ends the child with status 2.
  std::size_t proxy = 0, target = 0, count = 0;
  if (std::sscanf(read_line(in, 60000).c_str(), "%zu %zu %zu", &proxy, &target, &count) != 3) {
    ::_exit(2);
  }
  auto progress = std::make_shared<Progress>();
  progress->total = count;
  {
    base::Runtime rt(4, "load-clients");
    base::TaskTracker clients;
    // Every client gets its own strand.
    for (std::size_t i = 0; i < count; ++i) {
      clients.spawn(rt.make_strand(), client(static_cast<std::uint16_t>(proxy),
                                             static_cast<std::uint16_t>(target), i, progress));
    }
    clients.close();
    // with_timeout caps the whole run at 240 s. Its result is discarded, so on a timeout the
    // counts reached so far are still reported.
    rt.block_on([&]() -> Task<void> { (void)co_await base::with_timeout(240s, clients.wait()); }());
  }
  // _exit below skips the atexit handlers and static destructors inherited from the test process.
  write_line(out, fmt::format("{} {}", progress->established.load(), progress->finished_ok.load()));
  ::_exit(0);
}

TEST(ServerLoad, TenThousandConcurrentSocks5Tunnels) {
  // The environment variable below can lower the count further but never raise it.
  std::size_t tunnels = std::min(kWanted, tunnels_that_fit());
  if (tunnels < kWanted) {
    // Without CAP_SYS_RESOURCE the hard limit stays: the proxy needs two
    // descriptors per tunnel, so a 20,000 limit leaves room for 9,872.
    std::cerr << "descriptor limit allows only " << tunnels << " tunnels\n";
  }
  // A smaller run for quick checks.
  if (const char* n = std::getenv("WAYVANE_LOAD_TUNNELS")) {
    tunnels = std::min<std::size_t>(tunnels, std::stoul(n));
  }
  // Fewer than 101 tunnels would not be a meaningful load run, so the test fails instead.
  ASSERT_GT(tunnels, 100u);

  // Both children are forked before this process starts any thread.
  int target_out[2], target_stop[2], clients_in[2], clients_out[2];
  // target_out carries the target's port to this process; closing target_stop's write end tells
  // the target to exit.
  ASSERT_EQ(::pipe(target_out), 0);
  ASSERT_EQ(::pipe(target_stop), 0);
  ASSERT_EQ(::pipe(clients_in), 0);
  ASSERT_EQ(::pipe(clients_out), 0);
  const pid_t target_pid = ::fork();
  // Each child closes every pipe end it does not use. Without that, a leftover copy of
  // target_stop's write end would keep the target's read from ever seeing end of stream.
  if (target_pid == 0) {
    for (int fd : {target_out[0], target_stop[1], clients_in[0], clients_in[1], clients_out[0],
                   clients_out[1]}) {
      ::close(fd);
    }
    run_target(target_out[1], target_stop[0]);
  }
  const pid_t clients_pid = ::fork();
  if (clients_pid == 0) {
    for (int fd : {target_out[0], target_out[1], target_stop[0], target_stop[1], clients_in[1],
                   clients_out[0]}) {
      ::close(fd);
    }
    run_clients(clients_in[0], clients_out[1]);
  }
  // The parent drops the children's ends, so a child that dies makes read_line see end of stream
  // instead of waiting out its timeout.
  for (int fd : {target_out[1], target_stop[0], clients_in[0], clients_out[1]}) ::close(fd);
  // The destructor runs on every exit from the test, ASSERT returns included. It closes `stop` so
  // the target leaves its loop, kills the clients child, then reaps both.
  struct Reap {
    pid_t a, b;
    int stop;
    ~Reap() {
      ::close(stop);
      ::kill(b, SIGKILL);
      ::waitpid(a, nullptr, 0);
      ::waitpid(b, nullptr, 0);
    }
  } reap{target_pid, clients_pid, target_stop[1]};
  // The target's port as text; an empty line means the target never reported within 30 s.
  const std::string target_port = read_line(target_out[0], 30000);
  ASSERT_FALSE(target_port.empty());

  base::Runtime rt(4, "load");
  base::CancellationToken stop;
  auto listener = std::make_shared<core::TcpListener>(
      *core::TcpListener::bind(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                               {core::ProtocolId::Socks5}, 10s, tunnels + 16, stop));
  auto config = std::make_shared<ConnectionConfig>();
  config->listener_name = "load";
  config->handshake_timeout = 30s;
  config->connect_timeout = 30s;
  // No rules and no groups: every tunnel takes the default direct action.
  config->routing = routing::SharedRoutingService::new_arc(std::make_shared<const routing::Router>(
      routing::Router::with_groups({}, routing::RouteActionSpec::direct(), {})));
  config->protocols = std::make_shared<const std::vector<core::ProtocolId>>(
      std::vector<core::ProtocolId>{core::ProtocolId::Socks5});
  auto counter = std::make_shared<SessionCounter>();
  config->metrics = counter;
  auto collected = std::make_shared<Collected>();
  base::spawn(rt.make_strand(), proxy_loop(listener, &rt, config, collected));

  // Sent as "proxy-port target-port count", the line run_clients parses.
  ASSERT_TRUE(write_line(clients_in[1], fmt::format("{} {} {}", listener->local_addr()->port(),
                                                    target_port, tunnels)));
  std::size_t established = 0, finished_ok = 0;
  // Up to 300 s for every client to establish, exchange and close.
  const std::string result = read_line(clients_out[0], 300000);
  ASSERT_EQ(std::sscanf(result.c_str(), "%zu %zu", &established, &finished_ok), 2) << result;
  EXPECT_EQ(established, tunnels);
  EXPECT_EQ(finished_ok, tunnels);

  // Every session reported once, exactly.
  for (int i = 0; i < 400; ++i) {
    {
      // Reports arrive only as the proxy tears sessions down after the clients' end of stream. The
      // polling allows up to 400 × 25 ms = 10 s.
      std::lock_guard lock(collected->mu);
      if (collected->reports.size() >= tunnels) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  std::lock_guard lock(collected->mu);
  ASSERT_EQ(collected->reports.size(), tunnels);
  std::size_t exact = 0;
  std::map<std::string, int> seen;
  for (const auto& r : collected->reports) {
    // Groups the reports by outcome, route and byte counts; the groups are printed only when the
    // exact count falls short.
    ++seen[fmt::format("{} {} {} {}", debug_name(r.outcome), r.route, r.bytes_upstream,
                       r.bytes_downstream)];
    // 12 bytes each way is the length of one "tunnel-NNNNN" payload, and nothing of the handshake
    // is counted.
    if (r.outcome == SessionOutcome::Completed && r.bytes_upstream == 12 &&
        r.bytes_downstream == 12 && r.route == "direct") {
      ++exact;
    }
  }
  EXPECT_EQ(exact, tunnels);
  // Each session handed to the metrics sink exactly once.
  EXPECT_EQ(counter->starts.load(), tunnels);
  EXPECT_EQ(counter->sessions.load(), tunnels);
  if (exact != tunnels) {
    for (const auto& [what, n] : seen) std::cerr << n << " x " << what << "\n";
  }
  // This token was passed to the listener's bind.
  stop.cancel();
}

}  // namespace
}  // namespace wayvane::server
