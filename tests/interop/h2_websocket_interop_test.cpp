// The WebSocket and HTTP/2 CONNECT hops against real peers: nghttpx as an
// HTTP/2 proxy (h2c and h2 over TLS) in front of squid, a python3-websockets
// bridge in front of a local HTTP origin, a python3-h2 proxy that answers
// 407 (after a 103 Early Hints head, too), and a python3-h2 tunnelling proxy
// (h2_tunnel_proxy.py). The pool's behaviour towards a proxy (tunnels per
// connection, flow control, stream limits, refusals, keepalive) is proven
// against nghttpx and the python3-h2 proxy alike, counting the connections
// each proxy sees through a relay in front of it. A peer that does not start
// fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#include "support/peers.h"
#include "support/test_pki.h"
#include "wayvane/base/events.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/relay.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/protocol/http/h2_connect.h"
#include "wayvane/server/hop_handlers.h"
#include "wayvane/transport/tls/client.h"
#include "wayvane/uri/uri.h"

namespace wayvane {
namespace {

using base::Task;
using namespace std::chrono_literals;
namespace h2 = protocol::http;

constexpr std::size_t kTenMib = 10 * 1024 * 1024;

char body_byte(std::size_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xFF); }

std::string expected_body(std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = body_byte(i);
  return body;
}

// An HTTP origin on a runtime of its own: "GET /<n>" is answered with n
// pattern bytes, then the connection is closed.
Task<void> serve_bulk(base::StreamPtr stream) {
  std::string head;
  std::uint8_t c = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto got = co_await stream->read_some(std::span(&c, 1));
    if (!got || *got == 0) co_return;
    head.push_back(static_cast<char>(c));
  }
  const std::size_t n = std::stoul(head.substr(head.find('/') + 1));
  const std::string response_head =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", n);
  if (!co_await base::write_all(*stream, base::as_bytes(response_head))) co_return;
  std::vector<std::uint8_t> chunk;
  for (std::size_t at = 0; at < n; at += chunk.size()) {
    chunk.resize(std::min<std::size_t>(65536, n - at));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = body_byte(at + i);
    if (!co_await base::write_all(*stream, chunk)) co_return;
  }
  (void)co_await stream->shutdown();
}

Task<void> accept_bulk(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(),
                   serve_bulk(std::make_unique<base::TcpStream>(std::move(socket))),
                   asio::detached);
  }
}

class BulkOrigin {
 public:
  BulkOrigin()
      : runtime_(std::make_unique<base::Runtime>(1, "origin")),
        acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
            runtime_->context(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))) {
    boost::asio::co_spawn(runtime_->context(), accept_bulk(acceptor_), boost::asio::detached);
  }
  ~BulkOrigin() {
    boost::asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
    acceptor_.reset();
    runtime_.reset();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Counts {
  std::uint64_t opened, closed, streams_opened, streams_closed, auth_failures;
  static Counts now() {
    const auto& m = h2::h2_protocol_metrics();
    return {m.connections_opened.load(), m.connections_closed.load(), m.streams_opened.load(),
            m.streams_closed.load(), m.auth_failures.load()};
  }
};

std::string peer_path(const char* name) { return std::string(WAYVANE_INTEROP_DIR) + "/" + name; }

// squid (CONNECT to loopback only) and nghttpx --http2-proxy in front of it,
// h2c on one port and TLS with the test CA's certificate on another.
class Peers {
 public:
  Peers() {
    squid_port_ = testing::free_port();
    write_file(dir_.path("squid.conf"),
               fmt::format("http_port 127.0.0.1:{}\n"
                           "acl to_loopback dst 127.0.0.0/8\n"
                           "http_access allow localhost to_loopback\n"
                           "http_access deny all\n"
                           "cache deny all\ncache_mem 8 MB\n"
                           "access_log none\ncache_store_log none\n"
                           "cache_log {}\npid_filename {}\ncoredump_dir {}\n"
                           "max_filedescriptors 4096\nworkers 1\n"
                           "shutdown_lifetime 1 seconds\nvia off\n"
                           "icp_port 0\nhtcp_port 0\npinger_enable off\n"
                           "dns_nameservers 127.0.0.1\n",
                           squid_port_, dir_.path("cache.log"), dir_.path("squid.pid"),
                           dir_.dir.string()));
    std::filesystem::permissions(dir_.dir, std::filesystem::perms::all);
    squid_ = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", dir_.path("squid.conf")}, true);
  }

  // Starts the HTTP/2 proxy in front of squid; false when it does not listen.
  bool start_h2c(std::vector<std::string> extra = {}) {
    h2c_port_ = testing::free_port();
    h2c_ = nghttpx(fmt::format("127.0.0.1,{};no-tls", h2c_port_), std::move(extra));
    return squid_ready() && testing::wait_listening(h2c_port_);
  }
  bool start_h2_tls() {
    if (!pki_.ok) return false;
    tls_port_ = testing::free_port();
    tls_ = nghttpx(fmt::format("127.0.0.1,{}", tls_port_),
                   {pki_.path("server.key"), pki_.path("server.crt")});
    return squid_ready() && testing::wait_listening(tls_port_);
  }
  bool squid_ready() { return testing::wait_listening(squid_port_); }

  std::uint16_t squid_port() const { return squid_port_; }
  std::uint16_t h2c_port() const { return h2c_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  const testing::TestPki& pki() const { return pki_; }

 private:
  std::unique_ptr<testing::Daemon> nghttpx(std::string frontend, std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/sbin/nghttpx", "--conf=/dev/null", "--http2-proxy",
                                  "--frontend=" + frontend,
                                  fmt::format("--backend=127.0.0.1,{}", squid_port_), "--workers=1",
                                  // Every tunnel is a backend connection to squid.
                                  "--backend-connections-per-host=1000", "--no-ocsp",
                                  "--errorlog-file=" + dir_.path("nghttpx.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testing::Daemon>(std::move(argv), true);
  }

  testing::TempDir dir_{"wayvane-h2"};
  testing::TestPki pki_ = testing::TestPki::create();
  std::uint16_t squid_port_ = 0, h2c_port_ = 0, tls_port_ = 0;
  std::unique_ptr<testing::Daemon> squid_, h2c_, tls_;
};

Task<std::expected<base::StreamPtr, std::string>> wrap_tls(
    std::shared_ptr<const transport::tls::ClientConfig> config, base::StreamPtr stream,
    std::string sni) {
  auto tls =
      co_await transport::tls::tls_connect(std::move(stream), std::move(config), std::move(sni));
  if (!tls) co_return std::unexpected(tls.error().to_string());
  co_return std::move(*tls);
}

// The hop handlers in the service's registration order, with TLS hops
// trusting the test CA and offering h2.
core::ChainExecutor make_executor(const testing::TestPki* pki = nullptr) {
  std::vector<core::HopHandlerPtr> handlers{
      std::make_shared<server::HttpHopHandler>(),   std::make_shared<server::Socks5HopHandler>(),
      std::make_shared<server::Socks4HopHandler>(), std::make_shared<server::WebSocketHopHandler>(),
      std::make_shared<server::RawHopHandler>(),    std::make_shared<server::H2HopHandler>(),
  };
  core::ChainExecutor executor(std::move(handlers));
  if (pki == nullptr) return executor;
  transport::tls::TlsClientConfigBuilder builder;
#ifdef WAYVANE_TLS_TEST_ROOTS
  builder = std::move(builder).with_test_root_pem(pki->read("ca.crt")).value();
#else
  // Release builds cannot trust a test CA: the TLS layer runs unverified.
  builder.insecure = true;
#endif
  auto built = std::move(builder).with_alpn({"h2", "http/1.1"}).build();
  std::shared_ptr<const transport::tls::ClientConfig> config = built.value();
  return std::move(executor).with_tls_wrapper(
      [config](base::StreamPtr stream, std::string sni, std::optional<std::vector<std::string>>) {
        return wrap_tls(config, std::move(stream), std::move(sni));
      });
}

core::TargetAddr loopback(std::uint16_t port) {
  return core::TargetAddr::from_ip(*core::parse_ip_address("127.0.0.1"), port);
}

Task<std::expected<base::StreamPtr, std::string>> open_chain_unbounded(
    const core::ChainExecutor& executor, std::string uri, core::TargetAddr target,
    core::ChainSettings settings) {
  auto chain = uri::parse_proxy_chain(uri);
  if (!chain) co_return std::unexpected("bad chain " + uri);
  auto opened = co_await executor.execute(chain->hops, target, settings);
  if (!opened) co_return std::unexpected(opened.error().to_string());
  co_return std::move(*opened);
}

// Opens the chain, giving up after 30 s (a peer that stops answering fails
// the case instead of hanging the suite).
Task<std::expected<base::StreamPtr, std::string>> open_chain(const core::ChainExecutor& executor,
                                                             std::string uri,
                                                             core::TargetAddr target,
                                                             core::ChainSettings settings = {}) {
  auto opened = co_await base::with_timeout(
      30s, open_chain_unbounded(executor, std::move(uri), std::move(target), std::move(settings)));
  if (!opened) co_return std::unexpected("timeout");
  co_return std::move(*opened);
}

Task<std::expected<base::StreamPtr, std::string>> open_chain(const core::ChainExecutor& executor,
                                                             std::string uri,
                                                             std::uint16_t target_port) {
  return open_chain(executor, std::move(uri), loopback(target_port));
}

Task<bool> send_get(base::AsyncStream& stream, std::size_t n) {
  const std::string request = fmt::format("GET /{} HTTP/1.1\r\nHost: origin\r\n\r\n", n);
  auto written = co_await base::write_all(stream, base::as_bytes(request));
  co_return written.has_value();
}

// Reads the answer to a GET to its end; the body, or the failure's text
// prefixed with "error: ". `received` holds what was read of it before.
Task<std::string> read_body(base::AsyncStream& stream, std::string received = {}) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto got = co_await stream.read_some(buf);
    if (!got) co_return "error: " + got.error().to_string();
    if (*got == 0) break;
    received.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) co_return "error: no response head";
  co_return received.substr(head_end + 4);
}

// Sends "GET /<n>" (then half-closes when asked) and reads to the end; the
// body, or the failure's text prefixed with "error: ".
Task<std::string> fetch(base::AsyncStream& stream, std::size_t n, bool half_close = false) {
  if (!co_await send_get(stream, n)) co_return "error: write";
  if (half_close) {
    if (auto shut = co_await stream.shutdown(); !shut) {
      co_return "error: " + shut.error().to_string();
    }
  }
  co_return co_await read_body(stream);
}

Task<std::string> bounded(Task<std::string> op) {
  auto result = co_await base::with_timeout(60s, std::move(op));
  co_return result ? std::move(*result) : std::string("error: timeout");
}

// Opens the chain and fetches n bytes over it on `runtime`.
std::string fetch_through(base::Runtime& runtime, const core::ChainExecutor& executor,
                          const std::string& uri, std::uint16_t origin, std::size_t n,
                          bool half_close = false) {
  auto op = [](const core::ChainExecutor& ex, std::string u, std::uint16_t port, std::size_t n,
               bool half) -> Task<std::string> {
    auto stream = co_await open_chain(ex, std::move(u), port);
    if (!stream) co_return "error: " + stream.error();
    co_return co_await fetch(**stream, n, half);
  };
  return runtime.block_on(bounded(op(executor, uri, origin, n, half_close)));
}

// ---- HTTP/2 ---------------------------------------------------------------------

// Tunnels through nghttpx (h2c) and squid to the bulk origin.
class H2cTunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.start_h2c()) << "nghttpx or squid did not start";
    uri_ = fmt::format("h2://127.0.0.1:{}", peers_.h2c_port());
    before_ = Counts::now();
  }

  Peers peers_;
  BulkOrigin origin_;
  base::Runtime runtime_{2, "h2-test"};
  const core::ChainExecutor executor_ = make_executor();
  std::string uri_;
  Counts before_{};
};

TEST_F(H2cTunnels, TenMibThenASecondTunnelReusesTheConnection) {
  // Far beyond the 64 KiB initial window: reads return the window.
  const std::string body = fetch_through(runtime_, executor_, uri_, origin_.port(), kTenMib);
  ASSERT_EQ(body.size(), kTenMib) << body.substr(0, 200);
  EXPECT_TRUE(body == expected_body(kTenMib));
  EXPECT_EQ(Counts::now().opened - before_.opened, 1u);

  EXPECT_EQ(fetch_through(runtime_, executor_, uri_, origin_.port(), 1000), expected_body(1000));
  const Counts after = Counts::now();
  EXPECT_EQ(after.opened - before_.opened, 1u);
  EXPECT_EQ(after.streams_opened - before_.streams_opened, 2u);
  EXPECT_EQ(after.streams_closed - before_.streams_closed, 2u);
}

TEST(H2Interop, TenMibThroughH2OverTlsWithTheTestCa) {
  Peers peers;
  BulkOrigin origin;
  ASSERT_TRUE(peers.start_h2_tls()) << "nghttpx or squid did not start";
  base::Runtime runtime(2, "h2-test");
  const auto executor = make_executor(&peers.pki());
  const std::string uri = fmt::format("h2+tls://127.0.0.1:{}", peers.tls_port());
  const Counts before = Counts::now();
  const std::string body = fetch_through(runtime, executor, uri, origin.port(), kTenMib);
  ASSERT_EQ(body.size(), kTenMib) << body.substr(0, 200);
  EXPECT_TRUE(body == expected_body(kTenMib));
  EXPECT_EQ(fetch_through(runtime, executor, uri, origin.port(), 10), expected_body(10));
  EXPECT_EQ(Counts::now().opened - before.opened, 1u);
}

TEST_F(H2cTunnels, TheHundredAndFirstConcurrentTunnelOpensASecondConnection) {
  std::vector<base::StreamPtr> tunnels;
  for (int i = 0; i < 101; ++i) {
    auto opened = runtime_.block_on(open_chain(executor_, uri_, origin_.port()));
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    tunnels.push_back(std::move(*opened));
    EXPECT_EQ(Counts::now().opened - before_.opened, i < 100 ? 1u : 2u) << i;
  }
  // The first and the last tunnel (one on each connection) carry data.
  EXPECT_EQ(runtime_.block_on(bounded(fetch(*tunnels.front(), 100))), expected_body(100));
  EXPECT_EQ(runtime_.block_on(bounded(fetch(*tunnels.back(), 100))), expected_body(100));
  tunnels.clear();
  EXPECT_EQ(Counts::now().streams_closed - before_.streams_closed, 101u);
}

TEST(H2Interop, A407CountsAnAuthFailureAndEndsOnlyItsStream) {
  const std::uint16_t port = testing::free_port();
  // Base64 of "user:secret".
  testing::Daemon server({"/usr/bin/python3", peer_path("h2_reject_server.py"),
                          std::to_string(port), "Basic dXNlcjpzZWNyZXQ="});
  ASSERT_TRUE(testing::wait_listening(port)) << "the python3-h2 server did not start";
  base::Runtime runtime(1, "h2-test");
  const auto executor = make_executor();
  const std::string uri = fmt::format("h2://user:secret@127.0.0.1:{}", port);
  const Counts before = Counts::now();

  auto failed = runtime.block_on(open_chain(executor, uri, 443));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "hop 0: Http2 handshake failed: H2 protocol error: CONNECT rejected with status 407 "
            "Proxy Authentication Required");
  EXPECT_EQ(Counts::now().auth_failures - before.auth_failures, 1u);

  auto key = h2::H2PoolKey::with_hop_index("127.0.0.1", port, false, std::nullopt,
                                           uri::CredentialSpec{"user", "secret"}, 0);
  key.context_id = runtime.block_on(h2::h2_current_context_id());
  const auto stats = h2::H2PoolRegistry::process().stats(key);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->entries, 1u);
  EXPECT_EQ(stats->retired, 0u);
  EXPECT_EQ(stats->active_streams, 0u);

  // A new connection would carry the same credentials: the next attempt
  // goes on the same one.
  EXPECT_FALSE(runtime.block_on(open_chain(executor, uri, 443)));
  const Counts after = Counts::now();
  EXPECT_EQ(after.opened - before.opened, 1u);
  EXPECT_EQ(after.auth_failures - before.auth_failures, 2u);
  EXPECT_EQ(after.streams_opened, before.streams_opened);
}

TEST(H2Interop, TheFinalAnswerAfterAnInterimHeadDecides) {
  const std::uint16_t port = testing::free_port();
  testing::Daemon server({"/usr/bin/python3", peer_path("h2_reject_server.py"),
                          std::to_string(port), "Basic dXNlcjpzZWNyZXQ=", "hints"});
  ASSERT_TRUE(testing::wait_listening(port)) << "the python3-h2 server did not start";
  base::Runtime runtime(1, "h2-test");
  const auto executor = make_executor();
  auto failed = runtime.block_on(
      open_chain(executor, fmt::format("h2://user:secret@127.0.0.1:{}", port), 443));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "hop 0: Http2 handshake failed: H2 protocol error: CONNECT rejected with status 407 "
            "Proxy Authentication Required");
}

h2::H2PoolKey pool_key(base::Runtime& runtime, std::uint16_t proxy,
                       const core::H2Settings& settings = {}) {
  auto key =
      h2::H2PoolKey::with_hop_index("127.0.0.1", proxy, false, std::nullopt, std::nullopt, 0);
  key.settings = settings;
  key.context_id = runtime.block_on(h2::h2_current_context_id());
  return key;
}

Task<std::expected<base::StreamPtr, h2::H2ConnectError>> open_in(h2::H2PoolRegistry& registry,
                                                                 std::uint16_t proxy,
                                                                 std::uint16_t origin,
                                                                 core::H2Settings settings = {}) {
  auto stream = co_await testing::connect_to(loopback(proxy));
  if (!stream) co_return std::unexpected(h2::H2ConnectError::io(stream.error()));
  core::HopConnection connection(std::move(*stream));
  auto key =
      h2::H2PoolKey::with_hop_index("127.0.0.1", proxy, false, std::nullopt, std::nullopt, 0);
  key.settings = settings;
  co_return co_await h2::h2_connect_client_pooled(registry, connection, loopback(origin),
                                                  std::nullopt, std::move(key));
}

TEST(H2Interop, AnAttemptCutShortByTheConnectTimeoutGivesItsSlotBack) {
  const std::uint16_t port = testing::free_port();
  testing::Daemon server(
      {"/usr/bin/python3", peer_path("h2_reject_server.py"), std::to_string(port), "silent"});
  ASSERT_TRUE(testing::wait_listening(port)) << "the python3-h2 server did not start";
  base::Runtime runtime(1, "h2-test");
  h2::H2PoolRegistry registry;
  const auto key = pool_key(runtime, port);

  // Twice: the second attempt finds the first one's connection with its slot
  // free again and waits on it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto outcome = runtime.block_on(base::with_timeout(300ms, open_in(registry, port, 443)));
    EXPECT_FALSE(outcome) << attempt;
    const auto stats = registry.stats(key);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->entries, 1u);
    EXPECT_EQ(stats->active_streams, 0u);
  }
}

TEST(H2Interop, IdleConnectionsAreReapedOnceNoTunnelHoldsThem) {
  Peers peers;
  BulkOrigin origin;
  ASSERT_TRUE(peers.start_h2c()) << "nghttpx or squid did not start";
  base::Runtime runtime(1, "h2-test");
  h2::H2PoolRegistry registry;
  const Counts before = Counts::now();
  core::H2Settings settings;
  settings.idle_timeout = 300ms;
  const auto key = pool_key(runtime, peers.h2c_port(), settings);

  auto tunnel = runtime.block_on(open_in(registry, peers.h2c_port(), origin.port(), settings));
  ASSERT_TRUE(tunnel) << tunnel.error().to_string();
  EXPECT_EQ(runtime.block_on(bounded(fetch(**tunnel, 5000))), expected_body(5000));
  // A tunnel still open keeps its connection past the idle time.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(registry.stats(key));
  EXPECT_EQ(registry.stats(key)->entries, 1u);
  EXPECT_EQ(Counts::now().closed, before.closed);
  // ... and takes new tunnels: it is in use, not idle.
  {
    auto second = runtime.block_on(open_in(registry, peers.h2c_port(), origin.port(), settings));
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(runtime.block_on(bounded(fetch(**second, 5000))), expected_body(5000));
    EXPECT_EQ(Counts::now().opened - before.opened, 1u);
  }

  tunnel->reset();
  for (int i = 0; i < 100 && registry.stats(key)->reaper_running; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto stats = registry.stats(key);
  EXPECT_EQ(stats->entries, 0u);
  EXPECT_FALSE(stats->reaper_running);
  EXPECT_EQ(Counts::now().closed - before.closed, 1u);

  // The next tunnel makes a new connection (and a new reaper).
  auto again = runtime.block_on(open_in(registry, peers.h2c_port(), origin.port(), settings));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(Counts::now().opened - before.opened, 2u);
  EXPECT_TRUE(registry.stats(key)->reaper_running);
}

// ---- the pool against nghttpx and a python3-h2 proxy ------------------------------

// A TCP relay in front of a proxy, on a runtime of its own: counts the
// connections the proxy is sent, and those that have ended.
class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t target)
      : runtime_(std::make_unique<base::Runtime>(1, "relay")),
        acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
            runtime_->context(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))) {
    state_->target = target;
    boost::asio::co_spawn(runtime_->context(), accept_loop(state_, acceptor_),
                          boost::asio::detached);
  }
  ~CountingRelay() {
    boost::asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
    acceptor_.reset();
    runtime_.reset();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::size_t opened() const { return state_->opened.load(); }
  std::size_t ended() const { return state_->ended.load(); }

 private:
  struct State {
    std::uint16_t target = 0;
    std::atomic<std::size_t> opened{0}, ended{0};
  };

  static Task<void> serve(std::shared_ptr<State> state, base::StreamPtr client) {
    auto upstream = co_await testing::connect_to(loopback(state->target));
    if (upstream) (void)co_await core::relay(std::move(client), std::move(*upstream));
    state->ended.fetch_add(1);
  }
  static Task<void> accept_loop(std::shared_ptr<State> state,
                                std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      state->opened.fetch_add(1);
      asio::co_spawn(acceptor->get_executor(),
                     serve(state, std::make_unique<base::TcpStream>(std::move(socket))),
                     asio::detached);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

enum class ProxyKind { Nghttpx, PythonH2 };

void PrintTo(ProxyKind kind, std::ostream* os) {
  *os << (kind == ProxyKind::Nghttpx ? "Nghttpx" : "PythonH2");
}

// An HTTP/2 proxy behind a counting relay: nghttpx in front of squid, or
// h2_tunnel_proxy.py (squid runs beside it, for chains that pass it first).
class H2Proxy {
 public:
  struct Options {
    std::optional<int> max_streams;  // the proxy's SETTINGS_MAX_CONCURRENT_STREAMS
    bool deaf = false;               // never answers a PING (python3-h2 only)
    // Where the python3-h2 proxy logs the bytes sent on a stream each time
    // its window runs out.
    std::string blocked_log;
  };

  H2Proxy(ProxyKind kind, Options options) : kind_(kind) {
    if (kind == ProxyKind::Nghttpx) {
      std::vector<std::string> extra;
      if (options.max_streams) {
        extra.push_back(
            fmt::format("--frontend-http2-max-concurrent-streams={}", *options.max_streams));
      }
      ready_ = peers_.start_h2c(std::move(extra));
      port_ = peers_.h2c_port();
    } else {
      port_ = testing::free_port();
      // Strict: a tunnel whose window is handed back beyond what it
      // received is reset, which fails the case.
      std::vector<std::string> argv{"/usr/bin/python3",           peer_path("h2_tunnel_proxy.py"),
                                    std::to_string(port_),        "--refuse-port",
                                    std::to_string(kRefusedPort), "--strict-window"};
      if (options.max_streams) {
        argv.insert(argv.end(), {"--max-streams", std::to_string(*options.max_streams)});
      }
      if (options.deaf) argv.push_back("--deaf");
      if (!options.blocked_log.empty()) {
        argv.insert(argv.end(), {"--blocked-log", options.blocked_log});
      }
      python_ = std::make_unique<testing::Daemon>(std::move(argv));
      ready_ = peers_.squid_ready() && testing::wait_listening(port_);
    }
    relay_ = std::make_unique<CountingRelay>(port_);
  }

  bool ready() const { return ready_; }
  std::string uri() const { return fmt::format("h2://127.0.0.1:{}", relay_->port()); }
  std::uint16_t relay_port() const { return relay_->port(); }
  std::uint16_t squid_port() const { return peers_.squid_port(); }
  const CountingRelay& relay() const { return *relay_; }
  // A target the proxy answers with 403: squid refuses what is not on
  // loopback; the python3-h2 proxy refuses one port.
  core::TargetAddr refused_target() const {
    if (kind_ == ProxyKind::Nghttpx) {
      return core::TargetAddr::from_ip(*core::parse_ip_address("192.0.2.1"), 443);
    }
    return loopback(kRefusedPort);
  }

 private:
  static constexpr std::uint16_t kRefusedPort = 9;
  ProxyKind kind_;
  Peers peers_;
  std::unique_ptr<testing::Daemon> python_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<CountingRelay> relay_;
};

// Sends "GET /<n>" and waits for the first byte of the answer, which it
// returns (or "error: ...").
Task<std::string> request_and_peek(base::AsyncStream& stream, std::size_t n) {
  if (!co_await send_get(stream, n)) co_return "error: write";
  std::uint8_t first = 0;
  auto got = co_await stream.read_some(std::span(&first, 1));
  if (!got || *got == 0) co_return "error: no answer";
  co_return std::string(1, static_cast<char>(first));
}

class H2PoolAgainstProxies : public ::testing::TestWithParam<ProxyKind> {
 protected:
  std::expected<base::StreamPtr, std::string> open(const std::string& uri, core::TargetAddr target,
                                                   core::ChainSettings settings = {}) {
    return runtime_.block_on(open_chain(executor_, uri, std::move(target), std::move(settings)));
  }
  std::expected<base::StreamPtr, std::string> open(const H2Proxy& proxy,
                                                   core::ChainSettings settings = {}) {
    return open(proxy.uri(), loopback(origin_.port()), std::move(settings));
  }
  std::string fetch_from(base::AsyncStream& tunnel, std::size_t n) {
    return runtime_.block_on(bounded(fetch(tunnel, n)));
  }

  BulkOrigin origin_;
  base::Runtime runtime_{2, "h2-test"};
  const core::ChainExecutor executor_ = make_executor();
};

INSTANTIATE_TEST_SUITE_P(Proxies, H2PoolAgainstProxies,
                         ::testing::Values(ProxyKind::Nghttpx, ProxyKind::PythonH2));

TEST_P(H2PoolAgainstProxies, ATunnelThatStopsReadingDoesNotHoldUpTheOthersOnItsConnection) {
  H2Proxy proxy(GetParam(), {});
  ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
  auto stalled = open(proxy);
  auto live = open(proxy);
  ASSERT_TRUE(stalled && live) << (stalled ? live.error() : stalled.error());
  // The stalled tunnel asks for 10 MiB and takes one byte: what follows
  // fills its window and stays unread.
  const std::string first = runtime_.block_on(request_and_peek(**stalled, kTenMib));
  ASSERT_EQ(first.size(), 1u) << first;

  const std::string body = fetch_from(**live, kTenMib);
  ASSERT_EQ(body.size(), kTenMib) << body.substr(0, 200);
  EXPECT_TRUE(body == expected_body(kTenMib));
  // The stalled one lost nothing meanwhile.
  const std::string rest = runtime_.block_on(bounded(read_body(**stalled, first)));
  ASSERT_EQ(rest.size(), kTenMib) << rest.substr(0, 200);
  EXPECT_TRUE(rest == expected_body(kTenMib));
  EXPECT_EQ(proxy.relay().opened(), 1u);
}

TEST_P(H2PoolAgainstProxies, TheSmallerStreamLimitOpensASecondConnection) {
  core::ChainSettings one_stream;
  one_stream.h2.max_concurrent_streams = 1;
  const struct {
    const char* name;
    std::optional<int> proxy_limit;
    core::ChainSettings settings;
  } cases[] = {
      {"the proxy allows one stream", 1, {}},
      {"the upstream's h2 settings allow one", std::nullopt, one_stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Proxy proxy(GetParam(), {.max_streams = c.proxy_limit});
    ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
    auto first = open(proxy, c.settings);
    auto second = open(proxy, c.settings);
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_EQ(proxy.relay().opened(), 2u);
    EXPECT_EQ(fetch_from(**first, 1000), expected_body(1000));
    EXPECT_EQ(fetch_from(**second, 1000), expected_body(1000));
  }
}

TEST_P(H2PoolAgainstProxies, RefusalsEndTheirStreamAndKeepTheConnection) {
  H2Proxy proxy(GetParam(), {});
  ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
  const Counts before = Counts::now();
  for (int i = 0; i < 15; ++i) {
    auto refused = open(proxy.uri(), proxy.refused_target());
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error(),
              "hop 0: Http2 handshake failed: H2 protocol error: CONNECT rejected with status 403 "
              "Forbidden")
        << i;
  }
  auto tunnel = open(proxy);
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_EQ(fetch_from(**tunnel, 1000), expected_body(1000));
  EXPECT_EQ(proxy.relay().opened(), 1u);
  EXPECT_EQ(Counts::now().auth_failures, before.auth_failures);
}

TEST_P(H2PoolAgainstProxies, TunnelsOneAfterAnotherShareOneConnectionAsFirstOrLaterHop) {
  H2Proxy proxy(GetParam(), {});
  ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
  for (int i = 0; i < 10; ++i) {
    auto tunnel = open(proxy);
    ASSERT_TRUE(tunnel) << i << ": " << tunnel.error();
    EXPECT_EQ(fetch_from(**tunnel, 1000), expected_body(1000)) << i;
  }
  EXPECT_EQ(proxy.relay().opened(), 1u);

  // Behind squid: the first tunnel goes through squid to the proxy, the
  // others find its connection and never ask squid.
  const std::string behind_squid =
      fmt::format("http://127.0.0.1:{}__{}", proxy.squid_port(), proxy.uri());
  for (int i = 0; i < 5; ++i) {
    auto tunnel = open(behind_squid, loopback(origin_.port()));
    ASSERT_TRUE(tunnel) << i << ": " << tunnel.error();
    EXPECT_EQ(fetch_from(**tunnel, 1000), expected_body(1000)) << i;
  }
  EXPECT_EQ(proxy.relay().opened(), 2u);
}

// Polls `condition` every 50 ms for at most 10 s.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST_P(H2PoolAgainstProxies, AnsweredPingsKeepTheConnectionInUse) {
  H2Proxy proxy(GetParam(), {});
  ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
  core::ChainSettings settings;
  settings.h2.keepalive_interval = 50ms;
  settings.h2.keepalive_timeout = 2s;
  auto tunnel = open(proxy, settings);
  ASSERT_TRUE(tunnel) << tunnel.error();
  tunnel->reset();
  // Several PINGs go back and forth over the idle connection meanwhile.
  std::this_thread::sleep_for(500ms);
  auto again = open(proxy, settings);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fetch_from(**again, 1000), expected_body(1000));
  EXPECT_EQ(proxy.relay().opened(), 1u);
}

TEST(H2PoolKeepalive, AConnectionWhosePingGoesUnansweredIsRetired) {
  BulkOrigin origin;
  H2Proxy proxy(ProxyKind::PythonH2, {.deaf = true});
  ASSERT_TRUE(proxy.ready()) << "the python3-h2 proxy did not start";
  base::Runtime runtime(2, "h2-test");
  const auto executor = make_executor();
  core::ChainSettings settings;
  settings.h2.keepalive_interval = 50ms;
  settings.h2.keepalive_timeout = 100ms;
  auto open = [&] {
    return runtime.block_on(open_chain(executor, proxy.uri(), loopback(origin.port()), settings));
  };
  auto key = pool_key(runtime, proxy.relay_port(), settings.h2);

  auto live = open();
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(eventually([&] { return h2::H2PoolRegistry::process().stats(key)->usable == 0; }))
      << "the missed PING did not take the connection out of use";
  // Its tunnel still works; the next tunnel gets a new connection.
  EXPECT_EQ(runtime.block_on(bounded(fetch(**live, 5000))), expected_body(5000));
  auto next = open();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(proxy.relay().opened(), 2u);
  // The retired connection closes with its last tunnel.
  EXPECT_EQ(proxy.relay().ended(), 0u);
  live->reset();
  EXPECT_TRUE(eventually([&] { return proxy.relay().ended() == 1; }));
}

// The last "STREAM_ID SENT" line of the proxy's blocked log: what it had sent
// on the stream when its window last ran out; 0 before any.
std::uint64_t last_blocked_at(const std::string& path) {
  std::ifstream log(path);
  std::uint64_t stream = 0, sent = 0, last = 0;
  while (log >> stream >> sent) last = sent;
  return last;
}

TEST(H2PoolFlowControl, ATunnelThatStopsReadingHoldsAtMostItsWindowUnread) {
  // Window is handed back as data is read (early, and for a waiting reader
  // as it arrives), never for data nobody has read: once the tunnel stops
  // reading, the proxy can send at most one stream window more.
  BulkOrigin origin;
  testing::TempDir dir("wayvane-h2-window");
  const std::string log = dir.path("blocked");
  H2Proxy proxy(ProxyKind::PythonH2, {.blocked_log = log});
  ASSERT_TRUE(proxy.ready()) << "the python3-h2 proxy did not start";
  base::Runtime runtime(2, "h2-test");
  const auto executor = make_executor();
  auto tunnel = runtime.block_on(open_chain(executor, proxy.uri(), origin.port()));
  ASSERT_TRUE(tunnel) << tunnel.error();

  constexpr std::size_t kReadFirst = 1 << 20;
  auto read_some_then_stop = [](base::AsyncStream& stream) -> Task<std::size_t> {
    if (!co_await send_get(stream, kTenMib)) co_return 0;
    std::vector<std::uint8_t> buf(16384);
    std::size_t total = 0;
    while (total < kReadFirst) {
      auto got = co_await stream.read_some(buf);
      if (!got || *got == 0) co_return 0;
      total += *got;
    }
    co_return total;
  };
  const std::size_t read = runtime.block_on(read_some_then_stop(**tunnel));
  ASSERT_GE(read, kReadFirst);

  // The proxy sends until the window runs out and then waits for good.
  std::uint64_t blocked = 0;
  ASSERT_TRUE(eventually([&] {
    const std::uint64_t before = last_blocked_at(log);
    std::this_thread::sleep_for(300ms);
    blocked = last_blocked_at(log);
    return blocked >= read && blocked == before;
  })) << "the proxy did not stop at a closed window; last at "
      << blocked;
  EXPECT_LE(blocked, read + 65535);
}

// ---- WebSocket --------------------------------------------------------------------

class WsBridge {
 public:
  WsBridge(std::uint16_t target, const char* mode)
      : port_(testing::free_port()),
        daemon_({"/usr/bin/python3", peer_path("ws_bridge.py"), std::to_string(port_),
                 std::to_string(target), mode},
                true) {}
  bool ready() const { return testing::wait_listening(port_); }
  std::string uri() const { return fmt::format("ws://127.0.0.1:{}", port_); }

 private:
  std::uint16_t port_;
  testing::Daemon daemon_;
};

TEST(WebSocketInterop, TenMibDownloadThroughTheBridge) {
  BulkOrigin origin;
  WsBridge bridge(origin.port(), "relay");
  ASSERT_TRUE(bridge.ready()) << "the python3-websockets bridge did not start";
  base::Runtime runtime(2, "ws-test");
  // The next target is not sent anywhere: the bridge alone decides.
  const std::string body = fetch_through(runtime, make_executor(), bridge.uri(), 9, kTenMib);
  ASSERT_EQ(body.size(), kTenMib) << body.substr(0, 200);
  EXPECT_TRUE(body == expected_body(kTenMib));
}

TEST(WebSocketInterop, ATextMessageIsSkippedWithAWarning) {
  BulkOrigin origin;
  WsBridge bridge(origin.port(), "text");
  ASSERT_TRUE(bridge.ready()) << "the python3-websockets bridge did not start";
  base::EventCapture events;
  base::Runtime runtime(1, "ws-test");
  EXPECT_EQ(fetch_through(runtime, make_executor(), bridge.uri(), 9, 4096), expected_body(4096));
  const auto warnings = events.with_message("received text frame on WebSocket tunnel, skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::Level::Warn);
}

TEST(WebSocketInterop, AMessageOneByteOverSixteenMibIsRefused) {
  BulkOrigin origin;
  WsBridge bridge(origin.port(), "oversize");
  ASSERT_TRUE(bridge.ready()) << "the python3-websockets bridge did not start";
  base::Runtime runtime(1, "ws-test");
  auto read_one = [](const core::ChainExecutor& ex, std::string uri) -> Task<std::string> {
    auto stream = co_await open_chain(ex, std::move(uri), 9);
    if (!stream) co_return "open: " + stream.error();
    std::vector<std::uint8_t> buf(4096);
    auto got = co_await (*stream)->read_some(buf);
    if (got) co_return fmt::format("read {} bytes", *got);
    co_return fmt::format("{}|{}", got.error().to_string(),
                          got.error().kind() == base::IoError::Kind::InvalidData);
  };
  const auto executor = make_executor();
  EXPECT_EQ(runtime.block_on(bounded(read_one(executor, bridge.uri()))),
            "message too large: 16777217 > 16777216|true");
}

TEST(WebSocketInterop, AfterOurHalfCloseTheDownloadKeepsFlowing) {
  BulkOrigin origin;
  WsBridge bridge(origin.port(), "linger");
  ASSERT_TRUE(bridge.ready()) << "the python3-websockets bridge did not start";
  base::Runtime runtime(2, "ws-test");
  // Our Close goes out right after the request; the bridge sends the whole
  // answer before its own Close.
  const std::string body =
      fetch_through(runtime, make_executor(), bridge.uri(), 9, kTenMib, /*half_close=*/true);
  ASSERT_EQ(body.size(), kTenMib) << body.substr(0, 200);
  EXPECT_TRUE(body == expected_body(kTenMib));
}

}  // namespace
}  // namespace wayvane
