// The SOCKS, HTTP and TLS handshakes against real clients and servers.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peers.h"
#include "support/test_pki.h"
#include "wayvane/base/net.h"
#include "wayvane/base/prefixed_stream.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/relay.h"
#include "wayvane/protocol/http/connect_client.h"
#include "wayvane/protocol/http/forward_server.h"
#include "wayvane/protocol/socks/socks4_client.h"
#include "wayvane/protocol/socks/socks5_client.h"
#include "wayvane/protocol/socks/socks5_server.h"
#include "wayvane/server/accept_http.h"
#include "wayvane/server/accept_socks.h"
#include "wayvane/transport/tls/client.h"
#include "wayvane/transport/tls/server.h"
#include "wayvane/transport/tls/transport.h"

namespace wayvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace std::chrono_literals;

using testing::connect_to;
using testing::Daemon;
using testing::free_port;
using testing::have;
using testing::run;
using testing::wait_listening;

// Every exchange with a peer is bounded: a peer that stops answering (or a
// port another process took between free_port and the peer's bind) fails the
// case instead of hanging the suite.
Task<std::string> bounded(Task<std::string> exchange) {
  // On expiry with_timeout yields an empty optional, which becomes the text "timeout" that cases
  // compare against their expected strings.
  auto result = co_await base::with_timeout(30s, std::move(exchange));
  co_return result ? *result : std::string("timeout");
}

// A small proxy server made of the accept handshakes and the relay: direct
// routes only, no policy.
Task<void> serve_proxy(base::StreamPtr stream, server::InboundAuthentication auth) {
  // One byte is read to pick the protocol: 5 means SOCKS5, 4 means SOCKS4, and anything else is
  // handled as HTTP.
  std::array<std::uint8_t, 1> first{};
  auto n = co_await stream->read_some(first);
  if (!n || *n == 0) co_return;
  // PrefixedStream replays the consumed byte ahead of the rest, so each accept handshake parses
  // the stream from its first byte.
  auto replay = std::make_unique<base::PrefixedStream>(std::vector<std::uint8_t>{first[0]},
                                                       std::move(stream));
  // (co_await inside ?: is miscompiled by some compilers: keep it in statements.)
  std::optional<std::expected<server::AcceptedSession, server::AcceptError>> accepted;
  if (first[0] == 5) {
    accepted = co_await server::accept_socks5(std::move(replay), auth);
  } else if (first[0] == 4) {
    accepted = co_await server::accept_socks4(std::move(replay));
  } else {
    accepted = co_await server::accept_http(std::move(replay), auth);
  }
  // A failed handshake ends the session here; the stream is dropped with no further reply.
  if (!*accepted) co_return;
  if (auto* tunnel = std::get_if<server::PendingTunnel>(&**accepted)) {
    // The upstream is dialled before replying so the reply can say whether it opened.
    auto upstream = co_await connect_to(tunnel->target);
    auto& client = *tunnel->stream;
    switch (tunnel->reply_context) {
      case server::ReplyContext::Socks5:
        (void)co_await protocol::socks::send_connect_reply(
            client, upstream ? 0x00 : 0x05, protocol::socks::SocksAddr::ipv4({0, 0, 0, 0}, 0));
        break;
      case server::ReplyContext::Socks4: {
        // An 8-byte SOCKS4 reply: version byte 0, then 0x5A granted or 0x5B rejected, with the
        // port and address bytes left zero.
        const std::array<std::uint8_t, 8> reply{0,
                                                static_cast<std::uint8_t>(upstream ? 0x5A : 0x5B)};
        (void)co_await base::write_all(client, reply);
        break;
      }
      default:
        (void)co_await base::write_all(
            client, base::as_bytes(upstream ? "HTTP/1.1 200 Connection Established\r\n\r\n"
                                            : "HTTP/1.1 502 Bad Gateway\r\n\r\n"));
        break;
    }
    // The relay runs only if the upstream opened; otherwise the failure reply above is the last
    // thing the client receives.
    if (upstream) (void)co_await core::relay(std::move(tunnel->stream), std::move(*upstream));
    co_return;
  }
  if (auto* forward = std::get_if<server::PendingHttpForward>(&**accepted)) {
    auto origin = co_await connect_to(forward->target);
    if (!origin) co_return;
    // The forward path rebuilds the request head for the origin, copies any body under default
    // limits, then passes the origin's response back. Each failing step ends the session silently,
    // and the client stream is shut down after the response.
    const std::string head = protocol::http::build_origin_request(forward->request);
    if (!co_await base::write_all(**origin, base::as_bytes(head))) co_return;
    if (!co_await protocol::http::relay_request_body(*forward->stream, **origin, forward->request,
                                                     protocol::http::BodyLimits{})) {
      co_return;
    }
    auto response = co_await protocol::http::read_response_head(**origin);
    if (response)
      (void)co_await protocol::http::forward_response(**origin, *forward->stream, *response,
                                                      forward->request.method == "HEAD");
    (void)co_await forward->stream->shutdown();
  }
}

// A one-response HTTP origin: answers every request with "hello from origin".
Task<void> serve_origin(base::StreamPtr stream) {
  // Reads one request head, answers with Connection: close and shuts down, so each connection
  // carries exactly one response; a failed head read ends it silently.
  auto head = co_await protocol::http::read_request_head(*stream);
  if (!head) co_return;
  (void)co_await base::write_all(
      *stream, base::as_bytes("HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
                              "hello from origin"));
  (void)co_await stream->shutdown();
}

template <class Handler>
Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
  for (;;) {
    // as_tuple returns the accept error as a value, so a closed acceptor ends the loop without an
    // exception.
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One connection's tasks run on a strand of their own, as in the
    // service: the relay's two directions share its state.
    asio::co_spawn(base::serial_executor(acceptor->get_executor()),
                   handler(std::make_unique<base::TcpStream>(std::move(socket))), asio::detached);
  }
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::make_unique<base::Runtime>(2, "interop"); }
  void TearDown() override {
    for (auto& a : acceptors_) {
      // close is posted to the acceptor's own executor so it does not race the pending accept,
      // which then completes with an error and ends its loop.
      asio::post(a->get_executor(), [a] { a->close(); });
    }
    // The accept loops hold the last references: they go with the runtime's
    // context, before its services.
    acceptors_.clear();
    runtime_.reset();
  }
  template <class Handler>
  std::uint16_t listen(Handler handler) {
    auto acceptor = std::make_shared<tcp::acceptor>(
        runtime_->context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Kept so TearDown can close it; handler is copied into the accept loop.
    acceptors_.push_back(acceptor);
    asio::co_spawn(runtime_->make_strand(), accept_loop(acceptor, handler), asio::detached);
    return acceptor->local_endpoint().port();
  }
  std::uint16_t start_origin() { return listen(serve_origin); }
  std::uint16_t start_proxy(server::InboundAuthentication auth) {
    // auth is captured by value and handed to the serve_proxy of each new connection.
    return listen([auth](base::StreamPtr s) { return serve_proxy(std::move(s), auth); });
  }

  std::unique_ptr<base::Runtime> runtime_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
};

TEST_F(Interop, CurlThroughOurSocksAndHttpHandshakes) {
  // A missing tool fails the case rather than skipping it, here and in the tests below.
  if (!have("curl")) FAIL() << "curl missing";
  const auto origin = start_origin();
  const auto open = start_proxy(server::InboundAuthentication::none());
  const auto authed = start_proxy(server::InboundAuthentication::password("bob", "s3cret"));
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin);
  struct Case {
    std::string options;
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format("--socks5-hostname 127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("--socks5 127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("--socks4a 127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("--socks4 127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("-x http://127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("-p -x http://127.0.0.1:{}", open), "hello from origin"},
      {fmt::format("--socks5-hostname 127.0.0.1:{} --proxy-user bob:s3cret", authed),
       "hello from origin"},
      {fmt::format("--socks5-hostname 127.0.0.1:{} --proxy-user bob:wrong", authed), ""},
      {fmt::format("-x http://127.0.0.1:{} --proxy-user bob:s3cret", authed), "hello from origin"},
      {fmt::format("-p -x http://127.0.0.1:{} --proxy-user bob:s3cret", authed),
       "hello from origin"},
      {fmt::format("-x http://127.0.0.1:{} -w '%{{http_code}}'", authed), "407"},
      {fmt::format("-p -x http://127.0.0.1:{} -w '%{{http_connect}}'", authed), "407"},
  };
  for (const auto& c : cases) {
    // --max-time 10 caps each curl well inside run's 30 s timeout.
    EXPECT_EQ(run(fmt::format("curl -s --max-time 10 {} {}", c.options, url)), c.expected)
        << c.options;
  }
}

TEST_F(Interop, OurClientsThroughDante) {
  if (!have("danted")) FAIL() << "danted missing";
  const auto origin = start_origin();
  // danted binds whatever port the config names, so the port is picked here and then polled until
  // dante accepts on it.
  const auto port = free_port();
  testing::TempDir dir("wayvane-dante");
  ASSERT_TRUE(dir.ok());
  {
    std::ofstream conf(dir.dir / "danted.conf");
    // Both method lines take clients without authentication, and the pass rules let any loopback
    // client reach any address.
    conf << "logoutput: stderr\n"
         << "internal: 127.0.0.1 port = " << port << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\nsocksmethod: none\n"
         << "user.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  }
  Daemon dante(
      {"/usr/sbin/danted", "-f", dir.path("danted.conf"), "-p", dir.path("danted.pid"), "-N", "1"});
  if (!wait_listening(port)) FAIL() << "danted did not start";

  // Our SOCKS5 and SOCKS4 clients, each with an address and a name target
  // (dante has no SOCKS4a: it refuses the name form with code 91).
  const auto loopback = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    bool socks5;
    core::TargetAddr target;
    std::string expected;
  };
  const Case cases[] = {
      {"SOCKS5 address", true, core::TargetAddr::from_ip(loopback, origin), "200"},
      {"SOCKS5 name", true, core::TargetAddr::from_domain("localhost", origin), "200"},
      {"SOCKS4 address", false, core::TargetAddr::from_ip(loopback, origin), "200"},
      {"SOCKS4a name", false, core::TargetAddr::from_domain("localhost", origin),
       "connection failed: failed to connect to target"},
      {"SOCKS5 closed port", true, core::TargetAddr::from_ip(loopback, 1),
       "connection failed: SOCKS5 server returned error: 0x05"},
  };
  for (const auto& c : cases) {
    // block_on runs each case to completion before the loop moves on, so the lambda's references
    // to c stay valid; the 10 s handshake bound sits inside bounded's 30 s.
    auto result = runtime_->block_on(bounded([&]() -> Task<std::string> {
      auto stream = co_await connect_to(core::TargetAddr::from_ip(loopback, port));
      if (!stream) co_return "connect: " + stream.error().to_string();
      std::optional<std::string> failure;
      if (c.socks5) {
        auto hs = co_await base::with_timeout(
            10s, protocol::socks::socks5_connect(**stream, server::target_to_socks_addr(c.target),
                                                 std::nullopt));
        if (!hs) co_return "timeout";
        // The handshake error's text becomes the result, which is how refusals match the expected
        // strings.
        if (!*hs) failure = hs->error().to_string();
      } else {
        auto hs = co_await base::with_timeout(
            10s, protocol::socks::socks4_connect(**stream, c.target, std::nullopt));
        if (!hs) co_return "timeout";
        if (!*hs) failure = hs->error().to_string();
      }
      if (failure) co_return *failure;
      (void)co_await base::write_all(**stream, base::as_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      // The origin's 200 status shows that the request really crossed the tunnel.
      auto response = co_await protocol::http::read_response_head(**stream);
      co_return response ? fmt::format("{}", response->status) : response.error().to_string();
    }()));
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST_F(Interop, OurConnectClientThroughTinyproxy) {
  if (!have("tinyproxy")) FAIL() << "tinyproxy missing";
  const auto origin = start_origin();
  struct Variant {
    const char* extra;
    std::optional<uri::CredentialSpec> credentials;
    std::uint16_t target_port;  // 0: the origin
    std::string expected;
  };
  const Variant variants[] = {
      {"", std::nullopt, 0, "200"},
      {"BasicAuth bob s3cret\n", std::nullopt, 0,
       "authentication required (407 Proxy Authentication Required)"},
      {"BasicAuth bob s3cret\n", uri::CredentialSpec{"bob", "s3cret"}, 0, "200"},
      {"", std::nullopt, 1, "authentication failed (403 Forbidden)"},
  };
  for (const auto& v : variants) {
    // Each variant gets its own port, config and tinyproxy process, all torn down when the loop
    // body ends.
    const auto port = free_port();
    testing::TempDir dir("wayvane-tinyproxy");
    ASSERT_TRUE(dir.ok());
    {
      std::ofstream conf(dir.dir / "tinyproxy.conf");
      // ConnectPort allows CONNECT only to the origin's port, so the variant aimed at port 1 gets
      // 403. A BasicAuth line in extra makes tinyproxy demand credentials, giving 407 when none
      // are sent.
      conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
           << "ConnectPort " << origin << "\n"
           << v.extra;
    }
    Daemon proxy({"/usr/bin/tinyproxy", "-d", "-c", dir.path("tinyproxy.conf")});
    if (!wait_listening(port)) FAIL() << "tinyproxy did not start";
    const std::uint16_t target_port = v.target_port ? v.target_port : origin;
    auto result = runtime_->block_on(bounded([&]() -> Task<std::string> {
      auto stream =
          co_await connect_to(core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port));
      if (!stream) co_return "connect: " + stream.error().to_string();
      auto target = core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), target_port);
      // http_connect takes ownership of the stream. The result is an optional from with_timeout
      // around an expected around a stream pointer, hence the triple dereference below.
      auto tunnel = co_await base::with_timeout(
          10s, protocol::http::http_connect(std::move(*stream), target, v.credentials));
      if (!tunnel) co_return "timeout";
      if (!*tunnel) co_return tunnel->error().to_string();
      (void)co_await base::write_all(***tunnel,
                                     base::as_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto response = co_await protocol::http::read_response_head(***tunnel);
      co_return response ? fmt::format("{}", response->status) : response.error().to_string();
    }()));
    EXPECT_EQ(result, v.expected) << v.extra << " port " << target_port;
  }
}

TEST_F(Interop, TlsAgainstOpenssl) {
  if (!have("openssl")) FAIL() << "openssl missing";
#ifndef WAYVANE_TLS_TEST_ROOTS
  // Without this build flag the client cannot trust the test CA, so the case is skipped; the
  // with_test_root_pem call below is compiled only under the same flag.
  GTEST_SKIP() << "release build: no way to trust a test CA";
#endif
  auto pki = testing::TestPki::create();
  if (!pki.ok) FAIL() << "cannot create test certificates";

  // Our client against s_server: verified, insecure, ALPN.
  const auto port = free_port();
  // Under -www, s_server answers a GET with a 200 status page. It offers h2 and http/1.1, while
  // our client offers only http/1.1, so both sides settle on http/1.1.
  Daemon s_server({"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert",
                   pki.path("server.crt"), "-key", pki.path("server.key"), "-alpn", "h2,http/1.1",
                   "-www", "-quiet"});
  if (!wait_listening(port)) FAIL() << "s_server did not start";
  // insecure turns verification off and trust adds the test CA to the system roots. The three
  // calls below expect success when verifying with the CA, success when not verifying without it,
  // and a verification failure otherwise.
  auto connect = [&](bool insecure, bool trust) {
    return runtime_->block_on(bounded([&]() -> Task<std::string> {
      auto b = std::move(*transport::tls::TlsClientConfigBuilder{}.with_system_roots());
#ifdef WAYVANE_TLS_TEST_ROOTS
      if (trust) b = std::move(*std::move(b).with_test_root_pem(pki.read("ca.crt")));
#endif
      b.insecure = insecure;
      auto config = *std::move(b).with_alpn({"http/1.1"}).build();
      auto stream =
          co_await connect_to(core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), port));
      if (!stream) co_return "connect: " + stream.error().to_string();
      auto tls = co_await base::with_timeout(
          10s, transport::tls::tls_connect(std::move(*stream), config, "localhost"));
      if (!tls) co_return "timeout";
      if (!*tls) co_return tls->error().to_string();
      // The stream from tls_connect is cast to TlsStream to read the negotiated protocol, so
      // results look like "200 http/1.1".
      const std::string alpn = static_cast<transport::tls::TlsStream&>(***tls).alpn_protocol();
      (void)co_await base::write_all(***tls, base::as_bytes("GET / HTTP/1.0\r\n\r\n"));
      auto response = co_await protocol::http::read_response_head(***tls);
      co_return response ? fmt::format("{} {}", response->status, alpn)
                         : response.error().to_string();
    }()));
  };
  EXPECT_EQ(connect(false, true), "200 http/1.1");
  EXPECT_EQ(connect(true, false), "200 http/1.1");
  const std::string untrusted = connect(false, false);
  EXPECT_TRUE(untrusted.starts_with("I/O error: certificate verify failed")) << untrusted;

  // s_client and curl against our server handshake.
  auto server_config =
      *std::move(*std::move(*transport::tls::TlsServerConfigBuilder{}.with_certificate_pem(
                                pki.read("server.crt")))
                      .with_key_pem(pki.read("server.key")))
           .with_alpn({"h2", "http/1.1"})
           .build();
  const auto origin = start_origin();
  // This listener wraps serve_proxy in TLS: the proxy handshakes run inside the TLS session, and a
  // failed tls_accept drops the connection.
  const auto tls_port = listen([server_config](base::StreamPtr s) -> Task<void> {
    auto tls = co_await transport::tls::tls_accept(server_config, std::move(s));
    if (tls) co_await serve_proxy(std::move(*tls), server::InboundAuthentication::none());
  });
  // s_client pipes an absolute-form GET for the origin through the TLS proxy, taking the HTTP
  // forward path. -ign_eof keeps it reading after its input ends so the origin's reply is
  // captured, and -verify_return_error makes an untrusted certificate abort.
  const std::string s_client = run(fmt::format(
      "sh -c \"printf 'GET http://127.0.0.1:{}/ HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | openssl "
      "s_client "
      "-connect 127.0.0.1:{} -servername localhost -CAfile {} -verify_return_error -alpn http/1.1 "
      "-ign_eof\"",
      origin, tls_port, pki.path("ca.crt")));
  EXPECT_NE(s_client.find("ALPN protocol: http/1.1"), std::string::npos) << s_client;
  EXPECT_NE(s_client.find("hello from origin"), std::string::npos) << s_client;
  if (have("curl")) {
    EXPECT_EQ(run(fmt::format("curl -s --max-time 10 --proxy-insecure -x https://127.0.0.1:{} "
                              "http://127.0.0.1:{}/",
                              tls_port, origin)),
              "hello from origin");
  }
}

}  // namespace
}  // namespace wayvane
