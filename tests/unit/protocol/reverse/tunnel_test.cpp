// Reverse-tunnel server and client over loopback sockets: the control
// handshakes, the limits and their counters, pairing, idle timeouts, and
// the client's reconnect delays and resolver refusals.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

// The socket helpers and the loopback origin of the service tests; their
// service driver is not used here.
#define WAYVANE_RUN_SERVICE ""
#include "unit/runtime/harness.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/reverse/client.h"
#include "wayvane/protocol/reverse/server.h"

namespace wayvane::protocol::reverse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wayvane::testing::bound_loopback_socket;
using wayvane::testing::connect_tcp;
using wayvane::testing::recv_n;
using wayvane::testing::recv_some;
using wayvane::testing::send_all;

// Port 0 lets the system pick a free port for each listener, so every started server gets fresh
// ports, which start() then reads back from the log events.
const Endpoint kAnyLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Polls the predicate every 5ms and returns true as soon as it holds, or false once the limit has
// passed. The predicate is always checked at least once, so a limit of 0 still gives one look. The
// default of 10s allows about 2000 polls.
template <class F>
bool eventually(F predicate, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// True when the peer closes without sending a byte.
bool closed_silently(int fd) {
  // A single read: a result of 0 with nothing received is a silent close, while any received byte,
  // such as an answer byte, makes this false.
  std::string got;
  return recv_some(fd, got) == 0 && got.empty();
}

// Every server and client a test starts shares this runtime, this event capture and this metrics
// object. Tests find bound ports and outcomes through the captured log messages, and because the
// capture and counters span the whole test, they compare against values taken earlier.
class ReverseTunnel : public ::testing::Test {
 protected:
  // The state and token come from the server before it is moved into its coroutine; result becomes
  // ready when run() returns; both ports stay 0 when no listening event was seen.
  struct Started {
    std::shared_ptr<ReverseServerState> state;
    base::CancellationToken token;
    std::future<std::expected<void, ProtocolError>> result;
    std::uint16_t control = 0;
    std::uint16_t external = 0;
  };

  // Both listeners bind loopback port 0; with_auth sets the credentials that park() sends.
  ReverseServerConfig config(bool with_auth) const {
    ReverseServerConfig c;
    c.control_bind = kAnyLoopback;
    c.external_bind = kAnyLoopback;
    if (with_auth) {
      c.auth_username = "alice";
      c.auth_password = "s3cret";
    }
    return c;
  }

  // Counts every matching event since the fixture was built, including those of servers started
  // earlier in the same test.
  std::size_t count(std::string_view message) const {
    return capture_.with_message(message).size();
  }
  // Reads the field from the newest matching event, or gives nullopt when there is none yet.
  std::optional<std::string> last_field(std::string_view message, std::string_view field) const {
    const auto events = capture_.with_message(message);
    if (events.empty()) return std::nullopt;
    return events.back().field(field);
  }

  // Runs the server and waits until both listeners are bound (the external
  // one, when configured, is bound and logged after the control one).
  Started start(ReverseServerConfig c) {
    // Baselines taken before the run, so that only events logged after this point count as this
    // server's listeners being bound, even when a test starts several servers.
    const auto before = count("reverse server listening for control connections");
    const auto externals = count("reverse server listening for external clients");
    const bool with_external = c.external_bind.has_value();
    ReverseServer server(std::move(c));
    server.set_metrics(metrics_);
    // The shared state and the token are what tests use to watch and stop the server once this
    // local object goes out of scope.
    Started s{server.state(), server.cancel_token(),
              asio::co_spawn(rt_.make_strand(), server.run(rt_.executor()), asio::use_future)};
    // The wait also ends when run() has already finished, so a server that fails to start does not
    // hold the test for the full 10s.
    EXPECT_TRUE(eventually([&] {
      const bool bound =
          count("reverse server listening for control connections") > before &&
          (!with_external || count("reverse server listening for external clients") > externals);
      return bound || s.result.wait_for(0s) == std::future_status::ready;
    }));
    // The newest control event carries the address with the port the system chose.
    if (auto addr = last_field("reverse server listening for control connections", "addr")) {
      s.control = port_of(*addr);
    }
    // The external port is read only when a new external event appeared, so it stays 0 for a
    // server without that listener.
    if (count("reverse server listening for external clients") > externals) {
      s.external = port_of(*last_field("reverse server listening for external clients", "addr"));
    }
    return s;
  }

  // A control connection that passed the handshake of an authenticating
  // server; `extra` follows the line in the same write.
  int park(const Started& s, const std::string& extra = "") {
    // The caller owns and closes the returned descriptor.
    const int fd = connect_tcp(s.control);
    // Sending the credential line and the extra bytes in one write is what lets a test check that
    // bytes behind the line are not swallowed by the handshake.
    EXPECT_TRUE(send_all(fd, "alice:s3cret\n" + extra));
    // A single 0x01 byte is the acceptance answer; the failure cases below get a single zero byte
    // or nothing at all.
    EXPECT_EQ(recv_n(fd, 1), std::string(1, '\x01'));
    return fd;
  }

  base::Runtime rt_{2};
  base::EventCapture capture_;
  std::shared_ptr<ReverseMetrics> metrics_ = std::make_shared<ReverseMetrics>();
};

TEST_F(ReverseTunnel, ServerHandshakeAnswers) {
  auto s = start(config(true));
  struct Case {
    const char* name;
    std::string sent;
    bool close_after_sending;
    std::string answer;  // what the server writes before closing or parking
    std::optional<std::string> error;
  };
  // A line that never ends (4096 bytes without '\n') and an early close both get no answer byte,
  // while a wrong password or a trailing '\r' gets a single zero byte before the close.
  const Case cases[] = {
      {"right credentials", "alice:s3cret\n", false, "\x01", std::nullopt},
      {"wrong password", "alice:nope\n", false, std::string(1, '\0'), "authentication failed"},
      {"carriage return kept in the password", "alice:s3cret\r\n", false, std::string(1, '\0'),
       "authentication failed"},
      {"4096 bytes without a line feed", std::string(4096, 'x'), false, "",
       "authentication failed"},
      {"closed before sending", "", true, "", "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failures = count("control connection auth failed");
    const int fd = connect_tcp(s.control);
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) ASSERT_TRUE(send_all(fd, c.sent));
    // The half-close lets the server see end of stream while the test can still read whatever it
    // answers.
    if (c.close_after_sending) ::shutdown(fd, SHUT_WR);
    // Failing cases read until the server closes and compare everything received; the event may be
    // logged after the close, hence the wait.
    if (c.error) {
      std::string got;
      while (recv_some(fd, got) > 0) {
      }
      EXPECT_EQ(got, c.answer);
      ASSERT_TRUE(eventually([&] { return count("control connection auth failed") > failures; }));
      EXPECT_EQ(last_field("control connection auth failed", "error"), *c.error);
    } else {
      // A successful connection stays parked and never closes, so exactly one byte is read instead
      // of reading to the end.
      EXPECT_EQ(recv_n(fd, 1), c.answer);
      // The answer byte goes out before the event and the counters.
      ASSERT_TRUE(eventually([&] { return count("control connection authenticated") == 1; }));
      EXPECT_EQ(s.state->active_control.load(), 1u);
      EXPECT_EQ(last_field("control connection authenticated", "auth"), "alice:****");
    }
    ::close(fd);
  }
  // All four failures are counted, including the connection closed before sending; only the right
  // credentials count as accepted.
  EXPECT_EQ(metrics_->auth_failures_total.load(), 4u);
  EXPECT_EQ(metrics_->control_accepted_total.load(), 1u);
  // Cancelling the token makes run() return success and log a single drain.
  s.token.cancel();
  EXPECT_TRUE(s.result.get());
  EXPECT_EQ(count("reverse server drain complete"), 1u);
}

TEST_F(ReverseTunnel, ServerWithoutCredentialsAnswersFirstAndBytesAfterTheLineReachTheClient) {
  // Without configured credentials the server sends the acceptance byte at once, before the client
  // writes anything.
  auto open = start(config(false));
  const int quiet = connect_tcp(open.control);
  EXPECT_EQ(recv_n(quiet, 1), "\x01");

  // Whatever the client sends right behind its credential line belongs to the
  // stream, not to the handshake.
  auto s = start(config(true));
  const int control = park(s, "greeting from the far side");
  const int external = connect_tcp(s.external);
  // 26 is the length of the greeting; it reaches the external client once that client pairs with
  // the parked connection.
  EXPECT_EQ(recv_n(external, 26), "greeting from the far side");
  ASSERT_TRUE(send_all(external, "ping"));
  // The pairing relays in both directions.
  EXPECT_EQ(recv_n(control, 4), "ping");
  for (int fd : {quiet, control, external}) ::close(fd);
  open.token.cancel();
  s.token.cancel();
}

TEST_F(ReverseTunnel, SilentControlConnectionLosesItsSlotAfterTheHandshakeTimeout) {
  auto c = config(true);
  // A short handshake timeout of 200ms, so the silent client is dropped quickly.
  c.handshake_timeout_ms = 200;
  auto s = start(c);
  const int fd = connect_tcp(s.control);
  // The slot is taken at accept time, before any byte arrives.
  EXPECT_TRUE(eventually([&] { return s.state->active_control.load() == 1; }));
  // At the timeout the server closes without writing an answer byte and frees the slot.
  EXPECT_TRUE(closed_silently(fd));
  EXPECT_TRUE(eventually([&] { return s.state->active_control.load() == 0; }));
  EXPECT_EQ(last_field("control connection auth failed", "error"),
            "IO error: control handshake timed out");
  ::close(fd);
  s.token.cancel();
}

TEST_F(ReverseTunnel, LimitsRefuseAndCount) {
  auto c = config(true);
  // Two control slots and one stream at most.
  c.max_control_connections = 2;
  c.max_streams_per_listener = 1;
  auto s = start(c);
  const int first = park(s);
  const int second = park(s);
  // The third connection exceeds the control limit; it is closed with no answer, counted as
  // rejected, and its reason becomes the last error.
  const int third = connect_tcp(s.control);
  EXPECT_TRUE(closed_silently(third));
  EXPECT_EQ(metrics_->last_error(), "max_control_connections");
  EXPECT_EQ(metrics_->control_rejected_total.load(), 1u);
  EXPECT_EQ(s.state->active_control.load(), 2u);

  // One stream at most: the second external client is dropped.
  const int stream = connect_tcp(s.external);
  ASSERT_TRUE(eventually([&] { return s.state->active_streams.load() == 1; }));
  EXPECT_EQ(s.state->active_control.load(), 1u);
  // A parked connection is still free, yet this client is dropped because the single stream slot
  // is taken.
  const int dropped = connect_tcp(s.external);
  EXPECT_TRUE(closed_silently(dropped));
  EXPECT_EQ(s.state->dropped_stream_limit.load(), 1u);

  // When the stream ends, its slot is free again.
  ::close(stream);
  ASSERT_TRUE(eventually([&] { return s.state->active_streams.load() == 0; }));
  for (int fd : {first, second, third, dropped}) ::close(fd);
  s.token.cancel();

  auto p = config(true);
  // With no parked connection this client would have to wait, and zero pending places means it is
  // refused instead.
  p.max_pending_external = 0;
  auto pending = start(p);
  const int refused = connect_tcp(pending.external);
  EXPECT_TRUE(closed_silently(refused));
  EXPECT_EQ(pending.state->dropped_pending_limit.load(), 1u);
  ::close(refused);
  pending.token.cancel();

  auto a = config(true);
  a.allow_bind = std::vector{Endpoint(asio::ip::make_address("127.0.0.1"), 1)};
  ReverseServer refused_server(a);
  auto result =
      asio::co_spawn(rt_.make_strand(), refused_server.run(rt_.executor()), asio::use_future).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "bind address 127.0.0.1:0 is not in the allow_bind allowlist");
  // One denial is counted, so run() stops at the first refused address.
  EXPECT_EQ(refused_server.state()->denied_bind.load(), 1u);
}

TEST_F(ReverseTunnel, ExternalClientsWaitForParkedControlConnections) {
  auto s = start(config(true));
  const int control = park(s);
  // The first client pairs with the one parked connection, and its bytes arrive there.
  const int first = connect_tcp(s.external);
  ASSERT_TRUE(send_all(first, "one"));
  EXPECT_EQ(recv_n(control, 3), "one");

  // No parked connection left: the next client waits, however long.
  const int second = connect_tcp(s.external);
  // With no parked connection left, this client is counted as pending.
  ASSERT_TRUE(eventually([&] { return s.state->pending_external.load() == 1; }));
  // 200ms passes with the client still waiting, since the default config is used here.
  std::this_thread::sleep_for(200ms);
  // A newly parked connection pairs at once with the waiting client, leaving no one pending.
  const int later = park(s);
  ASSERT_TRUE(eventually([&] { return s.state->pending_external.load() == 0; }));
  ASSERT_TRUE(send_all(second, "two"));
  EXPECT_EQ(recv_n(later, 3), "two");
  // Both pairings are still open, so two streams are active.
  EXPECT_EQ(s.state->active_streams.load(), 2u);
  for (int fd : {control, first, second, later}) ::close(fd);
  s.token.cancel();
}

TEST_F(ReverseTunnel, StreamEndsWhenOneDirectionIdlesForTheHeartbeat) {
  auto c = config(true);
  // A 300ms idle limit per direction.
  c.heartbeat_interval_ms = 300;
  auto s = start(c);
  const int control = park(s);
  const int external = connect_tcp(s.external);
  // The control side keeps sending; the external client only receives.
  std::string got;
  bool ended = false;
  // Up to 100 rounds of 50ms, about 5s: the control side writes every round while the external
  // side never writes, so the external-to-control direction idles and ends the stream despite the
  // steady traffic the other way.
  for (int i = 0; i < 100 && !ended; ++i) {
    // A failed send means the server has already closed the control side.
    if (!send_all(control, "tick")) break;
    std::this_thread::sleep_for(50ms);
    ended = s.state->active_streams.load() == 0 && metrics_->streams_completed_total.load() == 1;
  }
  EXPECT_TRUE(ended);
  // The external client drains what it got until the close; its data starts with "tick", which
  // shows that bytes did flow before the idle end.
  while (recv_some(external, got) > 0) {
  }
  EXPECT_EQ(got.rfind("tick", 0), 0u);
  for (int fd : {control, external}) ::close(fd);
  s.token.cancel();
}

// ---- the client ------------------------------------------------------------------

class ReverseClientTest : public ReverseTunnel {
 protected:
  // Server and target on loopback with no credentials, which each test adds when needed.
  ReverseClientConfig client_config(std::uint16_t server, std::uint16_t target) const {
    ReverseClientConfig c;
    c.server_addr = Endpoint(asio::ip::make_address("127.0.0.1"), server);
    c.default_target_host = "127.0.0.1";
    c.default_target_port = target;
    return c;
  }
  // The future is ready when run() returns, and get() rethrows anything the coroutine threw.
  std::future<void> run(const ReverseClient& client) {
    // On a strand, as the service runs it: the session's timeouts decide on
    // the task's executor.
    return asio::co_spawn(rt_.make_strand(), client.run(), asio::use_future);
  }
};

TEST_F(ReverseClientTest, RelaysAnExternalClientToItsTarget) {
  // The test expects the reply of this loopback origin to contain "hello".
  wayvane::testing::LoopbackPeer origin;
  auto s = start(config(true));
  auto c = client_config(s.control, origin.port());
  c.auth_username = "alice";
  c.auth_password = "s3cret";
  // run() sees its token only between sessions: a short idle timeout ends
  // the parked session soon after the cancel.
  c.heartbeat_interval_ms = 300;
  ReverseClient client(c);
  client.set_metrics(metrics_);
  auto done = run(client);
  // The client's control connection has passed the handshake and is parked.
  ASSERT_TRUE(eventually([&] { return s.state->active_control.load() == 1; }));
  const int external = connect_tcp(s.external);
  // The request goes through the external listener, the parked connection and the client to the
  // origin; reading to the close collects the relayed reply.
  ASSERT_TRUE(send_all(external, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  while (recv_some(external, got) > 0) {
  }
  EXPECT_NE(got.find("hello"), std::string::npos) << got;
  // The session ended with the relay; the next one starts at once.
  EXPECT_TRUE(eventually([&] { return count("session ended, reconnecting immediately") >= 1; }));
  // At least two successful authentications: the first session and the new one after the relay
  // ended.
  EXPECT_TRUE(eventually([&] { return count("authentication successful") >= 2; }));
  ::close(external);
  client.cancel_token().cancel();
  // Waits for run() to return after the cancel; it logs one shutdown and counts at least one
  // drain.
  done.get();
  EXPECT_EQ(count("reverse client shut down"), 1u);
  EXPECT_GE(metrics_->drains_total.load(), 1u);
  s.token.cancel();
}

// A control server of the test's own, scripted by hand.
struct ScriptedServer {
  // Passing true gives a listening socket so the client can connect; the false form used elsewhere
  // is bound but never listened on.
  std::pair<int, std::uint16_t> bound = bound_loopback_socket(true);
  int fd = bound.first;
  std::uint16_t port = bound.second;
  ~ScriptedServer() { ::close(fd); }
  // Blocks until the client connects; the 300ms timeouts let the reads below return instead of
  // hanging.
  int accept_one() {
    const int conn = ::accept(fd, nullptr, nullptr);
    wayvane::testing::set_timeouts(conn, 300ms);
    return conn;
  }
};

TEST_F(ReverseClientTest, HandshakeFailuresAndRefusedTargets) {
  ScriptedServer server;
  auto c = client_config(server.port, 9);
  // A 60s pause after a failure, so this client never reconnects during the test and cancelling it
  // ends run() while it waits.
  c.reconnect_initial_ms = 60000;
  // A resolver that refuses every target.
  struct Refusing final : TargetResolver {
    std::expected<TargetResolution, std::string> resolve() const override {
      return std::unexpected("route rejected: Blocked");
    }
  };
  ReverseClient client(c);
  client.set_metrics(metrics_);
  client.set_resolver(std::make_shared<Refusing>());
  auto done = run(client);

  // Without credentials the client writes nothing before the answer byte;
  // closing instead of answering fails the session with an I/O error.
  int conn = server.accept_one();
  std::string got;
  // The client has no credentials to send, so the read gets nothing and returns -1 when the 300ms
  // timeout expires.
  EXPECT_EQ(recv_some(conn, got), -1);
  EXPECT_TRUE(got.empty());
  ::close(conn);
  ASSERT_TRUE(eventually([&] { return count("session failed, reconnecting") == 1; }));
  EXPECT_EQ(last_field("session failed, reconnecting", "error")->rfind("IO error: ", 0), 0u);
  // The cancel ends this client during its 60s pause.
  client.cancel_token().cancel();
  done.get();

  // Accepted, then the resolver refuses: the control connection is closed
  // right after the answer byte.
  c.reconnect_initial_ms = 10;
  ReverseClient refused(c);
  refused.set_metrics(metrics_);
  refused.set_resolver(std::make_shared<Refusing>());
  auto second = run(refused);
  conn = server.accept_one();
  // The acceptance byte lets the client go on to resolve its target; the refusal makes it close
  // the control connection without writing anything.
  ASSERT_TRUE(send_all(conn, "\x01"));
  got.clear();
  while (recv_some(conn, got) > 0) {
  }
  EXPECT_TRUE(got.empty());
  ::close(conn);
  ASSERT_TRUE(eventually([&] { return count("session failed, reconnecting") == 2; }));
  // The session error reads "authentication failed", while the metrics keep the resolver's text
  // behind a "route rejected: " prefix. Both clients log into the same capture, hence the count of
  // 2.
  EXPECT_EQ(last_field("session failed, reconnecting", "error"), "authentication failed");
  EXPECT_EQ(metrics_->last_error(), "route rejected: route rejected: Blocked");
  refused.cancel_token().cancel();
  second.get();
}

// The service stops a client by cancelling the operation that awaits `run`
// (with the shutdown token), whatever phase the client is in: that ends the
// client as its own token does, and the session it aborted is no failure.
TEST_F(ReverseClientTest, ACallerStopEndsTheClientWithoutASessionFailure) {
  wayvane::testing::LoopbackPeer origin;
  auto server = start(config(true));
  ScriptedServer silent;
  // Bound but not listening, so connecting to this port is refused.
  const auto [holder, refusing] = bound_loopback_socket(false);
  struct Phase {
    const char* name;
    std::uint16_t control;
    bool credentials;
  };
  // One phase on the real server, which relays once parked; one on a scripted server that never
  // answers; and one on a refusing port, which fails the session and starts a pause.
  const Phase phases[] = {
      {"relaying a parked session", server.control, true},
      {"awaiting the answer byte", silent.port, false},
      {"pausing before a reconnect", refusing, false},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    auto c = client_config(phase.control, origin.port());
    if (phase.credentials) {
      c.auth_username = "alice";
      c.auth_password = "s3cret";
    }
    // A 60s pause, so the refused phase is still waiting when it is stopped.
    c.reconnect_initial_ms = 60000;
    ReverseClient client(c);
    client.set_metrics(metrics_);
    // Baselines per phase, because the metrics and the capture are shared by all three phases.
    const auto failures = metrics_->session_failures_total.load();
    const auto drains = metrics_->drains_total.load();
    const auto warnings = count("session failed, reconnecting");
    const auto ends = count("reverse client shut down");
    base::CancellationToken shutdown;
    // Only the shutdown token given to until_cancelled is cancelled; the client's own token is
    // never touched.
    auto done = asio::co_spawn(rt_.make_strand(), base::until_cancelled(shutdown, client.run()),
                               asio::use_future);
    int held = -1;
    if (phase.control == server.control) {
      ASSERT_TRUE(eventually([&] { return count("connected to target, relaying") >= 1; }));
      ASSERT_TRUE(eventually([&] { return server.state->active_control.load() == 1; }));
    } else if (phase.control == silent.port) {
      // Accepts and holds the connection open without an answer, so the client stays waiting for
      // the byte.
      held = silent.accept_one();
    } else {
      // The first refused connect has been logged, so the client is now in its pause.
      ASSERT_TRUE(eventually([&] { return count("session failed, reconnecting") > warnings; }));
    }
    // Snapshot taken just before the stop, so the checks below show that the stop itself adds no
    // failure.
    const auto counted = metrics_->session_failures_total.load();
    shutdown.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The wrapped result holds no value when the shutdown token ended it.
    EXPECT_FALSE(done.get().has_value());
    EXPECT_EQ(metrics_->session_failures_total.load(), counted);
    // Only the refused phase had a real failure, exactly one.
    EXPECT_EQ(counted - failures, phase.control == refusing ? 1u : 0u);
    EXPECT_EQ(count("session failed, reconnecting") - warnings, counted - failures);
    // Each stop logs exactly one shutdown and counts exactly one drain.
    EXPECT_EQ(count("reverse client shut down"), ends + 1);
    EXPECT_EQ(metrics_->drains_total.load(), drains + 1);
    if (held >= 0) ::close(held);
  }
  ::close(holder);
  server.token.cancel();
}

TEST_F(ReverseClientTest, BackoffDoublesUpToItsMaximum) {
  // A port that refuses connections: bound, never listened on.
  const auto [holder, port] = bound_loopback_socket(false);
  auto c = client_config(port, 9);
  // The delays double from 1000ms and are capped at 3000ms: 1000, 2000, then 4000 capped to 3000,
  // then 3000 again.
  c.reconnect_initial_ms = 1000;
  c.reconnect_max_ms = 3000;
  ReverseClient client(c);
  client.set_metrics(metrics_);
  auto done = run(client);
  // The fourth failure comes only after about 1+2+3 = 6s of pauses, hence the 20s limit.
  ASSERT_TRUE(eventually([&] { return count("session failed, reconnecting") >= 4; }, 20s));
  client.cancel_token().cancel();
  done.get();
  std::vector<std::string> delays;
  for (const auto& e : capture_.with_message("session failed, reconnecting")) {
    // A missing field shows as "?", so it cannot pass for a real delay.
    delays.push_back(e.field("backoff_ms").value_or("?"));
  }
  // Only the first four delays are compared, because more failures may be logged before the cancel
  // takes effect.
  delays.resize(4);
  EXPECT_EQ(delays, (std::vector<std::string>{"1000", "2000", "3000", "3000"}));
  EXPECT_GE(metrics_->session_failures_total.load(), 4u);
  ::close(holder);
}

}  // namespace
}  // namespace wayvane::protocol::reverse
