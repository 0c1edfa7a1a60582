// The supervisor in this process: start checks, the main task's start-up
// (listener kinds, addresses, Unix sockets that fail the start, the transparent
// fallback), connection ids, the stop by the shutdown token, and a run from
// inside an Asio context.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <future>

#include "harness.h"
#include "wayvane/base/events.h"
#include "wayvane/runtime/platform.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::runtime {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

std::expected<ServiceSupervisor, RuntimeError> start_with(const TempDir& dir,
                                                          const std::string& text) {
  const auto path = dir.file("service.toml");
  std::ofstream(path) << text;
  return ServiceSupervisor::start(path);
}

// Runs the service on a thread of its own until the returned future's
// result is taken.
std::future<std::expected<void, RuntimeError>> run_async(ServiceSupervisor& supervisor) {
  return std::async(std::launch::async, [&supervisor] { return supervisor.run(); });
}

bool wait_ready(const RuntimeState& state) {
  for (int i = 0; i < 4000 && !state.ready.load(); ++i) std::this_thread::sleep_for(5ms);
  return state.ready.load();
}

std::vector<std::string> messages(const base::EventCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const auto& w : wanted) {
    while (at < seen.size() && seen[at] != w) ++at;
    if (at == seen.size()) return false;
    ++at;
  }
  return true;
}

// A service started from `text`, running on a thread of its own and ready,
// with events captured from before its run; null (with the failure
// recorded) when it does not get there.
struct ReadyService {
  base::EventCapture capture;
  std::optional<ServiceSupervisor> supervisor;
  std::shared_ptr<RuntimeState> state;
  std::future<std::expected<void, RuntimeError>> done;
  std::uint16_t port = 0;  // the first listener's
};

std::unique_ptr<ReadyService> run_ready(const TempDir& dir, const std::string& text) {
  auto started = start_with(dir, text);
  if (!started) {
    ADD_FAILURE() << started.error().to_string();
    return nullptr;
  }
  auto service = std::make_unique<ReadyService>();
  service->supervisor.emplace(std::move(*started));
  service->state = service->supervisor->state();
  service->done = run_async(*service->supervisor);
  if (!wait_ready(*service->state) || !service->state->listener_addrs().at(0)) {
    ADD_FAILURE() << "the service did not get ready";
    service->supervisor->shutdown_token().cancel();
    service->done.wait();
    return nullptr;
  }
  service->port = service->state->listener_addrs().at(0)->port();
  return service;
}

// The same with one SOCKS5 listener on a free port, after `sections`.
std::unique_ptr<ReadyService> run_socks(const TempDir& dir, std::string_view sections) {
  return run_ready(dir, fmt::format(R"({}
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
)",
                                    sections));
}

TEST(Supervisor, RuntimeErrorTexts) {
  EXPECT_EQ(RuntimeError::config("x").to_string(), "configuration error: x");
  EXPECT_EQ(
      RuntimeError::listener_bind("1.2.3.4:5", base::IoError::from_os(EADDRINUSE)).to_string(),
      "listener bind error on 1.2.3.4:5: Address already in use (os error 98)");
  EXPECT_EQ(RuntimeError::admin_bind("a", base::IoError::other("bind error: b")).to_string(),
            "admin bind error on a: bind error: b");
  EXPECT_EQ(RuntimeError::runtime_init(base::IoError::from_os(EAGAIN)).to_string(),
            "failed to initialise the asynchronous runtime: Resource temporarily unavailable (os "
            "error 11)");
  EXPECT_EQ(RuntimeError::runtime("y").to_string(), "runtime error: y");
}

TEST(Supervisor, StartChecksBindTextsExceptOnUnixListeners) {
  TempDir dir;
  auto bad = start_with(dir, R"(
[[listeners]]
name = "named"
bind = "localhost:1080"
protocols = ["socks5"]
)");
  ASSERT_FALSE(bad);
  // Refused by the configuration check, in the words of the bind step.
  EXPECT_TRUE(bad.error().to_string().ends_with(
      "configuration error at listeners[0].bind: listener 'named': listener bind error on "
      "localhost:1080: invalid "
      "socket address syntax"))
      << bad.error().to_string();

  auto unix_ok = start_with(dir, fmt::format(R"(
[[listeners]]
name = "local"
bind = "whatever"
protocols = ["socks5"]
[listeners.unix]
path = "{}"
)",
                                             dir.file("s.sock")));
  EXPECT_TRUE(unix_ok) << unix_ok.error().to_string();
  // Started but never run: nothing was bound.
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.sock")));
}

TEST(Supervisor, StopByShutdownTokenAfterServingConnectionsOnEveryListenerKind) {
  TempDir dir;
  const std::string sock = dir.file("in.sock");
  auto supervisor = start_with(dir, fmt::format(R"(
[[listeners]]
name = "tcp-a"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[listeners]]
name = "local"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.unix]
path = "{}"

[[listeners]]
name = "tcp-b"
bind = "127.0.0.1:0"
protocols = ["socks5"]
)",
                                                sock));
  ASSERT_TRUE(supervisor) << supervisor.error().to_string();
  base::EventCapture capture;
  auto state = supervisor->state();
  auto token = supervisor->shutdown_token();
  auto done = run_async(*supervisor);
  ASSERT_TRUE(wait_ready(*state));

  const auto addrs = state->listener_addrs();
  ASSERT_EQ(addrs.size(), 3u);
  ASSERT_TRUE(addrs[0]);
  EXPECT_FALSE(addrs[1]);  // Unix listeners have no address
  ASSERT_TRUE(addrs[2]);
  EXPECT_NE(addrs[0]->port(), 0);

  // Three clients that are refused at once: 'x' is no SOCKS5 greeting.
  for (int which : {0, 1, 2}) {
    const int fd =
        which == 1 ? testing::connect_unix(sock) : testing::connect_tcp(addrs[which]->port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "x");
    std::string ignored;
    EXPECT_EQ(testing::recv_some(fd, ignored), 0);
    ::close(fd);
  }
  // The completion events come after the stream closes; the drain waits for them.
  token.cancel();
  auto result = done.get();
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(state->ready.load());
  EXPECT_EQ(state->active_connections.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(sock));

  const auto seen = messages(capture, "wayvane_runtime::supervisor");
  EXPECT_TRUE(
      in_order(seen, {fmt::format("listening on {}:{} (tcp-a)", "127.0.0.1", addrs[0]->port()),
                      fmt::format("unix socket listener created at {} (local)", sock),
                      fmt::format("listening on {}:{} (tcp-b)", "127.0.0.1", addrs[2]->port()),
                      "shutdown requested via cancel token", "draining active connections",
                      "all connections drained", "wayvane stopped"}))
      << fmt::format("{}", fmt::join(seen, "\n"));

  // Ids come from one counter for the whole service, in accept order.
  std::vector<std::string> ids;
  for (const auto& e : capture.events()) {
    if (e.target != "wayvane_runtime::supervisor") continue;
    if (e.message != "connection completed" && e.message != "unix connection completed") continue;
    ids.push_back(e.field("id").value_or("?") + ":" + e.message);
    EXPECT_EQ(e.field("outcome"), "ClientProtocolError");
  }
  // A task may log after its client has seen the end of the stream.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1:connection completed", "2:unix connection completed",
                                           "3:connection completed"}));
  EXPECT_EQ(state->metrics->counter_value(metrics::Family::UnixListenerConnectionsAcceptedTotal),
            1u);
  EXPECT_EQ(supervisor->run().error().to_string(), "runtime error: the service has already run");
}

// A Unix listener that cannot be made ends the start as a TCP bind failure
// does, and takes the socket file of the one made before it along.
TEST(Supervisor, AUnixListenerThatCannotBindFailsTheStart) {
  TempDir dir;
  const std::string sock = dir.file("first.sock");
  auto supervisor = start_with(dir, fmt::format(R"(
[[listeners]]
name = "first"
bind = "unused"
protocols = ["socks5"]
[listeners.unix]
path = "{}"

[[listeners]]
name = "broken"
bind = "unused"
protocols = ["socks5"]
[listeners.unix]
path = "{}/missing/dir.sock"
)",
                                                sock, dir.path.string()));
  ASSERT_TRUE(supervisor) << supervisor.error().to_string();
  auto state = supervisor->state();
  auto result = supervisor->run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("listener bind error on {0}/missing/dir.sock: invalid socket path: parent "
                        "directory '{0}/missing' does not exist",
                        dir.path.string()));
  EXPECT_FALSE(state->ready.load());
  EXPECT_FALSE(std::filesystem::exists(sock));
}

std::size_t entries_of(const char* directory) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                                std::filesystem::directory_iterator()));
}

// A host process starts and stops services for as long as it lives: a
// thousand of them, every tenth serving a SOCKS5 handshake first, leave no
// thread and no descriptor behind (and, in the asan build, no leak).
TEST(Supervisor, AThousandStartsAndStopsLeaveNothingBehind) {
  TempDir dir;
  const std::string config = R"(
[[listeners]]
name = "mixed"
bind = "127.0.0.1:0"
protocols = ["socks5", "http"]
)";
  std::size_t base_fds = 0;
  std::size_t base_threads = 0;
  for (int i = 0; i < 1000; ++i) {
    auto service = run_ready(dir, config);
    ASSERT_NE(service, nullptr) << "start " << i;
    if (i % 10 == 0) {
      const int fd = testing::connect_tcp(service->port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testing::send_all(fd, std::string("\x05\x01\x00", 3)));
      EXPECT_EQ(testing::recv_n(fd, 2), std::string("\x05\x00", 2));
      ::close(fd);
    }
    service->supervisor->shutdown_token().cancel();
    ASSERT_TRUE(service->done.get()) << "stop " << i;
    service.reset();
    if (i == 0) {
      base_fds = entries_of("/proc/self/fd");
      base_threads = entries_of("/proc/self/task");
    }
  }
  EXPECT_LE(entries_of("/proc/self/fd"), base_fds);
  EXPECT_LE(entries_of("/proc/self/task"), base_threads);
}

TEST(Supervisor, ShutdownTokenCancelledBeforeRunStopsWhenTheWaitBegins) {
  TempDir dir;
  auto supervisor = start_with(dir, "");
  ASSERT_TRUE(supervisor);
  base::EventCapture capture;
  supervisor->shutdown_token().cancel();
  EXPECT_TRUE(supervisor->run());
  EXPECT_TRUE(in_order(messages(capture, "wayvane_runtime::supervisor"),
                       {"no listeners configured; the proxy will not accept connections",
                        "shutdown requested via cancel token", "draining active connections",
                        "all connections drained", "wayvane stopped"}));
}

TEST(Supervisor, TransparentListenerWithoutTheCapabilityFallsBackToPlainTcp) {
  TempDir dir;
  auto service = run_ready(dir, R"(
[[listeners]]
name = "redirected"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.transparent]
enabled = true
)");
  ASSERT_TRUE(service);
  auto& [capture, supervisor, state, done, port] = *service;

  const int fd = testing::connect_tcp(port);
  testing::send_all(fd, "x");
  std::string ignored;
  EXPECT_EQ(testing::recv_some(fd, ignored), 0);
  ::close(fd);
  supervisor->shutdown_token().cancel();
  ASSERT_TRUE(done.get());

  const auto status = check_capability(PlatformCapability::LinuxOriginalDstIpv4);
  const auto& m = *state->metrics;
  if (status == CapabilityStatus::Available) {
    // A connection that was not redirected has no original destination.
    EXPECT_EQ(m.counter_value(metrics::Family::TransparentConnectionsAcceptedTotal), 1u);
    EXPECT_EQ(m.counter_value(metrics::Family::TransparentOriginalDstFailedTotal), 1u);
    const auto warned = capture.with_message(
        "failed to get original destination for transparent connection on "
        "'redirected': no original destination found for this connection");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].span, nullptr);  // its own event, in no span
  } else {
    EXPECT_EQ(m.counter_value(metrics::Family::PlatformCapabilityCheckFailuresTotal), 1u);
    const auto warned = capture.with_message(fmt::format(
        "transparent proxy not available for listener 'redirected' ({}); falling back to normal "
        "TCP listener",
        status_text(status)));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].span, nullptr);  // its own event, in no span
    // Served by the plain TCP loop.
    const auto completed = capture.with_message("connection completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].target, "wayvane_runtime::supervisor");
  }
}

// The connection server's own events of a served connection carry the
// connection's span, as the completion event of its task does.
TEST(Supervisor, ConnectionServerEventsCarryTheConnectionSpan) {
  TempDir dir;
  auto service = run_ready(dir, R"(
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]
)");
  ASSERT_TRUE(service);
  auto& [capture, supervisor, state, done, port] = *service;
  const int fd = testing::connect_tcp(port);
  ASSERT_GE(fd, 0);
  // Port 1 on loopback refuses: the client gets the 502 and the session ends.
  testing::send_all(fd, "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
  std::string reply;
  while (testing::recv_some(fd, reply) > 0) {
  }
  ::close(fd);
  supervisor->shutdown_token().cancel();
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway")) << reply;

  int server_events = 0;
  for (const auto& e : capture.events()) {
    if (!e.target.starts_with("wayvane_server")) continue;
    ++server_events;
    ASSERT_NE(e.span, nullptr) << e.message;
    EXPECT_EQ(e.span->name, "conn") << e.message;
    EXPECT_EQ(e.field("id"), "1") << e.message;
    EXPECT_EQ(e.field("peer").value_or("").rfind("127.0.0.1:", 0), 0u) << e.message;
  }
  // "forward proxy to 127.0.0.1:1" and the server's "connection completed".
  EXPECT_GE(server_events, 2);
}

// A tunnel between two plain sockets is relayed after its connection task
// has returned; its session still ends as any other. Tunnel 1 ends during the
// drain (the drain waits for it), tunnel 2 outlives the drain time and is
// stopped: reported as cancelled, counted nowhere else, and both of its
// sockets closed.
TEST(Supervisor, PlainTunnelsEndTheirSessionsAndTheDrainWaitsForThem) {
  testing::LoopbackPeer peer;
  TempDir dir;
  auto service = run_socks(dir, R"(
[process]
shutdown_grace = "2s"
)");
  ASSERT_TRUE(service);
  auto& [capture, supervisor, state, done, port] = *service;
  std::array<int, 2> tunnels{};
  for (int& fd : tunnels) {
    fd = testing::connect_tcp(port);
    ASSERT_TRUE(testing::socks5_connect(fd, peer.port()));
    ASSERT_TRUE(testing::send_all(fd, "ping"));
    EXPECT_EQ(testing::recv_n(fd, 4), "ping");
  }
  EXPECT_EQ(state->active_connections.load(), 2u);

  supervisor->shutdown_token().cancel();
  for (int i = 0; i < 1000 && capture.with_message("draining active connections").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(capture.with_message("draining active connections").empty());
  ::close(tunnels[0]);
  ASSERT_TRUE(done.get());
  // The stop closed the second tunnel's client side.
  std::string rest;
  EXPECT_EQ(testing::recv_some(tunnels[1], rest), 0);
  ::close(tunnels[1]);
  EXPECT_EQ(state->active_connections.load(), 0u);
  // Only the finished session is counted.
  EXPECT_EQ(state->metrics->counter_value(metrics::Family::ConnectionsTotal), 1u);
  EXPECT_EQ(state->metrics->counter_value(metrics::Family::BytesUpstreamTotal), 4u);
  EXPECT_EQ(state->metrics->counter_value(metrics::Family::BytesDownstreamTotal), 4u);

  // Each line: id, target, message, then the fields that tell it apart.
  std::vector<std::string> seen;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("relay complete")) {
      seen.push_back(fmt::format("{} {}", e.field("id").value_or("?"), e.message));
    } else if (e.message == "connection completed") {
      seen.push_back(fmt::format("{} {} {} {} {} {} {}", e.field("id").value_or("?"), e.target,
                                 e.field("outcome").value_or("?"), e.field("route").value_or("?"),
                                 e.field("target").value_or("?"),
                                 e.field("bytes_upstream").value_or("?"),
                                 e.field("bytes_downstream").value_or("?")));
    } else if (e.target == "wayvane_runtime::supervisor") {
      seen.push_back(e.message);
    }
  }
  const auto target = fmt::format("Some(\"127.0.0.1:{}\")", peer.port());
  EXPECT_TRUE(
      in_order(seen, {"draining active connections",
                      "1 relay complete: upstream=4B downstream=4B reason=BothClosed",
                      fmt::format("1 wayvane_server Completed direct {} 4 4", target),
                      fmt::format("1 wayvane_runtime::supervisor Completed direct {} 4 4", target),
                      "drain timeout reached, forcing shutdown",
                      "2 wayvane_runtime::supervisor Cancelled  None 0 0", "wayvane stopped"}))
      << fmt::format("{}", fmt::join(seen, "\n"));
  // The stopped tunnel reports nothing but its cancellation.
  for (const auto& line : seen) EXPECT_FALSE(line.starts_with("2 wayvane_server")) << line;
  for (const auto& line : seen) EXPECT_FALSE(line.starts_with("2 relay")) << line;
}

// The outcomes of the sessions the supervisor saw end, sorted.
std::vector<std::string> completed_outcomes(const base::EventCapture& capture) {
  std::vector<std::string> outcomes;
  for (const auto& e : capture.events()) {
    if (e.target == "wayvane_runtime::supervisor" && e.message == "connection completed") {
      outcomes.push_back(e.field("outcome").value_or("?"));
    }
  }
  std::sort(outcomes.begin(), outcomes.end());
  return outcomes;
}

// The handshake timeout is the connection task's own deadline: a client
// that says nothing, or stops halfway, is dropped once it passes and
// reported as timed out, while a tunnel opened beside them goes on past it.
TEST(Supervisor, HandshakeTimeoutDropsStalledClientsAndSparesTheTunnels) {
  testing::LoopbackPeer peer;
  TempDir dir;
  auto service = run_socks(dir, R"(
[timeouts]
handshake = "300ms"
)");
  ASSERT_TRUE(service);
  auto& [capture, supervisor, state, done, port] = *service;
  const int tunnel = testing::connect_tcp(port);
  ASSERT_TRUE(testing::socks5_connect(tunnel, peer.port()));
  const int silent = testing::connect_tcp(port);
  const int halfway = testing::connect_tcp(port);
  ASSERT_TRUE(testing::send_all(halfway, std::string("\x05\x02\x00", 3)));
  std::string rest;
  EXPECT_EQ(testing::recv_some(silent, rest), 0);
  EXPECT_EQ(testing::recv_some(halfway, rest), 0);
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(testing::send_all(tunnel, "ping"));
  EXPECT_EQ(testing::recv_n(tunnel, 4), "ping");
  for (const int fd : {tunnel, silent, halfway}) ::close(fd);
  supervisor->shutdown_token().cancel();
  ASSERT_TRUE(done.get());

  EXPECT_EQ(completed_outcomes(capture),
            (std::vector<std::string>{"Completed", "HandshakeTimedOut", "HandshakeTimedOut"}));
  EXPECT_EQ(state->active_connections.load(), 0u);
}

// The connect timeout is the connection task's deadline as well: a target
// that never completes the TCP handshake (its backlog is full) gets the
// client a 504 once it passes.
TEST(Supervisor, ConnectTimeoutEndsAConnectThatNeverCompletes) {
  TempDir dir;
  auto service = run_ready(dir, R"(
[timeouts]
connect = "300ms"

[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]
)");
  ASSERT_TRUE(service);
  auto& [capture, supervisor, state, done, port] = *service;
  // A backlog of one holds two connections; later SYNs go unanswered.
  auto [full, full_port] = testing::bound_loopback_socket(false);
  ::listen(full, 1);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const int fd = testing::connect_tcp(port);
  ASSERT_TRUE(testing::send_all(
      fd, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", full_port)));
  std::string reply;
  while (testing::recv_some(fd, reply) > 0) {
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 504")) << reply;
  ::close(fd);
  for (const int filler : fillers) ::close(filler);
  ::close(full);
  supervisor->shutdown_token().cancel();
  ASSERT_TRUE(done.get());
  EXPECT_EQ(completed_outcomes(capture), std::vector<std::string>{"RouteFailed"});
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(Supervisor, RunInsideAnAsioContextMovesToTheSupervisorThread) {
  TempDir dir;
  auto supervisor = start_with(dir, "");
  ASSERT_TRUE(supervisor);
  auto state = supervisor->state();
  boost::asio::io_context context;
  std::promise<std::expected<void, RuntimeError>> result;
  boost::asio::post(context, [&] { result.set_value(supervisor->run()); });
  std::thread runner([&] { context.run(); });
  ASSERT_TRUE(wait_ready(*state));
  const auto names = thread_names();
  // The kernel keeps 15 bytes of "wayvane-supervisor".
  EXPECT_NE(std::find(names.begin(), names.end(), "wayvane-supervi"), names.end());
  supervisor->shutdown_token().cancel();
  runner.join();
  EXPECT_TRUE(result.get_future().get());
}

}  // namespace
}  // namespace wayvane::runtime
