// Direct connector, chain executor, relay and listener permits over real
// loopback sockets.
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "support/loopback.h"
#include "wayvane/base/prefixed_stream.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/connector.h"
#include "wayvane/core/listener.h"
#include "wayvane/core/relay.h"

namespace wayvane::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace std::chrono_literals;
using testing::tcp_pair;

class NetTest : public ::testing::Test {
 protected:
  base::Runtime rt{4, "net-test"};
};

// A port on 127.0.0.1 with nothing listening.
std::uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST_F(NetTest, ConnectorLiteralLoopbackIsAllowedAndRefusalIsIo) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto target =
        TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
    auto ok = co_await DirectConnector().connect(target);
    EXPECT_TRUE(ok.has_value());

    auto refused = co_await DirectConnector().connect(
        TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), closed_port()));
    CO_ASSERT(!(refused.has_value()));
    EXPECT_EQ(refused.error().kind(), ConnectError::Kind::Io);
    EXPECT_EQ(refused.error().to_string(), "IO error: Connection refused (os error 111)");
  }());
}

// A connect that needs no wait (loopback) is finished, or refused, without a
// task; one still under way (a listener whose backlog is full drops the SYN)
// is a pending socket that finish_connect waits for, and a timeout around
// that wait abandons it.
TEST_F(NetTest, StartConnectFinishesAtOnceOrLeavesTheWait) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    tcp::acceptor acceptor(ex, tcp::endpoint(loopback, 0));
    auto ok = start_connect(ex, acceptor.local_endpoint());
    CO_ASSERT(ok.has_value());
    EXPECT_TRUE(std::holds_alternative<base::StreamPtr>(*ok));

    auto refused = start_connect(ex, tcp::endpoint(loopback, closed_port()));
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "IO error: Connection refused (os error 111)");

    // A backlog of one holds two connections; later SYNs go unanswered. On a
    // busy machine a connect the backlog still had room for may be under way
    // too and then finish within the wait: it is held like the others.
    tcp::acceptor full(ex, tcp::endpoint(loopback, 0));
    full.listen(1);
    std::vector<base::StreamPtr> held;
    bool left_the_wait = false;
    for (int i = 0; i < 8 && !left_the_wait; ++i) {
      auto started = start_connect(ex, full.local_endpoint());
      CO_ASSERT(started.has_value());
      if (auto* pending = std::get_if<PendingConnect>(&*started)) {
        auto waited = co_await base::with_timeout(50ms, finish_connect(std::move(*pending)));
        if (!waited) {
          left_the_wait = true;
          continue;
        }
        CO_ASSERT(waited->has_value());
        held.push_back(std::move(**waited));
      } else {
        held.push_back(std::move(std::get<base::StreamPtr>(*started)));
      }
    }
    EXPECT_TRUE(left_the_wait);
  }());
}

TEST_F(NetTest, ConnectorRefusesNamesThatResolveToReservedAddresses) {
  rt.block_on([]() -> Task<void> {
    auto local = co_await DirectConnector().connect(TargetAddr::from_domain("localhost", 80));
    CO_ASSERT(!(local.has_value()));
    EXPECT_EQ(local.error().kind(), ConnectError::Kind::ReservedAddress);
    EXPECT_TRUE(local.error().to_string().starts_with("reserved or private target IP: "));

    // Names that resolve to the host itself, or to an IPv6 form that carries
    // a loopback IPv4 address, without a lookup beyond the address text.
    for (const char* name : {"0", "0.0.0.0", "::", "::ffff:127.0.0.1", "::127.0.0.1",
                             "64:ff9b::7f00:1", "2002:7f00:1::"}) {
      auto refused = co_await DirectConnector().connect(TargetAddr::from_domain(name, 80));
      EXPECT_FALSE(refused.has_value()) << name;
      if (!refused) EXPECT_EQ(refused.error().kind(), ConnectError::Kind::ReservedAddress) << name;
    }

    auto empty = co_await DirectConnector().connect(TargetAddr::from_domain("", 80));
    CO_ASSERT(!(empty.has_value()));
    EXPECT_EQ(empty.error().kind(), ConnectError::Kind::Dns);
    EXPECT_TRUE(empty.error().to_string().starts_with("DNS resolution failed: "));
  }());
}

// A handler that records what it was asked and passes the stream through (or
// fails with a fixed message).
struct Call {
  uri::ProtocolSpec handler;
  std::size_t index;
  std::string next;
};

class RecordingHandler final : public HopHandler {
 public:
  RecordingHandler(uri::ProtocolSpec p, std::shared_ptr<std::vector<Call>> calls,
                   std::string fail = "")
      : p_(p), calls_(std::move(calls)), fail_(std::move(fail)) {}
  uri::ProtocolSpec protocol() const override { return p_; }
  Task<std::expected<base::StreamPtr, std::string>> handshake(base::StreamPtr stream,
                                                              const TargetAddr& next,
                                                              const uri::ProxyHopSpec&,
                                                              std::size_t index) const override {
    calls_->push_back({p_, index, next.to_string()});
    if (!fail_.empty()) co_return std::unexpected(fail_);
    co_return std::move(stream);
  }

 private:
  uri::ProtocolSpec p_;
  std::shared_ptr<std::vector<Call>> calls_;
  std::string fail_;
};

uri::ProxyHopSpec hop(std::vector<uri::ProtocolSpec> protocols, std::string host,
                      std::uint16_t port) {
  uri::ProxyHopSpec h;
  h.protocols = std::move(protocols);
  h.host = std::move(host);
  h.port = port;
  return h;
}

TEST_F(NetTest, ChainValidationFailsBeforeConnecting) {
  using P = uri::ProtocolSpec;
  auto calls = std::make_shared<std::vector<Call>>();
  ChainExecutor exec({std::make_shared<RecordingHandler>(P::Http, calls)});
  auto target = TargetAddr::from_domain("example.com", 443);
  struct Case {
    std::vector<uri::ProxyHopSpec> hops;
    std::string text;
  };
  std::vector<Case> cases = {
      {{}, "chain is empty, at least one hop is required"},
      {{hop({P::Http}, "127.0.0.1", 1), hop({P::Http}, "b", 0)},
       "invalid chain: hop 1: port cannot be 0"},
      {{hop({}, "a", 1)}, "invalid chain: hop 0: no protocols specified"},
      {{hop({P::Http}, "", 1)}, "invalid chain: hop 0: empty endpoint host"},
      {{hop({P::Http}, "127.0.0.1", 1), hop({P::Trojan, P::Raw}, "b", 2)},
       "invalid chain: hop 1: no handler for protocols: [Trojan, Raw]"},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(exec.execute(c.hops, target));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_TRUE(calls->empty());
}

TEST_F(NetTest, ChainHopZeroRefusalText) {
  auto calls = std::make_shared<std::vector<Call>>();
  ChainExecutor exec({std::make_shared<RecordingHandler>(uri::ProtocolSpec::Socks5, calls)});
  auto port = closed_port();
  std::vector hops{hop({uri::ProtocolSpec::Socks5}, "127.0.0.1", port)};
  auto r = rt.block_on(exec.execute(hops, TargetAddr::from_domain("example.com", 80)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().to_string(),
      fmt::format(
          "hop 0: connection to 127.0.0.1:{} failed: IO error: Connection refused (os error 111)",
          port));
}

TEST_F(NetTest, ChainPicksHandlerByRegistrationOrderAndPassesNextTargets) {
  using P = uri::ProtocolSpec;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto calls = std::make_shared<std::vector<Call>>();
    std::vector<std::tuple<std::string, std::optional<std::vector<std::string>>>> tls_calls;
    auto exec = ChainExecutor({std::make_shared<RecordingHandler>(P::Http, calls),
                               std::make_shared<RecordingHandler>(P::Socks5, calls),
                               std::make_shared<RecordingHandler>(P::Http2, calls)})
                    .with_tls_wrapper([&tls_calls](base::StreamPtr s, std::string sni,
                                                   std::optional<std::vector<std::string>> alpn)
                                          -> Task<std::expected<base::StreamPtr, std::string>> {
                      tls_calls.emplace_back(std::move(sni), std::move(alpn));
                      co_return std::move(s);
                    });
    auto h0 = hop({P::Socks5, P::Http}, "127.0.0.1", port);  // Http registered first: it serves
    h0.tls = true;
    auto h1 = hop({P::Trojan, P::Socks5}, "second.example", 1080);  // first protocol has no handler
    auto h2 = hop({P::Http2}, "2001:db8::1", 443);
    h2.tls = true;
    h2.sni = "front.example";
    std::vector hops{h0, h1, h2};
    auto r = co_await exec.execute(hops, TargetAddr::from_domain("target.example", 443));
    CO_ASSERT(r.has_value());
    CO_ASSERT((calls->size()) == (3u));
    EXPECT_EQ((*calls)[0].handler, P::Http);
    EXPECT_EQ((*calls)[0].next, "second.example:1080");
    EXPECT_EQ((*calls)[1].handler, P::Socks5);
    EXPECT_EQ((*calls)[1].next, "[2001:db8::1]:443");
    EXPECT_EQ((*calls)[2].handler, P::Http2);
    EXPECT_EQ((*calls)[2].next, "target.example:443");
    CO_ASSERT((tls_calls.size()) == (2u));
    EXPECT_EQ(std::get<0>(tls_calls[0]), "127.0.0.1");
    EXPECT_FALSE(std::get<1>(tls_calls[0]).has_value());
    EXPECT_EQ(std::get<0>(tls_calls[1]), "front.example");
    EXPECT_EQ(std::get<1>(tls_calls[1]), (std::vector<std::string>{"h2", "http/1.1"}));
  }());
}

TEST_F(NetTest, ChainHandshakeAndTlsFailuresNameTheHop) {
  using P = uri::ProtocolSpec;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto calls = std::make_shared<std::vector<Call>>();
    ChainExecutor failing({std::make_shared<RecordingHandler>(P::Http, calls),
                           std::make_shared<RecordingHandler>(P::WebSocket, calls, "boom")});
    std::vector hops{hop({P::Http}, "127.0.0.1", port), hop({P::WebSocket, P::Socks5}, "b", 2)};
    auto r = co_await failing.execute(hops, TargetAddr::from_domain("t", 1));
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().to_string(), "hop 1: WebSocket+Socks5 handshake failed: boom");

    auto tls_fail = ChainExecutor({std::make_shared<RecordingHandler>(P::Http, calls)})
                        .with_tls_wrapper([](base::StreamPtr, std::string,
                                             std::optional<std::vector<std::string>>)
                                              -> Task<std::expected<base::StreamPtr, std::string>> {
                          co_return std::unexpected("bad certificate");
                        });
    auto tls_hop = hop({P::Http}, "127.0.0.1", port);
    tls_hop.tls = true;
    std::vector tls_hops{tls_hop};
    auto t = co_await tls_fail.execute(tls_hops, TargetAddr::from_domain("t", 1));
    CO_ASSERT(!(t.has_value()));
    EXPECT_EQ(t.error().to_string(), "hop 0: tls handshake failed: bad certificate");
  }());
}

// A handler that shares connections, as the HTTP/2 one does: it opens its
// hop's connection only when `open` says so, and notes what it was given.
class SharingHandler final : public HopHandler {
 public:
  SharingHandler(bool open, std::shared_ptr<std::vector<std::string>> seen)
      : open_(open), seen_(std::move(seen)) {}
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Http2; }
  Task<std::expected<base::StreamPtr, std::string>> handshake(base::StreamPtr, const TargetAddr&,
                                                              const uri::ProxyHopSpec&,
                                                              std::size_t) const override {
    co_return std::unexpected("handshake called");
  }
  bool shares_connections() const override { return true; }
  Task<std::expected<base::StreamPtr, std::string>> handshake_shared(
      const HopStep& step) const override {
    seen_->push_back(fmt::format("hop {} of {} to {}, {} streams", step.index, step.hops.size(),
                                 step.next.to_string(), step.settings.h2.max_concurrent_streams));
    if (!open_) co_return std::make_unique<testing::OpaqueStream>(nullptr);
    co_return co_await step.connection.open();
  }

 private:
  bool open_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

// Whether a connection waits in the acceptor's backlog (accepted, if so).
bool connection_waiting(tcp::acceptor& acceptor) {
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  tcp::socket socket = acceptor.accept(ec);
  return !ec;
}

TEST_F(NetTest, AHopThatSharesConnectionsIsConnectedOnlyWhenItAsks) {
  using P = uri::ProtocolSpec;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    const auto refused = closed_port();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto calls = std::make_shared<std::vector<Call>>();
    const auto target = TargetAddr::from_domain("t", 1);
    ChainSettings settings;
    settings.h2.max_concurrent_streams = 7;
    auto failing_tls = [](base::StreamPtr, std::string, std::optional<std::vector<std::string>>)
        -> Task<std::expected<base::StreamPtr, std::string>> {
      co_return std::unexpected("bad certificate");
    };
    struct Case {
      const char* name;
      bool open;
      std::vector<uri::ProxyHopSpec> hops;
      bool tls_fails;
      std::string outcome;  // "ok" or the error text
      bool connected;       // a connection reached the acceptor
    };
    auto tls_hop = hop({P::Http2}, "127.0.0.1", port);
    tls_hop.tls = true;
    const std::vector<Case> cases = {
        {"served without its connection",
         false,
         {hop({P::Http2}, "127.0.0.1", port)},
         false,
         "ok",
         false},
        {"asks for it", true, {hop({P::Http2}, "127.0.0.1", port)}, false, "ok", true},
        {"its connect fails: the chain's own error",
         true,
         {hop({P::Http2}, "127.0.0.1", refused)},
         false,
         fmt::format("hop 0: connection to 127.0.0.1:{} failed: IO error: Connection refused (os "
                     "error 111)",
                     refused),
         false},
        {"its TLS fails: the chain's own error",
         true,
         {tls_hop},
         true,
         "hop 0: tls handshake failed: bad certificate",
         true},
        {"a later hop served without its connection: the hops before it do not run",
         false,
         {hop({P::Http}, "127.0.0.1", port), hop({P::Http2}, "b", 2)},
         false,
         "ok",
         false},
        {"a later hop asks for it: the hops before it run",
         true,
         {hop({P::Http}, "127.0.0.1", port), hop({P::Http2}, "b", 2)},
         false,
         "ok",
         true},
        {"a later hop asks, and the way there fails: that hop's error",
         true,
         {hop({P::Http}, "127.0.0.1", refused), hop({P::Http2}, "b", 2)},
         false,
         fmt::format("hop 0: connection to 127.0.0.1:{} failed: IO error: Connection refused (os "
                     "error 111)",
                     refused),
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      seen->clear();
      calls->clear();
      auto exec = ChainExecutor({std::make_shared<RecordingHandler>(P::Http, calls),
                                 std::make_shared<SharingHandler>(c.open, seen)});
      if (c.tls_fails) exec = std::move(exec).with_tls_wrapper(failing_tls);
      auto r = co_await exec.execute(c.hops, target, settings);
      EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.outcome);
      EXPECT_EQ(*seen, std::vector<std::string>{fmt::format("hop {} of {} to t:1, 7 streams",
                                                            c.hops.size() - 1, c.hops.size())});
      EXPECT_EQ(connection_waiting(acceptor), c.connected);
      // The HTTP hop before the sharing one ran exactly when it was reached.
      EXPECT_EQ(calls->size(), c.hops.size() == 2 && c.connected ? 1u : 0u);
    }
  }());
}

// ---------------------------------------------------------------------------
// Relay

struct RelayFixture {
  tcp::socket client_app;    // the proxy's client talks here
  tcp::socket upstream_app;  // the target talks here
  base::StreamPtr client;    // the proxy's side of the client connection
  base::StreamPtr upstream;  // the proxy's side of the upstream connection
};

// Which way the relay moves bytes: between two plain sockets (splice), from a
// plain client to a stream that is not a plain socket (like a TLS upstream),
// or between two such streams.
enum class RelayPath { Splice, Mixed, Copy };

std::string_view path_name(RelayPath path) {
  switch (path) {
    case RelayPath::Splice:
      return "SplicePath";
    case RelayPath::Mixed:
      return "MixedPath";
    case RelayPath::Copy:
      break;
  }
  return "CopyPath";
}

void PrintTo(RelayPath path, std::ostream* os) { *os << path_name(path); }

Task<RelayFixture> make_relay_fixture(RelayPath path) {
  auto [ca, cs] = co_await tcp_pair();
  auto [ua, us] = co_await tcp_pair();
  base::StreamPtr c = std::make_unique<base::TcpStream>(std::move(cs));
  base::StreamPtr u = std::make_unique<base::TcpStream>(std::move(ua));
  if (path != RelayPath::Splice) u = std::make_unique<testing::OpaqueStream>(std::move(u));
  if (path == RelayPath::Copy) c = std::make_unique<testing::OpaqueStream>(std::move(c));
  co_return RelayFixture{std::move(ca), std::move(us), std::move(c), std::move(u)};
}

// Runs the relay as its own task; the result is filled in when it ends.
base::TaskHandle spawn_relay(const base::Executor& ex, RelayFixture& f,
                             std::shared_ptr<RelayResult> out) {
  auto run = [](base::StreamPtr c, base::StreamPtr u,
                std::shared_ptr<RelayResult> out) -> Task<void> {
    *out = co_await relay(std::move(c), std::move(u));
  };
  return base::spawn(ex, run(std::move(f.client), std::move(f.upstream), std::move(out)));
}

Task<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

class RelayTest : public NetTest, public ::testing::WithParamInterface<RelayPath> {};

TEST_P(RelayTest, RequestHalfCloseResponseAndExactCounts) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);

    co_await asio::async_write(f.client_app,
                               asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")),
                               asio::use_awaitable);
    f.client_app.shutdown(tcp::socket::shutdown_send);
    // The target sees the request, then end of stream.
    EXPECT_EQ(co_await read_to_end(f.upstream_app), "GET / HTTP/1.0\r\n\r\n");
    std::string response(20000, 'r');
    co_await asio::async_write(f.upstream_app, asio::buffer(response), asio::use_awaitable);
    f.upstream_app.close();
    EXPECT_EQ(co_await read_to_end(f.client_app), response);
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::BothClosed);
    EXPECT_EQ(result->bytes_upstream, 18u);
    EXPECT_EQ(result->bytes_downstream, 20000u);
  }());
}

TEST_P(RelayTest, ZeroLengthSession) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    f.client_app.close();
    f.upstream_app.close();
    auto r = co_await relay(std::move(f.client), std::move(f.upstream));
    EXPECT_EQ(r.reason, TerminationReason::BothClosed);
    EXPECT_EQ(r.bytes_upstream, 0u);
    EXPECT_EQ(r.bytes_downstream, 0u);
  }());
}

TEST_P(RelayTest, UpstreamResetWithIdleClient) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);
    co_await asio::async_write(f.upstream_app, asio::buffer(std::string_view("partial")),
                               asio::use_awaitable);
    co_await base::sleep_for(20ms);
    testing::arm_reset(f.upstream_app);
    f.upstream_app.close();
    // The failed direction closes the client's side, so an idle client learns
    // of it; it then closes too.
    auto seen = co_await read_to_end(f.client_app);
    EXPECT_EQ(seen, "partial");
    f.client_app.close();
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::ServerClosed);
    EXPECT_EQ(result->bytes_downstream, 0u);
  }());
}

TEST_P(RelayTest, ClientResetEndsPromptlyWhenUpstreamClosesOnEof) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);
    co_await asio::async_write(f.client_app, asio::buffer(std::string_view("hello")),
                               asio::use_awaitable);
    co_await base::sleep_for(20ms);
    testing::arm_reset(f.client_app);
    f.client_app.close();
    // An idle upstream that closes when it reads end of stream.
    auto got = co_await read_to_end(f.upstream_app);
    EXPECT_EQ(got, "hello");
    f.upstream_app.close();
    auto joined = co_await base::with_timeout(10s, relay_task.join());
    CO_ASSERT(joined.has_value());
    EXPECT_EQ(result->reason, TerminationReason::ClientClosed);
    EXPECT_EQ(result->bytes_upstream, 0u);
  }());
}

TEST_P(RelayTest, BothSidesResetIsError) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);
    // Unread data makes close() send a reset on both sides.
    co_await asio::async_write(f.client_app, asio::buffer(std::string_view("x")),
                               asio::use_awaitable);
    co_await asio::async_write(f.upstream_app, asio::buffer(std::string_view("y")),
                               asio::use_awaitable);
    co_await base::sleep_for(20ms);
    testing::arm_reset(f.client_app);
    testing::arm_reset(f.upstream_app);
    f.client_app.close();
    f.upstream_app.close();
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::Error);
    EXPECT_EQ(result->bytes_upstream, 0u);
    EXPECT_EQ(result->bytes_downstream, 0u);
  }());
}

// Streams `total` pseudo-random bytes through the fixture's relay and checks
// they come out intact.
Task<void> bulk_transfer_through(RelayFixture f, std::uint64_t total) {
  auto result = std::make_shared<RelayResult>();
  auto ex = co_await asio::this_coro::executor;
  auto relay_task = spawn_relay(ex, f, result);
  auto writer = [](tcp::socket& s, std::uint64_t total) -> Task<void> {
    std::vector<std::uint8_t> chunk(256 * 1024);
    std::uint64_t state = 0x9e3779b97f4a7c15ull, sent = 0;
    while (sent < total) {
      std::size_t n = std::min<std::uint64_t>(chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        chunk[i] = static_cast<std::uint8_t>(state >> 56);
      }
      co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
      sent += n;
    }
    s.shutdown(tcp::socket::shutdown_send);
  };
  auto reader = [](tcp::socket& s, std::uint64_t total) -> Task<void> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t state = 0x9e3779b97f4a7c15ull, received = 0, mismatches = 0;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        mismatches += buf[i] != static_cast<std::uint8_t>(state >> 56);
      }
      received += n;
      if (ec) break;
    }
    EXPECT_EQ(received, total);
    EXPECT_EQ(mismatches, 0u);
    s.close();
  };
  auto w = base::spawn(ex, writer(f.client_app, total));
  co_await reader(f.upstream_app, total);
  co_await w.join();
  f.client_app.close();
  EXPECT_TRUE(co_await relay_task.join());
  EXPECT_EQ(result->reason, TerminationReason::BothClosed);
  EXPECT_EQ(result->bytes_upstream, total);
  EXPECT_EQ(result->bytes_downstream, 0u);
}

Task<void> bulk_transfer(RelayPath path, std::uint64_t total) {
  co_await bulk_transfer_through(co_await make_relay_fixture(path), total);
}

TEST_P(RelayTest, BulkTransferIsExact) {
  // The plain-socket path carries 1 GiB; the buffered paths a smaller amount
  // that still spans many 8 KiB chunks.
  const std::uint64_t total =
      GetParam() == RelayPath::Splice ? (1ull << 30) : (64ull << 20) + 12345;
  rt.block_on(bulk_transfer(GetParam(), total));
}

// Bytes that tell position and message apart: a lost, repeated or swapped
// chunk shows.
std::string message_bytes(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return out;
}

// Request/response exchanges of sizes around every boundary the relay
// switches at (a small read, a read that fills it, a few KiB, a stream),
// in both directions, each answered before the next is sent.
TEST_P(RelayTest, ExchangesOfEverySizeArriveWholeAndInOrder) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);
    const std::size_t sizes[] = {1,    255,  256,  257,   1000,  4096,   8191,
                                 8192, 8448, 8449, 20000, 65536, 300000, 2};
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::size_t seed = 0;
    for (std::size_t size : sizes) {
      const std::string request = message_bytes(size, ++seed);
      co_await asio::async_write(f.client_app, asio::buffer(request), asio::use_awaitable);
      std::string got(size, '\0');
      co_await asio::async_read(f.upstream_app, asio::buffer(got), asio::use_awaitable);
      EXPECT_TRUE(got == request) << "request of " << size << " bytes";
      const std::string response = message_bytes(size, ++seed);
      co_await asio::async_write(f.upstream_app, asio::buffer(response), asio::use_awaitable);
      co_await asio::async_read(f.client_app, asio::buffer(got), asio::use_awaitable);
      EXPECT_TRUE(got == response) << "response of " << size << " bytes";
      up += size;
      down += size;
    }
    f.client_app.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(f.upstream_app), "");
    f.upstream_app.close();
    EXPECT_EQ(co_await read_to_end(f.client_app), "");
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::BothClosed);
    EXPECT_EQ(result->bytes_upstream, up);
    EXPECT_EQ(result->bytes_downstream, down);
  }());
}

// A receiver that stops reading for a while: the relay's writes fall short
// and wait, and nothing is lost or reordered while messages of mixed sizes
// keep coming.
TEST_P(RelayTest, SlowReaderLosesNothing) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    auto result = std::make_shared<RelayResult>();
    auto ex = co_await asio::this_coro::executor;
    auto relay_task = spawn_relay(ex, f, result);
    std::string sent;
    for (std::size_t i = 0; i < 2000; ++i) sent += message_bytes(1 + (i * 977) % 9000, i);
    auto writer = [](tcp::socket& s, const std::string& all) -> Task<void> {
      // Many writes of uneven sizes, so the relay sees reads of every length.
      for (std::size_t at = 0, i = 0; at < all.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + (i * 5311) % 12000);
        co_await asio::async_write(s, asio::buffer(all.data() + at, n), asio::use_awaitable);
        at += n;
      }
      s.shutdown(tcp::socket::shutdown_send);
    };
    auto w = base::spawn(ex, writer(f.client_app, sent));
    co_await base::sleep_for(100ms);  // the relay's buffers and the socket's fill up
    const std::string received = co_await read_to_end(f.upstream_app);
    co_await w.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    f.upstream_app.close();
    EXPECT_EQ(co_await read_to_end(f.client_app), "");
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::BothClosed);
    EXPECT_EQ(result->bytes_upstream, sent.size());
    EXPECT_EQ(result->bytes_downstream, 0u);
  }());
}

Task<void> relay_and_drop(base::StreamPtr client, base::StreamPtr upstream) {
  co_await relay(std::move(client), std::move(upstream));
}

// Relays until `stop` is cancelled, which abandons the relay.
Task<void> relay_until(base::CancellationToken stop, base::StreamPtr client,
                       base::StreamPtr upstream) {
  const bool finished = co_await base::run_until_cancelled(
      stop, relay_and_drop(std::move(client), std::move(upstream)));
  EXPECT_FALSE(finished);
}

TEST_P(RelayTest, AbandonedRelayClosesBothStreams) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(GetParam());
    base::CancellationToken stop;
    auto caller = base::spawn(co_await asio::this_coro::executor,
                              relay_until(stop, std::move(f.client), std::move(f.upstream)));
    co_await asio::async_write(f.client_app, asio::buffer(std::string_view("early")),
                               asio::use_awaitable);
    std::array<char, 5> early{};
    co_await asio::async_read(f.upstream_app, asio::buffer(early), asio::use_awaitable);
    EXPECT_EQ(std::string_view(early.data(), early.size()), "early");
    // The caller gives up on a relay whose peers both stay idle: both learn
    // at once that the tunnel is gone.
    stop.cancel();
    co_await caller.join();
    auto upstream_saw = co_await base::with_timeout(10s, read_to_end(f.upstream_app));
    auto client_saw = co_await base::with_timeout(10s, read_to_end(f.client_app));
    CO_ASSERT(upstream_saw.has_value() && client_saw.has_value());
    EXPECT_EQ(*upstream_saw, "");
    EXPECT_EQ(*client_saw, "");
  }());
}

// Hears a started relay's end: how often, how, and the result.
struct EndSeen : RelayEnd {
  struct Seen {
    std::atomic<int> calls{0};
    bool stopped = false;
    RelayResult result;
  };
  explicit EndSeen(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  void relayed(const RelayResult& result, bool stopped) override {
    seen->result = result;
    seen->stopped = stopped;
    seen->calls.fetch_add(1);
  }
  std::shared_ptr<Seen> seen;
};

// A relay nobody waits for: it ends on its own with the counts relay()
// reports, or is stopped from another thread with both peers told at once;
// either way its end hears of it exactly once, after both streams closed,
// and a stop after the end does nothing.
TEST_F(NetTest, StartedRelayEndsOnItsOwnOrWhenStopped) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "on its own");
    auto seen = std::make_shared<EndSeen::Seen>();
    std::weak_ptr<DetachedRelay> running;
    rt.block_on([&]() -> Task<void> {
      auto f = co_await make_relay_fixture(RelayPath::Splice);
      CO_ASSERT(relays_on_handlers(*f.client, *f.upstream));
      running = start_relay(std::move(f.client), std::move(f.upstream),
                            base::serial_executor(co_await asio::this_coro::executor),
                            std::make_unique<EndSeen>(seen));
      co_await asio::async_write(f.client_app, asio::buffer(std::string_view("ping")),
                                 asio::use_awaitable);
      std::array<char, 4> got{};
      co_await asio::async_read(f.upstream_app, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(std::string_view(got.data(), got.size()), "ping");
      if (stop) {
        std::thread([&] { running.lock()->stop(); }).join();
      } else {
        f.client_app.shutdown(tcp::socket::shutdown_send);
        co_await asio::async_write(f.upstream_app, asio::buffer(std::string_view("pong!")),
                                   asio::use_awaitable);
        f.upstream_app.shutdown(tcp::socket::shutdown_send);
      }
      auto upstream_saw = co_await base::with_timeout(10s, read_to_end(f.upstream_app));
      auto client_saw = co_await base::with_timeout(10s, read_to_end(f.client_app));
      CO_ASSERT(upstream_saw.has_value() && client_saw.has_value());
      EXPECT_EQ(*upstream_saw, "");
      EXPECT_EQ(*client_saw, stop ? "" : "pong!");
      // The handler that called the end lets go of the relay just after.
      for (int i = 0; i < 1000 && (seen->calls.load() == 0 || !running.expired()); ++i) {
        co_await base::sleep_for(5ms);
      }
    }());
    EXPECT_EQ(seen->calls.load(), 1);
    EXPECT_EQ(seen->stopped, stop);
    if (!stop) {
      EXPECT_EQ(seen->result.reason, TerminationReason::BothClosed);
      EXPECT_EQ(seen->result.bytes_upstream, 4u);
      EXPECT_EQ(seen->result.bytes_downstream, 5u);
    }
    EXPECT_TRUE(running.expired());
  }
  // Only two plain sockets are relayed this way.
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(RelayPath::Mixed);
    EXPECT_FALSE(relays_on_handlers(*f.client, *f.upstream));
  }());
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest,
                         ::testing::Values(RelayPath::Splice, RelayPath::Mixed, RelayPath::Copy),
                         [](const auto& info) { return std::string(path_name(info.param)); });

// Takes every free descriptor but `spare` of the process (its soft limit
// lowered for the purpose) and gives them all back when destroyed.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
  bool exhausted() const { return !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// With no descriptor left for a splice pipe, a streaming direction copies
// through its buffer and delivers everything; once descriptors are free
// again, later tunnels on the same thread splice and are whole too.
TEST(RelayWithoutPipes, TransfersArriveWholeWhenNoPipeCanBeMade) {
  base::Runtime one_thread{1, "relay-nofd"};
  one_thread.block_on([]() -> Task<void> {
    constexpr std::uint64_t kTotal = 2 << 20;
    // One tunnel first, so that everything this path needs once (the
    // sanitizers' type checks open a pipe on their first look at a type) is
    // in place before the descriptors run out.
    co_await bulk_transfer(RelayPath::Splice, kTotal);
    {
      auto f = co_await make_relay_fixture(RelayPath::Splice);
      DescriptorExhaustion exhaustion(1);
      CO_ASSERT(exhaustion.exhausted());
      int fds[2];
      CO_ASSERT(::pipe2(fds, O_CLOEXEC) != 0);
      co_await bulk_transfer_through(std::move(f), kTotal);
    }
    for (int i = 0; i < 20; ++i) co_await bulk_transfer(RelayPath::Splice, kTotal);
  }());
}

// A client stream that replays read-ahead bytes is not a plain socket until
// they are delivered; the relay sends them first and then goes on reading the
// socket itself.
TEST_F(NetTest, RelayDeliversReplayedPrefixBeforeSocketBytes) {
  rt.block_on([]() -> Task<void> {
    auto f = co_await make_relay_fixture(RelayPath::Splice);
    f.client = std::make_unique<base::PrefixedStream>(std::vector<std::uint8_t>{'p', 'r', 'e'},
                                                      std::move(f.client));
    auto result = std::make_shared<RelayResult>();
    auto relay_task = spawn_relay(co_await asio::this_coro::executor, f, result);
    co_await asio::async_write(f.client_app, asio::buffer(std::string_view("-later")),
                               asio::use_awaitable);
    f.client_app.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(f.upstream_app), "pre-later");
    co_await asio::async_write(f.upstream_app, asio::buffer(std::string_view("reply")),
                               asio::use_awaitable);
    f.upstream_app.close();
    EXPECT_EQ(co_await read_to_end(f.client_app), "reply");
    EXPECT_TRUE(co_await relay_task.join());
    EXPECT_EQ(result->reason, TerminationReason::BothClosed);
    EXPECT_EQ(result->bytes_upstream, 9u);
    EXPECT_EQ(result->bytes_downstream, 5u);
  }());
}

// ---------------------------------------------------------------------------
// Listener permits

// A listener on 127.0.0.1 with `limit` connection slots.
std::expected<TcpListener, base::IoError> loopback_listener(const base::Executor& ex,
                                                            std::size_t limit,
                                                            const base::CancellationToken& token) {
  return TcpListener::bind(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                           {ProtocolId::Socks5}, 10s, limit, token);
}

TEST_F(NetTest, ListenerHoldsThirdConnectionUntilASlotFrees) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    base::CancellationToken token;
    auto listener = loopback_listener(ex, 2, token);
    CO_ASSERT(listener.has_value());
    auto addr = *listener->local_addr();
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(addr, asio::use_awaitable);
    }
    auto first = co_await listener->accept();
    auto second = co_await listener->accept();
    CO_ASSERT(first && second);
    EXPECT_EQ(first->peer, clients[0].local_endpoint());
    EXPECT_EQ(listener->available_permits(), 0u);
    // The third is in the backlog but is not accepted while both slots are held.
    auto blocked = co_await base::with_timeout(50ms, listener->accept());
    EXPECT_FALSE(blocked.has_value());
    EXPECT_EQ(listener->available_permits(), 0u);
    first->stream.reset();
    auto third = co_await base::with_timeout(5s, listener->accept());
    CO_ASSERT(third.has_value() && third->has_value());
    second->stream.reset();
    (*third)->stream.reset();
    EXPECT_EQ(listener->available_permits(), 2u);
  }());
}

// Cancels `token` shortly after the accept began waiting; returns how the
// accept ended.
Task<std::string> accept_until_cancelled(TcpListener& listener, base::CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  timer.async_wait([token](auto) { token.cancel(); });
  auto r = co_await base::with_timeout(5s, listener.accept());
  if (!r) co_return "still waiting";
  if (r->has_value()) co_return "accepted";
  if (r->error().kind() != base::IoError::Kind::Other) co_return "not an Other error";
  co_return r->error().to_string();
}

TEST_F(NetTest, ListenerAcceptEndsOnCancelWithoutLosingAPermit) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Every slot taken: the wait for a free one ends.
    base::CancellationToken full_token;
    auto full = loopback_listener(ex, 1, full_token);
    CO_ASSERT(full.has_value());
    tcp::socket c(ex);
    co_await c.async_connect(*full->local_addr(), asio::use_awaitable);
    auto held = co_await full->accept();
    CO_ASSERT(held.has_value());
    EXPECT_EQ(co_await accept_until_cancelled(*full, full_token), "listener cancelled");
    held->stream.reset();
    auto again = co_await full->accept();
    EXPECT_EQ(again.error().to_string(), "listener cancelled");
    EXPECT_EQ(full->available_permits(), 1u);

    // A slot free but no client: the wait for a connection ends and the
    // permit it took goes back.
    base::CancellationToken idle_token;
    auto idle = loopback_listener(ex, 3, idle_token);
    CO_ASSERT(idle.has_value());
    EXPECT_EQ(co_await accept_until_cancelled(*idle, idle_token), "listener cancelled");
    EXPECT_EQ(idle->available_permits(), 3u);
  }());
}

// Small request/response exchanges must not wait for delayed ACKs: Nagle's
// algorithm is off on every socket the proxy accepts or connects.
TEST_F(NetTest, AcceptedAndConnectedSocketsHaveNoDelay) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    base::CancellationToken token;
    auto listener = loopback_listener(ex, 4, token);
    CO_ASSERT(listener.has_value());
    const auto addr = *listener->local_addr();
    auto connected =
        co_await DirectConnector().connect(TargetAddr::from_ip(addr.address(), addr.port()));
    CO_ASSERT(connected.has_value());
    auto accepted = co_await listener->accept();
    CO_ASSERT(accepted.has_value());
    for (base::AsyncStream* stream : {connected->get(), accepted->stream.get()}) {
      base::TcpStream* plain = stream->as_plain_tcp();
      CO_ASSERT(plain != nullptr);
      tcp::no_delay option;
      plain->socket().get_option(option);
      EXPECT_TRUE(option.value());
      // Made non-blocking and close-on-exec by the call that created them,
      // and Asio knows it (it would otherwise set the mode once more); its
      // synchronous operations still block.
      const int fd = plain->socket().native_handle();
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_TRUE(plain->socket().native_non_blocking());
      EXPECT_FALSE(plain->socket().non_blocking());
    }
    // Both ends still carry bytes both ways.
    const std::array<std::uint8_t, 3> ping{1, 2, 3};
    CO_ASSERT(co_await base::write_all(**connected, ping));
    std::array<std::uint8_t, 3> got{};
    CO_ASSERT(co_await base::read_exact(*accepted->stream, got));
    EXPECT_EQ(got, ping);
    CO_ASSERT(co_await base::write_all(*accepted->stream, ping));
    got = {};
    CO_ASSERT(co_await base::read_exact(**connected, got));
    EXPECT_EQ(got, ping);
    // The peer is the connecting socket, the local address the listener's.
    EXPECT_EQ(accepted->peer, (*connected)->as_plain_tcp()->socket().local_endpoint());
    EXPECT_EQ(accepted->local, addr);
  }());
}

// A write the socket has room for goes out at once (write_now); one larger
// than the socket takes is finished by waiting writes, in order; a reset
// peer is the error of the send.
TEST_F(NetTest, WriteAllTakesWhatTheSocketTakesAtOnceAndWaitsForTheRest) {
  rt.block_on([]() -> Task<void> {
    auto [client, server] = co_await tcp_pair();
    base::TcpStream writer(std::move(server));
    base::TcpStream reader(std::move(client));
    const std::array<std::uint8_t, 3> small{7, 8, 9};
    auto now = writer.write_now(small);
    CO_ASSERT(now.has_value());
    EXPECT_EQ(*now, 3u);
    std::array<std::uint8_t, 3> got{};
    CO_ASSERT(co_await base::read_exact(reader, got));
    EXPECT_EQ(got, small);

    // Far more than both socket buffers hold: the rest waits for the reader.
    std::vector<std::uint8_t> big(16 << 20);
    std::iota(big.begin(), big.end(), std::uint8_t{0});
    auto drained = std::make_shared<std::vector<std::uint8_t>>(big.size());
    auto drain = [](base::TcpStream& from,
                    std::shared_ptr<std::vector<std::uint8_t>> into) -> Task<void> {
      (void)co_await base::read_exact(from, *into);
    };
    auto reading = base::spawn(co_await asio::this_coro::executor, drain(reader, drained));
    CO_ASSERT(co_await base::write_all(writer, big));
    co_await reading.join();
    EXPECT_TRUE(*drained == big);

    // A peer that reset the connection: the send's own error.
    reader.socket().set_option(asio::socket_base::linger(true, 0));
    reader.socket().close();
    co_await base::sleep_for(20ms);
    auto reset = writer.write_now(small);
    CO_ASSERT(!reset.has_value());
    EXPECT_EQ(reset.error().raw_os_error(), ECONNRESET);
  }());
}

// The local address of an accepted connection is the one the client
// reached, also on a listener bound to the wildcard address.
TEST_F(NetTest, AcceptedConnectionKnowsTheAddressTheClientReached) {
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
      base::CancellationToken token;
      auto listener = TcpListener::bind(ex, tcp::endpoint(asio::ip::make_address(bind), 0),
                                        {ProtocolId::Socks5}, 10s, 4, token);
      CO_ASSERT(listener.has_value());
      const tcp::endpoint reached(asio::ip::make_address("127.0.0.1"),
                                  listener->local_addr()->port());
      tcp::socket client(ex);
      co_await client.async_connect(reached, asio::use_awaitable);
      auto accepted = co_await listener->accept();
      CO_ASSERT(accepted.has_value());
      EXPECT_EQ(accepted->local, reached) << "bound to " << bind;
      EXPECT_EQ(accepted->peer, client.local_endpoint()) << "bound to " << bind;
    }
  }());
}

TEST_F(NetTest, PermitStreamWritesOneBufferPerVectoredCall) {
  rt.block_on([]() -> Task<void> {
    auto [a, b] = co_await tcp_pair();
    auto sem = base::AsyncSemaphore::create(1);
    auto permit = sem->try_acquire();
    PermitStream s(std::make_unique<base::TcpStream>(std::move(a)), std::move(*permit));
    std::array<std::span<const std::uint8_t>, 3> bufs{base::as_bytes(""), base::as_bytes("abc"),
                                                      base::as_bytes("def")};
    EXPECT_FALSE(s.is_write_vectored());
    EXPECT_EQ(*co_await s.write_vectored(bufs), 3u);
    EXPECT_EQ(sem->available_permits(), 0u);
  }());
}

}  // namespace
}  // namespace wayvane::core
