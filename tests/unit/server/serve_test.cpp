// One client connection from its first byte to its session report: detection,
// routing, replies, relay, plain HTTP forwarding, reports, events and the
// metrics calls, over loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <future>
#include <mutex>

#include "support/loopback.h"
#include "support/memory_stream.h"
#include "wayvane/base/cancel.h"
#include "wayvane/base/events.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/routing/service.h"
#include "wayvane/server/accept.h"
#include "wayvane/server/execute.h"
#include "wayvane/server/hop_handlers.h"
#include "wayvane/server/lib.h"
#include "wayvane/server/reply.h"
#include "wayvane/udp/error.h"

namespace wayvane::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using core::ProtocolId;
using testing::bytes;
using namespace std::chrono_literals;
using namespace routing;

// as_tuple makes each operation return its error code instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Counts every SessionMetrics call; the labelled ones as "a b c" texts.
class CountingMetrics final : public SessionMetrics {
 public:
  void record_session_start() override {
    std::lock_guard lock(mu);
    ++starts;
  }
  void record_session(const SessionReport& report) override {
    std::lock_guard lock(mu);
    sessions.push_back(report);
  }
  void record_route_decision(std::string_view rule, std::string_view action,
                             std::string_view outcome) override {
    std::lock_guard lock(mu);
    decisions.push_back(fmt::format("{} {} {}", rule, action, outcome));
  }
  void record_upstream_open(std::string_view protocol, std::string_view outcome) override {
    std::lock_guard lock(mu);
    opens.push_back(fmt::format("{} {}", protocol, outcome));
  }
  void record_upstream_failure(std::string_view protocol, std::string_view reason) override {
    std::lock_guard lock(mu);
    failures.push_back(fmt::format("{} {}", protocol, reason));
  }
  void record_auth_failure() override {
    std::lock_guard lock(mu);
    ++auth_failures;
  }

  // `mu` guards every field below: sessions record from runtime threads while the tests read the
  // fields after serve returns.
  std::mutex mu;
  int starts = 0;
  int auth_failures = 0;
  std::vector<SessionReport> sessions;
  std::vector<std::string> decisions;
  std::vector<std::string> opens;
  std::vector<std::string> failures;
};

// ---------------------------------------------------------------------------
// Loopback peers

Task<void> write_text(tcp::socket& s, std::string text) {
  // The write's error is ignored; a failed write shows up in the test's next read check.
  co_await asio::async_write(s, asio::buffer(text), kTuple);
}

// The string is cut to what actually arrived, so a peer that closes early yields a shorter string
// and fails the comparison instead of matching zero padding.
Task<std::string> read_n(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
  out.resize(got);
  co_return out;
}

// Bytes that come with an error are still appended. Any error, end of stream included, ends the
// read.
Task<std::string> read_to_eof(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// The half-close after the client's end of stream lets the proxy see the target finish too.
Task<void> echo_session(tcp::socket s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// Accepts and keeps every connection without a word.
Task<void> silent_session(tcp::socket s) {
  std::array<char, 64> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

// An origin that keeps connections alive: every request head gets "hello"
// with a Content-Length.
Task<void> origin_session(tcp::socket s) {
  std::string pending;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    pending.append(buf.data(), n);
    // Each complete head gets one canned response. Bodies are not parsed: body bytes sit in
    // `pending` ahead of the next head, which does no harm because only the terminator is searched
    // for.
    for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
      pending.erase(0, end + 4);
      co_await write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }
  }
}

// Reads one byte at a time so nothing past the blank line is consumed. On error it returns the
// partial head.
Task<std::string> read_head(tcp::socket& s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
    if (ec) break;
    head.push_back(c);
  }
  co_return head;
}

// An HTTP/1.0 origin without Keep-Alive: answers the first request and
// then waits for the proxy to close.
Task<void> http10_origin_session(tcp::socket s) {
  // The head's content is ignored; any request gets the same answer.
  co_await read_head(s);
  co_await write_text(s, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  co_await silent_session(std::move(s));
}

// Reads the request head and closes without answering.
Task<void> mute_origin_session(tcp::socket s) { co_await read_head(s); }

using SessionFn = Task<void> (*)(tcp::socket);

// Any accept error ends the loop, which is how TearDown's close stops it.
Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, SessionFn session) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    base::spawn(acceptor->get_executor(), session(std::move(s)));
  }
}

// An origin with one canned answer: it reads the request head (and whatever
// comes with it), sends `reply`, and then keeps its socket open until the
// proxy closes it, recording every byte it read.
struct CannedOrigin {
  // Sent once per connection, right after the request head.
  std::string reply;
  std::mutex mu;
  // Everything read on every connection. A connection adds its bytes only once its reads end, that
  // is, after the proxy has closed it.
  std::string seen;
  // Counted as soon as a connection starts, before anything is read.
  int connections = 0;
};

Task<void> canned_origin_session(tcp::socket s, std::shared_ptr<CannedOrigin> origin) {
  {
    std::lock_guard lock(origin->mu);
    ++origin->connections;
  }
  std::string got = co_await read_head(s);
  co_await write_text(s, origin->reply);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf.data(), n);
    if (ec) break;
  }
  std::lock_guard lock(origin->mu);
  origin->seen += got;
}

Task<void> canned_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                              std::shared_ptr<CannedOrigin> origin) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    base::spawn(acceptor->get_executor(), canned_origin_session(std::move(s), origin));
  }
}

// ---------------------------------------------------------------------------
// Routing

std::shared_ptr<UpstreamRuntime> make_upstream(std::string name, std::string uri) {
  auto chain = uri::parse_proxy_chain(uri);
  EXPECT_TRUE(chain) << uri;
  return UpstreamRuntime::create(core::UpstreamId(std::move(name)),
                                 std::make_shared<const uri::ProxyChainSpec>(std::move(*chain)));
}

// Every router built here has one group "g" using FirstAvailable over `members` with the given
// fallback, even when `members` is empty, so rules and default actions can name it.
std::shared_ptr<RouteService> routing_to(RouteActionSpec default_action,
                                         std::vector<CompiledRule> rules = {},
                                         std::vector<UpstreamPtr> members = {},
                                         GroupFallback fallback = GroupFallback::Reject) {
  std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups;
  groups.emplace_back(
      UpstreamGroupId("g"),
      UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::FirstAvailable,
                    std::make_shared<const std::vector<UpstreamPtr>>(std::move(members)),
                    fallback));
  return SharedRoutingService::new_arc(std::make_shared<const Router>(
      Router::with_groups(std::move(rules), std::move(default_action), std::move(groups))));
}

// A rule that rejects as Blocked any destination on this port.
CompiledRule reject_port(std::uint16_t port) {
  return CompiledRule{RuleId("no-" + std::to_string(port)),
                      MatchExpr::destination_port(PortMatcher::single(port)),
                      RouteActionSpec::reject(core::RejectReason::Blocked)};
}

std::string socks5_connect_bytes(std::uint16_t port) {
  return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}
std::string socks4_connect_bytes(std::uint16_t port) {
  return bytes({4, 1, port >> 8, port & 0xFF, 127, 0, 0, 1, 0});
}
// The 2-byte method answer plus a 10-byte SOCKS5 success reply with an all-zero IPv4 bound
// address: 12 bytes.
const std::string kSocks5Success = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// The same 12 bytes with the given REP code; the tests use 1, 2 and 6.
std::string socks5_reply(int rep) { return bytes({5, 0, 5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

// ---------------------------------------------------------------------------
// Fixture

class ServeTest : public ::testing::Test {
 protected:
  // Each close is posted to the runtime so it runs there and aborts the pending accepts, ending
  // the accept loops. Only then is the runtime destroyed.
  void TearDown() override {
    for (auto& a : acceptors_) asio::post(a->get_executor(), [a] { a->close(); });
    acceptors_.clear();
    rt_.reset();
  }

  // Port 0 lets the system pick a free port; the chosen one is returned for building requests and
  // chains.
  std::uint16_t listen(SessionFn session) {
    auto acceptor = std::make_shared<tcp::acceptor>(
        rt_->context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptors_.push_back(acceptor);
    base::spawn(rt_->make_strand(), accept_loop(acceptor, session));
    return acceptor->local_endpoint().port();
  }

  std::uint16_t listen_canned(std::shared_ptr<CannedOrigin> origin) {
    auto acceptor = std::make_shared<tcp::acceptor>(
        rt_->context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptors_.push_back(acceptor);
    base::spawn(rt_->make_strand(), canned_accept_loop(acceptor, std::move(origin)));
    return acceptor->local_endpoint().port();
  }

  // Timeouts default to 5 s; single tests shorten them to reach timeout paths quickly. Every
  // session shares the fixture's metrics.
  ConnectionConfig config(std::vector<ProtocolId> protocols,
                          std::shared_ptr<RouteService> routing) {
    ConnectionConfig c;
    c.listener_name = "test";
    c.peer_addr = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    c.handshake_timeout = 5s;
    c.connect_timeout = 5s;
    c.routing = std::move(routing);
    c.protocols = std::make_shared<const std::vector<ProtocolId>>(std::move(protocols));
    c.metrics = metrics_;
    return c;
  }

  // Serves one loopback connection while `client` drives the other end;
  // returns the report once both are done.
  template <class F>
  SessionReport serve(ConnectionConfig c, F client) {
    // block_on runs the whole exchange on the fixture's runtime and returns the server's report.
    return rt_->block_on(drive(std::move(c), client));
  }

  template <class F>
  static Task<SessionReport> drive(ConnectionConfig c, F& client) {
    // A connected loopback pair: `first` is driven by the test's client, `second` is served.
    auto pair = co_await testing::tcp_pair();
    auto report = std::make_shared<std::optional<SessionReport>>();
    auto ex = co_await asio::this_coro::executor;
    auto server =
        base::spawn(ex, serve_into(std::make_unique<base::TcpStream>(std::move(pair.second)),
                                   std::move(c), report));
    // A client step that never completes fails the test instead of hanging it.
    auto steps = client(pair.first);
    if (!co_await base::with_timeout(10s, std::move(steps))) ADD_FAILURE() << "client timed out";
    boost::system::error_code ignored;
    // Closing the client end gives the server end of stream, which ends sessions still waiting on
    // the client, such as a kept UDP control connection.
    pair.first.close(ignored);
    if (!co_await base::with_timeout(10s, server.join())) ADD_FAILURE() << "server timed out";
    co_return report->value_or(SessionReport{.route = "<none>"});
  }

  // Every session runs in the connection span of its caller.
  static Task<void> serve_into(base::StreamPtr s, ConnectionConfig c,
                               std::shared_ptr<std::optional<SessionReport>> out) {
    // Events emitted during the session carry this span's "id" field; the tests check it equals
    // "7".
    static const base::Span span{"conn", {{"id", "7"}}};
    *out = co_await serve_connection(std::move(s), std::move(c), &span);
  }

  // Two threads, so the proxy, the loopback peers and the client steps all run concurrently.
  std::unique_ptr<base::Runtime> rt_ = std::make_unique<base::Runtime>(2, "serve-test");
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
  // Collects the events emitted during the test, searchable by message.
  base::EventCapture events_;
};

// ---------------------------------------------------------------------------
// Detection

TEST(DetectHttpMethod, Table) {
  struct Case {
    std::string prefix;
    HttpDetection expected;
  };
  // As the table shows: without a space the prefix stays Incomplete; 1 to 16 method characters
  // followed by a space is Found; a 17th character is NotHttp before any space arrives; a leading
  // space, a '/' before the space or a non-letter first byte such as 0x16 is NotHttp. Case does
  // not matter, '-' is allowed, and nothing after the space is checked.
  const Case cases[] = {
      {"", HttpDetection::Incomplete},
      {"GET", HttpDetection::Incomplete},
      {"get ", HttpDetection::Found},
      {"ABCDEFGHIJKLMNOP ", HttpDetection::Found},
      {"ABCDEFGHIJKLMNOPQ", HttpDetection::NotHttp},
      {"ABCDEFGHIJKLMNOPQ ", HttpDetection::NotHttp},
      {" GET", HttpDetection::NotHttp},
      {"M-SEARCH * HTTP/1.1", HttpDetection::Found},
      {"GET/ ", HttpDetection::NotHttp},
      {"\x16\x03\x01", HttpDetection::NotHttp},
      {"GET \x01\x02", HttpDetection::Found},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_http_method(base::as_bytes(c.prefix)), c.expected) << c.prefix;
  }
}

// Hands out its input in the given deliveries, one per read.
class DeliveryStream final : public base::AsyncStream {
 public:
  // Each read returns at most one delivery, or part of one if the buffer is smaller. With the
  // queue empty a read returns 0, which the reader sees as end of stream.
  explicit DeliveryStream(std::deque<std::string> deliveries)
      : deliveries_(std::move(deliveries)) {}
  Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (deliveries_.empty()) co_return 0;
    std::string& next = deliveries_.front();
    const std::size_t n = std::min(buf.size(), next.size());
    std::memcpy(buf.data(), next.data(), n);
    next.erase(0, n);
    if (next.empty()) deliveries_.pop_front();
    co_return n;
  }
  Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    // Writes are recorded and always succeed in full.
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>{}; }
  Task<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
  std::string written;

 private:
  std::deque<std::string> deliveries_;
};

// Runs accept with no inbound authentication and no Trojan or Shadowsocks settings, and renders
// the result as "tunnel <protocol> ip|name <target>", "forward <target>", "udp" or the error's
// text.
std::string accept_outcome(std::vector<ProtocolId> protocols, std::deque<std::string> deliveries) {
  return testing::run_task([&]() -> Task<std::string> {
    auto r = co_await accept(std::make_unique<DeliveryStream>(std::move(deliveries)), protocols,
                             InboundAuthentication::none(), std::nullopt, std::nullopt);
    if (!r) co_return r.error().to_string();
    if (auto* t = std::get_if<PendingTunnel>(&*r)) {
      co_return fmt::format("tunnel {} {} {}", core::to_string(t->protocol),
                            t->target.host.is_ip() ? "ip" : "name", t->target.to_string());
    }
    if (auto* f = std::get_if<PendingHttpForward>(&*r)) {
      co_return fmt::format("forward {}", f->target.to_string());
    }
    co_return "udp";
  }());
}

TEST(Accept, DetectionPicksTheListedProtocolFromTheFirstBytes) {
  const std::string connect = "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n";
  const std::string socks4 = bytes({4, 1, 0, 80, 10, 0, 0, 1, 0});
  const std::string socks5 = bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
  const std::string no_match = "no matching protocol for listener";
  struct Case {
    const char* name;
    std::vector<ProtocolId> protocols;
    std::deque<std::string> deliveries;
    std::string expected;
  };
  // The two split-method cases show that detection waits for at most two reads: "G" then the rest
  // succeeds, while "G" then "E" is still Incomplete and is given up as no match. An IP literal in
  // a SOCKS4a or SOCKS5 name field is parsed as an address, and IPv6 prints in brackets.
  const Case cases[] = {
      {"socks4 byte on socks5 listener", {ProtocolId::Socks5}, {socks4}, no_match},
      {"socks4 byte with both listed",
       {ProtocolId::Socks4, ProtocolId::Socks5},
       {socks4},
       "tunnel socks4 ip 10.0.0.1:80"},
      {"whole CONNECT in one segment",
       {ProtocolId::Http, ProtocolId::Socks5},
       {connect},
       "tunnel http ip 10.0.0.1:443"},
      {"socks5 byte on http+socks5",
       {ProtocolId::Http, ProtocolId::Socks5},
       {socks5},
       "tunnel socks5 ip 10.0.0.1:80"},
      {"TLS ClientHello", {ProtocolId::Http}, {bytes({0x16, 3, 1, 0, 0xa5, 1})}, no_match},
      {"17-letter method", {ProtocolId::Http}, {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n"}, no_match},
      {"G then the rest",
       {ProtocolId::Http},
       {"G", "ET http://10.0.0.2/ HTTP/1.1\r\n\r\n"},
       "forward 10.0.0.2:80"},
      {"G, E, T, space: a third read would be needed",
       {ProtocolId::Http},
       {"G", "E", "T", " / HTTP/1.1\r\n\r\n"},
       no_match},
      {"lower-case method",
       {ProtocolId::Http},
       {"connect 10.0.0.1:443 HTTP/1.1\r\n\r\n"},
       "tunnel http ip 10.0.0.1:443"},
      {"address in the SOCKS4a name field",
       {ProtocolId::Socks4},
       {bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "10.0.0.1" + bytes({0})},
       "tunnel socks4 ip 10.0.0.1:80"},
      {"SOCKS4a name",
       {ProtocolId::Socks4},
       {bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example.com" + bytes({0})},
       "tunnel socks4 name example.com:80"},
      {"address in the SOCKS5 name field",
       {ProtocolId::Socks5},
       {bytes({5, 1, 0, 5, 1, 0, 3, 3}) + "::1" + bytes({0, 80})},
       "tunnel socks5 ip [::1]:80"},
      {"closed at once", {ProtocolId::Http}, {}, "failed to fill whole buffer"},
      {"socks5 and shadowsocks listed",
       {ProtocolId::Socks5, ProtocolId::Shadowsocks},
       {"\x01\x02"},
       no_match},
      {"trojan listener without settings",
       {ProtocolId::Trojan},
       {"x"},
       "trojan listener requires trojan config"},
      {"shadowsocks listener without settings",
       {ProtocolId::Shadowsocks},
       {"x"},
       "shadowsocks listener requires shadowsocks config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_outcome(c.protocols, c.deliveries), c.expected) << c.name;
  }
}

TEST(Reply, MismatchedContextWritesNothing) {
  // The reply context is SOCKS5 but the protocol is HTTP: the call fails and writes nothing.
  auto [stream, state] = testing::MemoryStream::make("");
  PendingTunnel tunnel{.stream = std::move(stream),
                       .reply_context = ReplyContext::Socks5,
                       .protocol = ProtocolId::Http};
  auto result = testing::run_task(send_tunnel_success(tunnel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "mismatched protocol and reply context");
  EXPECT_EQ(state->output, "");
}

TEST(Reply, SuccessRepliesByContext) {
  // HTTP answers 200 Connection Established, SOCKS4 answers 0x5A, SOCKS5 answers REP 0 with an
  // all-zero IPv4 bound address; Shadowsocks and Trojan send nothing. No case shuts the stream
  // down.
  const std::pair<ReplyContext, std::string> cases[] = {
      {ReplyContext::Http, "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {ReplyContext::Socks4, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Shadowsocks, ""},
      {ReplyContext::Trojan, ""},
  };
  for (const auto& [context, expected] : cases) {
    auto [stream, state] = testing::MemoryStream::make("");
    PendingTunnel tunnel{.stream = std::move(stream),
                         .reply_context = context,
                         .protocol = static_cast<ProtocolId>(context)};
    EXPECT_TRUE(testing::run_task(send_tunnel_success(tunnel)));
    EXPECT_EQ(state->output, expected) << static_cast<int>(context);
    EXPECT_FALSE(state->shut_down);
  }
}

TEST(Reply, FailureRepliesByKindAndContext) {
  using K = SessionOpenError::Kind;
  struct Case {
    ReplyContext context;
    K kind;
    std::string expected;
  };
  // HTTP maps denial, timeout and DNS failure to 403, 504 and 502, each with Connection: close.
  // SOCKS4 answers 0x5B for any failure. SOCKS5 REP codes: refused 5, network 3, host and DNS 4,
  // policy 2, timeout 6, authentication and other failures 1. Trojan writes nothing.
  const Case cases[] = {
      {ReplyContext::Http, K::PolicyDenied, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      {ReplyContext::Http, K::Timeout, "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n"},
      {ReplyContext::Http, K::Dns, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"},
      {ReplyContext::Socks4, K::Timeout, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::Timeout, bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::ConnectionRefused, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::NetworkUnreachable, bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::HostUnreachable, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::Dns, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::AuthFailed, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::PolicyDenied, bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Socks5, K::Other, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {ReplyContext::Trojan, K::Timeout, ""},
  };
  for (const auto& c : cases) {
    auto [stream, state] = testing::MemoryStream::make("");
    PendingTunnel tunnel{.stream = std::move(stream),
                         .reply_context = c.context,
                         .protocol = static_cast<ProtocolId>(c.context)};
    auto result = testing::run_task(send_tunnel_failure(tunnel, SessionOpenError(c.kind)));
    EXPECT_TRUE(result);
    EXPECT_EQ(state->output, c.expected) << static_cast<int>(c.context) << " " << int(c.kind);
    // Only the Trojan failure shuts the stream down, making silence plus close its only answer.
    EXPECT_EQ(state->shut_down, c.context == ReplyContext::Trojan);
  }
}

TEST(OpenRoute, LabelsAndDescriptions) {
  // The label comes from the first protocol of the first hop: "ws+socks5" yields "websocket". An
  // empty chain yields "unknown".
  EXPECT_EQ(protocol_label(*uri::parse_proxy_chain("ws+socks5://h:1__http://g:2")), "websocket");
  EXPECT_EQ(protocol_label(*uri::parse_proxy_chain("h2://h:1")), "h2");
  EXPECT_EQ(protocol_label(uri::ProxyChainSpec{}), "unknown");
}

// The raw handler hands back the very stream object it was given and writes nothing. The SOCKS4
// handler rejects an IPv6 target before writing a byte, since a SOCKS4 request carries only IPv4.
TEST(HopHandlers, RawPassesTheStreamOnAndSocks4RefusesIpv6BeforeWriting) {
  const auto hop = *uri::parse_proxy_chain("socks4://127.0.0.1:1080");
  auto [stream, state] = testing::MemoryStream::make("");
  const base::AsyncStream* given = stream.get();
  auto raw = testing::run_task(RawHopHandler().handshake(
      std::move(stream), core::TargetAddr::from_domain("a.example", 80), hop.hops[0], 0));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get(), given);
  EXPECT_EQ(state->output, "");

  auto [stream6, state6] = testing::MemoryStream::make("");
  auto socks4 = testing::run_task(Socks4HopHandler().handshake(
      std::move(stream6), core::TargetAddr::from_ip(*core::parse_ip_address("::1"), 80),
      hop.hops[0], 0));
  EXPECT_FALSE(socks4);
  EXPECT_EQ(state6->output, "");
}

// The first byte a chain's executor sends to its hop, read by a listener
// that never answers.
Task<std::string> first_byte_at(tcp::acceptor& acceptor) {
  // The connection is accepted and one byte read, but never answered, so the chain stays stuck in
  // its handshake.
  auto [ec, s] = co_await acceptor.async_accept(kTuple);
  co_return co_await read_n(s, 1);
}

// The || operator races the chain against first_byte_at and cancels the loser. Index 0 means the
// chain ended first, for instance by failing before it sent anything.
Task<std::string> first_byte_sent_through(std::string protocols) {
  using namespace asio::experimental::awaitable_operators;
  tcp::acceptor acceptor(co_await asio::this_coro::executor,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto chain = *uri::parse_proxy_chain(
      fmt::format("{}://127.0.0.1:{}", protocols, acceptor.local_endpoint().port()));
  // A chain executor built with both arguments null; only its first byte matters here.
  const core::ChainExecutor executor = build_chain_executor(nullptr, nullptr);
  const auto target = core::TargetAddr::from_ip(*core::parse_ip_address("127.0.0.1"), 80);
  auto raced = co_await (executor.execute(chain.hops, target) || first_byte_at(acceptor));
  if (raced.index() == 0) co_return "<chain ended first>";
  co_return std::get<1>(std::move(raced));
}

TEST(HopHandlers, AHopListingSeveralProtocolsGetsTheFirstRegisteredHandler) {
  // Registration order: HTTP, SOCKS5, SOCKS4, raw.
  const std::pair<const char*, std::string> cases[] = {
      {"socks4+http", "C"},
      {"socks4+socks5", bytes({5})},
      {"raw+socks4", bytes({4})},
  };
  // A hop listing several protocols is handled by whichever comes first in registration order:
  // HTTP sends 'C' of CONNECT, SOCKS5 sends version byte 5, SOCKS4 sends 4.
  for (const auto& [protocols, first] : cases) {
    EXPECT_EQ(testing::run_task(first_byte_sent_through(protocols)), first) << protocols;
  }
}

// ---------------------------------------------------------------------------
// Whole sessions

TEST_F(ServeTest, Socks5DirectTunnelReportsExactBytesAndOneCompletedEvent) {
  // The echo target sends back whatever the tunnel delivers and half-closes after the client's end
  // of stream.
  const auto echo = listen(echo_session);
  auto c = config({ProtocolId::Socks5}, routing_to(RouteActionSpec::direct()));
  auto client = [&](tcp::socket& s) -> Task<void> {
    // Greeting, request and first payload in one segment: the payload must
    // reach the target after the handshake.
    co_await write_text(s, socks5_connect_bytes(echo) + "ping");
    EXPECT_EQ(co_await read_n(s, kSocks5Success.size()), kSocks5Success);
    EXPECT_EQ(co_await read_n(s, 4), "ping");
    co_await write_text(s, "0123456789");
    EXPECT_EQ(co_await read_n(s, 10), "0123456789");
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_eof(s), "");
  };
  const SessionReport r = serve(std::move(c), client);
  EXPECT_EQ(r.route, "direct");
  EXPECT_EQ(r.protocol, "socks5");
  EXPECT_EQ(r.target, fmt::format("127.0.0.1:{}", echo));
  EXPECT_EQ(r.rule, "default");
  EXPECT_EQ(r.upstream_group, std::nullopt);
  // "ping" (4) plus "0123456789" (10); the greeting, request and replies are not counted.
  EXPECT_EQ(r.bytes_upstream, 14u);
  EXPECT_EQ(r.bytes_downstream, 14u);
  EXPECT_EQ(r.selection_reason, SelectionReason::Normal);
  EXPECT_EQ(r.outcome, SessionOutcome::Completed);
  EXPECT_EQ(r.failure, std::nullopt);

  EXPECT_EQ(metrics_->starts, 1);
  ASSERT_EQ(metrics_->sessions.size(), 1u);
  EXPECT_EQ(metrics_->sessions[0].bytes_upstream, 14u);
  EXPECT_EQ(metrics_->decisions, std::vector<std::string>{"default direct selected"});
  // A direct route opens no upstream chain, so record_upstream_open is never called.
  EXPECT_TRUE(metrics_->opens.empty());
  auto completed = events_.with_message("connection completed");
  ASSERT_EQ(completed.size(), 1u);
  const auto& e = completed[0];
  EXPECT_EQ(e.target, "wayvane_server");
  EXPECT_EQ(e.field("outcome"), "Completed");
  EXPECT_EQ(e.field("failure"), "None");
  EXPECT_EQ(e.field("protocol"), "Some(\"socks5\")");
  EXPECT_EQ(e.field("route"), "direct");
  EXPECT_EQ(e.field("upstream"), "None");
  EXPECT_EQ(e.field("selection_reason"), "Some(Normal)");
  EXPECT_EQ(e.field("bytes_upstream"), "14");
  EXPECT_EQ(e.field("id"), "7");  // from the caller's span
  const auto connecting = events_.with_message(fmt::format("connecting to 127.0.0.1:{}", echo));
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].field("id"), "7");
}

// The handshakes read ahead: what a client sends right behind its CONNECT
// head (a TLS ClientHello, say) is already in the proxy's buffer when the
// tunnel opens, and must reach the target first, before the relay reads the
// socket itself.
TEST_F(ServeTest, HttpConnectDeliversBytesSentWithTheHead) {
  const auto echo = listen(echo_session);
  auto c = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nhello", echo));
    // 39 is the length of the 200 reply line plus the blank line.
    EXPECT_EQ(co_await read_n(s, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(co_await read_n(s, 5), "hello");
    co_await write_text(s, "world!");
    EXPECT_EQ(co_await read_n(s, 6), "world!");
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_eof(s), "");
  };
  const SessionReport r = serve(std::move(c), client);
  EXPECT_EQ(r.protocol, "http");
  EXPECT_EQ(r.outcome, SessionOutcome::Completed);
  // "hello" (5) plus "world!" (6) each way; the CONNECT head is not counted.
  EXPECT_EQ(r.bytes_upstream, 11u);
  EXPECT_EQ(r.bytes_downstream, 11u);
}

TEST_F(ServeTest, RejectRuleAnswersEachProtocolAsPolicyDenial) {
  const auto echo = listen(echo_session);
  struct Case {
    ProtocolId protocol;
    std::string request;
    std::string reply;
  };
  // The reject rule matches the echo port, so no connection to the target is ever made. Each
  // protocol gets its policy denial (HTTP 403, SOCKS5 REP 2, SOCKS4 0x5B) followed by end of
  // stream.
  const Case cases[] = {
      {ProtocolId::Http, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      {ProtocolId::Socks5, socks5_connect_bytes(echo), socks5_reply(2)},
      {ProtocolId::Socks4, socks4_connect_bytes(echo), bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto cfg = config({c.protocol}, routing_to(RouteActionSpec::direct(), {reject_port(echo)}));
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, c.request);
      EXPECT_EQ(co_await read_to_eof(s), c.reply);
    };
    const SessionReport r = serve(std::move(cfg), client);
    EXPECT_EQ(r.route, "reject");
    // The report's rule is "reject" rather than the rule's id "no-<port>".
    EXPECT_EQ(r.rule, "reject");
    EXPECT_EQ(r.protocol, std::string(core::to_string(c.protocol)));
    EXPECT_EQ(r.outcome, SessionOutcome::RouteFailed);
    EXPECT_EQ(r.failure, FailureCategory::PolicyDenied);
    EXPECT_EQ(r.bytes_upstream + r.bytes_downstream, 0u);
  }
  // No case records a route decision; the three sessions are still each reported once.
  EXPECT_TRUE(metrics_->decisions.empty());
  EXPECT_EQ(metrics_->sessions.size(), 3u);
}

TEST_F(ServeTest, AcceptFailuresAreReportedWithoutCompletionEvent) {
  struct Case {
    const char* name;
    std::string sent;  // "" and then silence: the handshake timeout
    bool close;
    SessionOutcome outcome;
    FailureCategory failure;
    std::string reply;
  };
  // With a 200 ms handshake timeout, silence ends in HandshakeTimedOut, while an immediate close
  // is a protocol error. The wrong password is the one-byte "x", answered 1,1 after the method
  // choice 5,2. A SOCKS4 request on a SOCKS5-only listener gets no reply at all.
  const Case cases[] = {
      {"silent client", "", false, SessionOutcome::HandshakeTimedOut,
       FailureCategory::HandshakeTimeout, ""},
      {"closes at once", "", true, SessionOutcome::ClientProtocolError, FailureCategory::Protocol,
       ""},
      {"wrong password", bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 1, 'x'}), false,
       SessionOutcome::AuthenticationFailed, FailureCategory::Authentication, bytes({5, 2, 1, 1})},
      {"unlisted protocol", bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), false,
       SessionOutcome::ClientProtocolError, FailureCategory::Protocol, ""},
  };
  for (const auto& c : cases) {
    auto cfg = config({ProtocolId::Socks5}, routing_to(RouteActionSpec::direct()));
    // Every case runs against a listener that requires "bob"/"pw".
    cfg.auth = InboundAuthentication::password("bob", "pw");
    cfg.handshake_timeout = 200ms;
    auto client = [&](tcp::socket& s) -> Task<void> {
      // A half-close gives the server end of stream at once, so this case fails as a protocol
      // error, not a timeout.
      if (c.close) {
        s.shutdown(tcp::socket::shutdown_send);
      } else if (!c.sent.empty()) {
        co_await write_text(s, c.sent);
      }
      EXPECT_EQ(co_await read_to_eof(s), c.reply) << c.name;
    };
    const SessionReport r = serve(std::move(cfg), client);
    // Nothing was routed, so the report has route "unknown" and no protocol or target.
    EXPECT_EQ(r.route, "unknown") << c.name;
    EXPECT_EQ(r.protocol, std::nullopt) << c.name;
    EXPECT_EQ(r.target, std::nullopt) << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name;
  }
  // Each attempt counts as started and reported, but only the wrong password counts as an
  // authentication failure.
  EXPECT_EQ(metrics_->starts, 4);
  EXPECT_EQ(metrics_->sessions.size(), 4u);
  EXPECT_EQ(metrics_->auth_failures, 1);
  EXPECT_TRUE(events_.with_message("connection completed").empty());
}

// ATYP 3: a one-byte length, then the name, then the port in big-endian order; the length byte
// caps names at 255 bytes.
std::string socks5_connect_name(const std::string& name, std::uint16_t port) {
  return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name +
         bytes({port >> 8, port & 0xFF});
}

TEST_F(ServeTest, DirectRefusalIsOtherWithRouteDecisionButNoUpstreamMetric) {
  std::uint16_t closed_port;
  {
    // The acceptor is closed at the end of this scope, leaving a port with nothing listening on
    // it.
    tcp::acceptor a(rt_->context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  // A refused connect arrives as the connector's I/O error; a name that
  // resolves into loopback is refused by the private-address guard. Both are
  // Other: REP 01 or 502.
  const std::pair<std::string, std::string> cases[] = {
      {socks5_connect_bytes(closed_port), socks5_reply(1)},
      {socks5_connect_name("localhost", closed_port), socks5_reply(1)},
      {fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", closed_port),
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, reply] : cases) {
    // Cleared for each case so the single decision check below sees only that case's session.
    metrics_->decisions.clear();
    auto cfg =
        config({ProtocolId::Socks5, ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, request);
      EXPECT_EQ(co_await read_to_eof(s), reply);
    };
    const SessionReport r = serve(std::move(cfg), client);
    // The route was decided, but opening it failed: route "error", no rule, failure Relay.
    EXPECT_EQ(r.route, "error");
    EXPECT_EQ(r.outcome, SessionOutcome::RouteFailed);
    EXPECT_EQ(r.failure, FailureCategory::Relay);
    EXPECT_EQ(r.rule, std::nullopt);
    EXPECT_EQ(metrics_->decisions, std::vector<std::string>{"default direct selected"});
    // A direct connect failure is not counted as an upstream failure.
    EXPECT_TRUE(metrics_->failures.empty());
  }
}

TEST_F(ServeTest, ChainTimeoutAndHopFailureRepliesAndMetrics) {
  const auto silent = listen(silent_session);
  const auto echo = listen(echo_session);  // speaks no SOCKS: the hop fails
  struct Case {
    std::string chain;
    ProtocolId inbound;
    std::string request;
    std::string reply;
    FailureCategory failure;
    std::string metric;
  };
  // The silent hop accepts but never answers, so after the 300 ms connect timeout the client gets
  // REP 6 or 504. The echo target speaks no proxy protocol, so a SOCKS4 handshake through a raw
  // hop, or an HTTP hop's CONNECT, fails as RouteHop with REP 1 or 502. The metric pairs the
  // chain's label with a reason.
  const Case cases[] = {
      {fmt::format("socks5://127.0.0.1:{}", silent), ProtocolId::Socks5, socks5_connect_bytes(echo),
       socks5_reply(6), FailureCategory::RouteTimeout, "socks5 timeout"},
      {fmt::format("http://127.0.0.1:{}", silent), ProtocolId::Http,
       fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo),
       "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n", FailureCategory::RouteTimeout,
       "http timeout"},
      {fmt::format("raw://127.0.0.1:{}__socks4://127.0.0.1:1", echo), ProtocolId::Socks5,
       socks5_connect_bytes(echo), socks5_reply(1), FailureCategory::RouteHop, "raw handshake"},
      {fmt::format("http://127.0.0.1:{}", echo), ProtocolId::Http,
       fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo),
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", FailureCategory::RouteHop,
       "http handshake"},
  };
  for (const auto& c : cases) {
    auto upstream = make_upstream("u", c.chain);
    auto cfg = config({c.inbound}, routing_to(RouteActionSpec::upstream_group(UpstreamGroupId("g")),
                                              {}, {upstream}));
    // 300 ms keeps the timeout cases short; the check on elapsed time below relies on this value.
    cfg.connect_timeout = 300ms;
    metrics_->failures.clear();
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, c.request);
      EXPECT_EQ(co_await read_to_eof(s), c.reply) << c.chain;
    };
    const auto started = std::chrono::steady_clock::now();
    const SessionReport r = serve(std::move(cfg), client);
    if (c.failure == FailureCategory::RouteTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << c.chain;
    }
    EXPECT_EQ(r.route, "error") << c.chain;
    EXPECT_EQ(r.failure, c.failure) << c.chain;
    EXPECT_EQ(metrics_->failures, std::vector<std::string>{c.metric}) << c.chain;
    // Whatever the failure, the upstream holds neither a pending nor an active lease afterwards.
    EXPECT_EQ(upstream->pending() + upstream->active(), 0u) << c.chain;
  }
}

// A SOCKS5 proxy made of serve_connection itself, for chains in unit tests
// (the interop tests run chains through third-party proxies).
Task<void> inner_proxy_session(tcp::socket s) {
  // No metrics are set, so the inner proxy's sessions touch none of the fixture's counters; they
  // do emit events into the same capture.
  ConnectionConfig c;
  c.listener_name = "inner";
  c.handshake_timeout = 5s;
  c.connect_timeout = 5s;
  c.routing = routing_to(RouteActionSpec::direct());
  c.protocols = std::make_shared<const std::vector<ProtocolId>>(
      std::vector<ProtocolId>{ProtocolId::Socks5, ProtocolId::Socks4, ProtocolId::Http});
  (void)co_await serve_connection(std::make_unique<base::TcpStream>(std::move(s)), std::move(c));
}

TEST_F(ServeTest, UpstreamChainHoldsItsLeaseForTheSession) {
  const auto echo = listen(echo_session);
  const auto inner = listen(inner_proxy_session);
  // All three hops are the same inner proxy: reached by SOCKS5, it opens an HTTP CONNECT to
  // itself, which opens a SOCKS4 connection to itself, which connects to the echo target.
  auto upstream = make_upstream(
      "u", fmt::format("socks5://127.0.0.1:{}__http://127.0.0.1:{}__socks4://127.0.0.1:{}", inner,
                       inner, inner));
  auto cfg =
      config({ProtocolId::Http},
             routing_to(RouteActionSpec::upstream_group(UpstreamGroupId("g")), {}, {upstream}));
  std::uint64_t active_during = 0;
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", echo));
    EXPECT_EQ(co_await read_n(s, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    co_await write_text(s, "abc");
    EXPECT_EQ(co_await read_n(s, 3), "abc");
    // Sampled while the tunnel carries data: the session holds its one active lease for as long as
    // it lives.
    active_during = upstream->active();
    s.shutdown(tcp::socket::shutdown_send);
    co_await read_to_eof(s);
  };
  const SessionReport r = serve(std::move(cfg), client);
  EXPECT_EQ(r.route, "upstream(g/u)");
  EXPECT_EQ(r.upstream_group, "g");
  EXPECT_EQ(r.upstream, "u");
  EXPECT_EQ(r.bytes_upstream, 3u);
  EXPECT_EQ(r.bytes_downstream, 3u);
  EXPECT_EQ(r.outcome, SessionOutcome::Completed);
  EXPECT_EQ(active_during, 1u);
  EXPECT_EQ(upstream->active() + upstream->pending(), 0u);
  EXPECT_EQ(metrics_->decisions, std::vector<std::string>{"default upstream selected"});
  // The upstream open is labelled by the first hop's protocol.
  EXPECT_EQ(metrics_->opens, std::vector<std::string>{"socks5 success"});
  // The inner proxy's own sessions report "direct".
  std::vector<base::Event> outer;
  // The inner proxy's three sessions also complete, with route "direct"; only the outer session
  // has the upstream route.
  for (auto& e : events_.with_message("connection completed")) {
    if (e.field("route") == "upstream(g/u)") outer.push_back(e);
  }
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].field("upstream_group"), "Some(\"g\")");
  EXPECT_EQ(outer[0].field("upstream"), "Some(\"u\")");
}

// The hop handlers that open upstream chains are kept between sessions; a
// session whose configuration has other Shadowsocks counters must count into
// its own, also after sessions of another configuration ran in between.
TEST_F(ServeTest, UpstreamHopsCountIntoTheirOwnConfigurationsCounters) {
  const auto echo = listen(echo_session);
  auto upstream = make_upstream("u", fmt::format("ss://rc4-md5:pw@127.0.0.1:{}", echo));
  auto routing = routing_to(RouteActionSpec::upstream_group(UpstreamGroupId("g")), {}, {upstream});
  auto first = std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  auto second = std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  // Runs with `first`, `first`, `second`, `first`. Each session counts into the counters of its
  // own config, giving 3 and 1 even though handlers are kept between sessions.
  for (const auto& counters : {first, first, second, first}) {
    auto cfg = config({ProtocolId::Socks5}, routing);
    cfg.shadowsocks_metrics = counters;
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, socks5_connect_bytes(echo));
      // The Shadowsocks hop fails, so the SOCKS5 client gets REP 1 and end of stream.
      EXPECT_EQ(co_await read_to_eof(s), socks5_reply(1));
    };
    const SessionReport r = serve(std::move(cfg), client);
    EXPECT_EQ(r.failure, FailureCategory::RouteHop);
  }
  EXPECT_EQ(first->tcp_unsupported_method_rejects_total.load(), 3u);
  EXPECT_EQ(second->tcp_unsupported_method_rejects_total.load(), 1u);
}

TEST_F(ServeTest, GroupFallbackToDirectIsDescribed) {
  const auto echo = listen(echo_session);
  // The only member is disabled, so the group has nobody to pick and its Direct fallback applies;
  // the member's port 1 is never contacted.
  auto upstream = make_upstream("u", "socks5://127.0.0.1:1");
  upstream->set_enabled(false);
  auto cfg =
      config({ProtocolId::Socks5}, routing_to(RouteActionSpec::upstream_group(UpstreamGroupId("g")),
                                              {}, {upstream}, GroupFallback::Direct));
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s, socks5_connect_bytes(echo));
    EXPECT_EQ(co_await read_n(s, kSocks5Success.size()), kSocks5Success);
    s.shutdown(tcp::socket::shutdown_send);
    co_await read_to_eof(s);
  };
  const SessionReport r = serve(std::move(cfg), client);
  EXPECT_EQ(r.route, "direct(fallback)");
  EXPECT_EQ(r.selection_reason, SelectionReason::DirectFallback);
}

TEST_F(ServeTest, HttpForwardKeepsTheConnectionAndRoutesEachRequest) {
  const auto origin = listen(origin_session);
  const std::string first =
      fmt::format("GET http://127.0.0.1:{}/a HTTP/1.1\r\nHost: x\r\n\r\n", origin);
  const std::string second = fmt::format(
      "POST http://127.0.0.1:{}/b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz", origin);
  // The client receives the origin's response with Connection: close added, yet the same client
  // connection still carries the second request.
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto cfg = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s, first);
    EXPECT_EQ(co_await read_n(s, response.size()), response);
    co_await write_text(s, second);
    EXPECT_EQ(co_await read_n(s, response.size()), response);
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_eof(s), "");
  };
  const SessionReport r = serve(std::move(cfg), client);
  // Each forwarded head is rewritten to origin form with Connection: close added. Upstream bytes
  // are both heads plus the 3-byte body "xyz"; downstream bytes are both responses as rewritten.
  const std::string head_a = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string head_b =
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(r.route, "direct");
  EXPECT_EQ(r.protocol, std::nullopt);
  EXPECT_EQ(r.bytes_upstream, head_a.size() + head_b.size() + 3);
  EXPECT_EQ(r.bytes_downstream, 2 * response.size());
  EXPECT_EQ(r.outcome, SessionOutcome::Completed);
  // Each forwarded request is routed on its own, so two decisions are recorded.
  EXPECT_EQ(metrics_->decisions.size(), 2u);
  EXPECT_EQ(events_.with_message(fmt::format("forward proxy to 127.0.0.1:{}", origin)).size(), 1u);
}

TEST_F(ServeTest, HttpForwardRefusedAfterAForwardedRequestCarriesNoBytes) {
  const auto origin = listen(origin_session);
  auto cfg = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct(), {reject_port(81)}));
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s, fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n", origin));
    // 62 is the length of the forwarded "hello" response with its added Connection: close.
    co_await read_n(s, 62);
    co_await write_text(s, "GET http://127.0.0.1:81/ HTTP/1.1\r\n\r\n");
    // The second request hits the reject rule on port 81: a 403 response, then the connection
    // closes.
    EXPECT_EQ(co_await read_to_eof(s), "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  };
  const SessionReport r = serve(std::move(cfg), client);
  // The report describes the refused request only: its route, its target and zero bytes. The first
  // request's bytes are not counted.
  EXPECT_EQ(r.route, "reject");
  EXPECT_EQ(r.target, "127.0.0.1:81");
  EXPECT_EQ(r.protocol, std::nullopt);
  EXPECT_EQ(r.bytes_upstream + r.bytes_downstream, 0u);
  EXPECT_EQ(r.failure, FailureCategory::PolicyDenied);
}

TEST_F(ServeTest, HttpForwardEndsEachWayAsReported) {
  const auto keep_alive = listen(origin_session);
  const auto http10 = listen(http10_origin_session);
  const auto mute = listen(mute_origin_session);
  const auto silent = listen(silent_session);
  constexpr std::uint16_t kSlowPort = 81;  // routed through a hop that never answers
  auto slow = make_upstream("slow", fmt::format("socks5://127.0.0.1:{}", silent));
  const auto get = [](std::uint16_t port) {
    return fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", port);
  };
  const std::string get_head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // 1073741825 is 2^30 + 1, one byte above 1 GiB. The head is still forwarded, and counted in the
  // upstream bytes, before the session ends as a protocol error.
  const std::string post_head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741825\r\nConnection: close\r\n\r\n";
  const std::string hello =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  struct Case {
    const char* name;
    std::string first;
    std::string first_reply;  // read before the second request goes out
    std::string second;
    std::string rest;  // everything the client reads after that, to end of stream
    std::string route;
    SessionOutcome outcome;
    std::optional<FailureCategory> failure;
    std::size_t up;
    std::size_t down;
  };
  // A mute origin yields RelayFailed with only the head counted. In the last case the first
  // request succeeds, and the second, to port 81, is routed through the silent hop and times out
  // after 300 ms with a 504; the report then describes only that request.
  const Case cases[] = {
      {"HTTP/1.0 origin without Keep-Alive", get(http10), "", "", ok, "direct",
       SessionOutcome::Completed, std::nullopt, get_head.size(), ok.size()},
      {"origin closes without answering", get(mute), "", "", "", "direct",
       SessionOutcome::RelayFailed, FailureCategory::Relay, get_head.size(), 0},
      {"body over the limit",
       fmt::format("POST http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n"
                   "Content-Length: 1073741825\r\n\r\n",
                   keep_alive),
       "", "", "", "direct", SessionOutcome::ClientProtocolError, FailureCategory::Protocol,
       post_head.size(), 0},
      {"second request times out", get(keep_alive), hello, get(kSlowPort),
       "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n", "error",
       SessionOutcome::RouteFailed, FailureCategory::RouteTimeout, 0, 0},
  };
  for (const auto& c : cases) {
    // Port 81 goes to group "g", whose only member is the SOCKS5 hop that never answers.
    const CompiledRule slow_rule{RuleId("slow"),
                                 MatchExpr::destination_port(PortMatcher::single(kSlowPort)),
                                 RouteActionSpec::upstream_group(UpstreamGroupId("g"))};
    auto cfg =
        config({ProtocolId::Http}, routing_to(RouteActionSpec::direct(), {slow_rule}, {slow}));
    cfg.connect_timeout = 300ms;
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, c.first);
      if (!c.first_reply.empty()) {
        EXPECT_EQ(co_await read_n(s, c.first_reply.size()), c.first_reply) << c.name;
      }
      if (!c.second.empty()) co_await write_text(s, c.second);
      EXPECT_EQ(co_await read_to_eof(s), c.rest) << c.name;
    };
    const SessionReport r = serve(std::move(cfg), client);
    EXPECT_EQ(r.route, c.route) << c.name;
    EXPECT_EQ(r.protocol, std::nullopt) << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name;
    EXPECT_EQ(r.bytes_upstream, c.up) << c.name;
    EXPECT_EQ(r.bytes_downstream, c.down) << c.name;
  }
}

// Responses without a body end at their head, interim responses go on
// unchanged before the final one, a response whose length is ambiguous
// becomes the proxy's 502, and an HTTP/1.0 client without keep-alive is
// closed after its response. The origin keeps its socket open throughout,
// so nothing here ends because the origin closed.
TEST_F(ServeTest, HttpForwardFramesResponsesAndClosesAsTheRfcSays) {
  const std::string close = "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;  // with "{}" for the origin's port
    std::string origin_reply;
    std::string client_sees;  // to end of stream
    SessionOutcome outcome;
  };
  const std::string head_reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n";
  // The canned origin never closes, so every case must end through response framing: HEAD, 304 and
  // 204 end at the head, 100 Continue goes through before the final response, Keep-Alive is
  // replaced by Connection: close, and a duplicate or non-numeric Content-Length becomes the
  // proxy's 502.
  const Case cases[] = {
      {"HEAD with a length", "HEAD http://127.0.0.1:{}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       head_reply + "\r\n", head_reply + close, SessionOutcome::Completed},
      {"304 with a length", "GET http://127.0.0.1:{}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n" + close, SessionOutcome::Completed},
      {"204", "GET http://127.0.0.1:{}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + close,
       SessionOutcome::Completed},
      {"100 Continue",
       "POST http://127.0.0.1:{}/ HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: "
       "x\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "ok",
       SessionOutcome::Completed},
      {"conflicting lengths", "GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
       std::string(kHttpBadGateway), SessionOutcome::RelayFailed},
      {"invalid length", "GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0x2\r\n\r\nok", std::string(kHttpBadGateway),
       SessionOutcome::RelayFailed},
      {"HTTP/1.0 client without keep-alive", "GET http://127.0.0.1:{}/ HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "ok", SessionOutcome::Completed},
  };
  for (const auto& c : cases) {
    auto origin = std::make_shared<CannedOrigin>();
    origin->reply = c.origin_reply;
    const auto port = listen_canned(origin);
    auto cfg = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
    auto client = [&](tcp::socket& s) -> Task<void> {
      // fmt::runtime is needed because the case's text is not a compile-time format string.
      co_await write_text(s, fmt::format(fmt::runtime(c.request), port));
      EXPECT_EQ(co_await read_to_eof(s), c.client_sees) << c.name;
    };
    const SessionReport r = serve(std::move(cfg), client);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.outcome == SessionOutcome::Completed) {
      // For completed sessions the downstream count is exactly what the client received, added
      // header included.
      EXPECT_EQ(r.bytes_downstream, c.client_sees.size()) << c.name;
    }
  }
}

// A request whose body framing is ambiguous is answered 400 and nothing of
// it reaches an origin; the first request of a connection and a later one
// alike. A chunked request reaches the origin with one Transfer-Encoding.
TEST_F(ServeTest, HttpForwardRefusesAmbiguousRequestFraming) {
  const std::string bad_request(kHttpBadRequest);
  // Content-Length together with Transfer-Encoding, a coding list that ends in something other
  // than chunked, a coding that is not chunked at all, two different lengths, and a length that is
  // not a number.
  const std::string ambiguous[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: five\r\n",
  };
  for (const auto& framing : ambiguous) {
    for (const bool first : {true, false}) {
      auto origin = std::make_shared<CannedOrigin>();
      origin->reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      const auto port = listen_canned(origin);
      auto cfg = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
      const std::string request = fmt::format(
          "POST http://127.0.0.1:{}/ HTTP/1.1\r\n{}\r\n5\r\nabcde\r\n0\r\n\r\n", port, framing);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      auto client = [&](tcp::socket& s) -> Task<void> {
        // When `first` is false, a plain GET goes first and opens one origin connection, so the
        // ambiguous POST arrives as a later request on a session already forwarding.
        if (!first) {
          co_await write_text(s, fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n", port));
          EXPECT_EQ(co_await read_n(s, ok.size()), ok);
        }
        co_await write_text(s, request);
        EXPECT_EQ(co_await read_to_eof(s), bad_request) << framing;
      };
      serve(std::move(cfg), client);
      std::lock_guard lock(origin->mu);
      // The refused POST opens no origin connection of its own, and no byte of it appears in what
      // the origin read.
      EXPECT_EQ(origin->connections, first ? 0 : 1) << framing;
      EXPECT_EQ(origin->seen.find("POST"), std::string::npos) << framing;
    }
  }

  auto origin = std::make_shared<CannedOrigin>();
  origin->reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const auto port = listen_canned(origin);
  auto cfg = config({ProtocolId::Http}, routing_to(RouteActionSpec::direct()));
  // The duplicate chunked headers collapse into one, and the Connection header that named
  // Transfer-Encoding reaches the origin as a plain Connection: close.
  auto client = [&](tcp::socket& s) -> Task<void> {
    co_await write_text(s,
                        fmt::format("POST http://127.0.0.1:{}/ HTTP/1.1\r\n"
                                    "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                                    "Connection: close, Transfer-Encoding\r\n\r\n"
                                    "5\r\nabcde\r\n0\r\n\r\n",
                                    port));
    co_await read_to_eof(s);
  };
  const SessionReport r = serve(std::move(cfg), client);
  EXPECT_EQ(r.outcome, SessionOutcome::Completed);
  std::lock_guard lock(origin->mu);
  EXPECT_EQ(origin->seen,
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5\r\nabcde\r\n0\r\n\r\n");
}

TEST_F(ServeTest, UdpAssociateIsRefusedWithTheDeclaredAddress) {
  auto cfg = config({ProtocolId::Socks5}, routing_to(RouteActionSpec::direct()));
  auto client = [&](tcp::socket& s) -> Task<void> {
    const std::string request = bytes({5, 1, 0, 5, 3, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
    const std::string expected = bytes({5, 0, 5, 2, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
    co_await write_text(s, request);
    const std::string reply = co_await read_to_eof(s);
    EXPECT_EQ(reply, expected);
  };
  const SessionReport r = serve(std::move(cfg), client);
  EXPECT_EQ(r.route, "udp_associate_disabled");
  EXPECT_EQ(r.protocol, "socks5");
  EXPECT_EQ(r.outcome, SessionOutcome::RouteFailed);
  EXPECT_EQ(r.failure, FailureCategory::Protocol);
}

// A UdpService that answers as told.
class ScriptedUdpService final : public UdpService {
 public:
  // Disabled reports the service as off, Fail returns an association-limit error, Hang never
  // answers, and Create returns an association.
  enum class Answer { Disabled, Fail, Hang, Create };
  explicit ScriptedUdpService(Answer answer) : answer_(answer) {}
  Task<std::expected<UdpAssociationHandle, udp::UdpError>> create_association(
      std::string, tcp::endpoint, std::optional<core::TargetAddr>, core::ClientIdentity,
      std::uint64_t) override {
    // The fresh token is never cancelled, so only the session's own timeout ends the wait.
    if (answer_ == Answer::Hang) co_await base::CancellationToken().cancelled();
    if (answer_ == Answer::Fail) {
      co_return std::unexpected(udp::UdpError(udp::UdpError::Kind::AssociationLimitExceeded));
    }
    UdpAssociationHandle handle;
    // 0x15b3 is port 5555; the success reply carries it as bytes 0x15, 0xb3.
    handle.relay_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0x15b3);
    // The handle shares the service's token, so cancelling `token` ends the association and the
    // session watching it.
    handle.cancel_token = token;
    handle.id = 9;
    co_return handle;
  }
  bool is_enabled() const override { return answer_ != Answer::Disabled; }
  Task<std::size_t> active_count() const override { co_return 0; }
  base::CancellationToken token;

 private:
  Answer answer_;
};

TEST_F(ServeTest, UdpAssociateRepliesWatchesTheControlConnectionAndReports) {
  using A = ScriptedUdpService::Answer;
  struct Case {
    const char* name;
    A answer;
    bool service_cancels;  // else the client closes the control connection
    std::string reply;
    std::string route;
    SessionOutcome outcome;
    std::optional<FailureCategory> failure;
    const char* event;
  };
  const std::string refused_head = bytes({5, 0, 5});
  // A disabled service gets REP 2; a failure or a hang gets REP 1, the hang after the 300 ms
  // connect timeout and reported as HandshakeTimedOut with RouteTimeout. A created association
  // answers REP 0 with the relay address, then lasts until the client closes or the service
  // cancels.
  const std::vector<Case> cases{
      {"disabled", A::Disabled, false, refused_head + bytes({2, 0, 1, 0, 0, 0, 0, 0, 0}),
       "udp_associate_disabled", SessionOutcome::RouteFailed, FailureCategory::Protocol,
       "UDP ASSOCIATE rejected: UDP service not available"},
      {"limit", A::Fail, false, refused_head + bytes({1, 0, 1, 0, 0, 0, 0, 0, 0}),
       "udp_associate_failed", SessionOutcome::RouteFailed, FailureCategory::Protocol,
       "UDP ASSOCIATE failed: association limit exceeded"},
      {"no answer", A::Hang, false, refused_head + bytes({1, 0, 1, 0, 0, 0, 0, 0, 0}),
       "udp_associate_timeout", SessionOutcome::HandshakeTimedOut, FailureCategory::RouteTimeout,
       "UDP ASSOCIATE failed: timeout"},
      {"client ends", A::Create, false, refused_head + bytes({0, 0, 1, 127, 0, 0, 1, 0x15, 0xb3}),
       "udp_associate", SessionOutcome::Completed, std::nullopt,
       "TCP control connection closed by client"},
      {"association ends", A::Create, true,
       refused_head + bytes({0, 0, 1, 127, 0, 0, 1, 0x15, 0xb3}), "udp_associate",
       SessionOutcome::Completed, std::nullopt, "UDP association cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<ScriptedUdpService>(c.answer);
    auto cfg = config({ProtocolId::Socks5}, routing_to(RouteActionSpec::direct()));
    cfg.connect_timeout = 300ms;
    cfg.udp_service = service;
    const std::string request = bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    auto client = [&](tcp::socket& s) -> Task<void> {
      co_await write_text(s, request);
      EXPECT_EQ(co_await read_n(s, c.reply.size()), c.reply);
      // In the other cases the session has already ended.
      if (c.answer != A::Create) co_return;
      if (c.service_cancels) {
        service->token.cancel();
        // The session ends and closes the control connection.
        EXPECT_EQ(co_await read_to_eof(s), "");
      }
    };
    const SessionReport r = serve(std::move(cfg), client);
    EXPECT_EQ(r.route, c.route);
    EXPECT_EQ(r.protocol, "socks5");
    EXPECT_EQ(r.target, std::nullopt);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.bytes_upstream + r.bytes_downstream, 0u);
    EXPECT_FALSE(events_.with_message(c.event).empty());
    if (c.answer == A::Create) {
      // However the association ended, the token ends up cancelled, including when only the client
      // closed the control connection.
      EXPECT_TRUE(service->token.is_cancelled());
      EXPECT_FALSE(
          events_.with_message("UDP ASSOCIATE established, keeping TCP control connection alive")
              .empty());
    }
  }
}

// The service cancelling a relayed session closes both of its streams.
Task<void> cancellable_serve(base::StreamPtr s, ConnectionConfig c, base::CancellationToken token) {
  // Wrapping serve_connection in a task lets run_until_cancelled stop it when `token` fires; the
  // report is discarded.
  auto serve = [](base::StreamPtr s, ConnectionConfig c) -> Task<void> {
    (void)co_await serve_connection(std::move(s), std::move(c));
  };
  auto task = serve(std::move(s), std::move(c));
  (void)co_await base::run_until_cancelled(token, std::move(task));
}

// What a target does until the proxy closes its end; it then hands over
// everything it read.
enum class TargetRole { Silent, Origin, Echo };

// Origin reads one head and answers it once, Echo returns everything, Silent only reads. Whatever
// the role, it keeps reading until the proxy closes its end and then fulfils the promise with
// every byte it read.
Task<void> recording_target(tcp::socket s, TargetRole role,
                            std::shared_ptr<std::promise<std::string>> seen) {
  std::string got;
  if (role == TargetRole::Origin) {
    got = co_await read_head(s);
    co_await write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf.data(), n);
    if (ec) break;
    if (role == TargetRole::Echo)
      co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
  }
  seen->set_value(std::move(got));
}

TEST_F(ServeTest, CancellationClosesClientAndTargetStreams) {
  // This one acceptor is the target of every case and also serves as the SOCKS5 hop in the
  // through_hop case.
  auto acceptor = std::make_shared<tcp::acceptor>(
      rt_->context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptors_.push_back(acceptor);
  const auto port = acceptor->local_endpoint().port();
  struct Case {
    const char* stage;
    ProtocolId protocol;
    bool through_hop;  // routed through a SOCKS5 hop at the target's port
    std::string request;
    std::optional<TargetRole> role;         // none: the session never reaches a target
    std::string reply;                      // read before the cancel
    std::string payload;                    // then sent and echoed back
    std::optional<std::string> target_saw;  // none: whatever it was, as long as it ends
  };
  // "accept stage" sends half a greeting, so the session is still in its handshake. "opening the
  // route" sends CONNECT to port 9, but the route goes through a silent hop, so the client only
  // ever gets the method answer. "relaying" makes one echo round trip first. The HTTP case ends
  // waiting for a next request after one forwarded response.
  const Case cases[] = {
      {"accept stage", ProtocolId::Socks5, false, bytes({5, 1}), std::nullopt, "", "", ""},
      {"opening the route", ProtocolId::Socks5, true, socks5_connect_bytes(9), TargetRole::Silent,
       bytes({5, 0}), "", std::nullopt},
      {"relaying", ProtocolId::Socks5, false, socks5_connect_bytes(port), TargetRole::Echo,
       kSocks5Success, "data", "data"},
      {"waiting for the next forwarded request", ProtocolId::Http, false,
       fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", port),
       TargetRole::Origin, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto routing =
        c.through_hop
            ? routing_to(RouteActionSpec::upstream_group(UpstreamGroupId("g")), {},
                         {make_upstream("hop", fmt::format("socks5://127.0.0.1:{}", port))})
            : routing_to(RouteActionSpec::direct());
    auto cfg = config({c.protocol}, std::move(routing));
    auto target_seen = std::make_shared<std::promise<std::string>>();
    auto target_future = target_seen->get_future();
    base::CancellationToken token;
    auto steps = [&]() -> Task<std::string> {
      auto pair = co_await testing::tcp_pair();
      auto ex = co_await asio::this_coro::executor;
      base::spawn(ex, cancellable_serve(std::make_unique<base::TcpStream>(std::move(pair.second)),
                                        std::move(cfg), token));
      co_await write_text(pair.first, c.request);
      if (c.role) {
        // Accepts the proxy's connection, either to the target or to the hop, and records what
        // reaches it.
        auto [ec, target] = co_await acceptor->async_accept(kTuple);
        base::spawn(ex, recording_target(std::move(target), *c.role, target_seen));
      }
      EXPECT_EQ(co_await read_n(pair.first, c.reply.size()), c.reply) << c.stage;
      if (!c.payload.empty()) {
        co_await write_text(pair.first, c.payload);
        EXPECT_EQ(co_await read_n(pair.first, c.payload.size()), c.payload) << c.stage;
      }
      // After the cancel the client must read end of stream with no further bytes, and the
      // target's reads must end within 5 s.
      token.cancel();
      co_return co_await read_to_eof(pair.first);
    };
    auto run = steps();
    // The whole exchange is bounded by 10 s, so a session that ignores the cancel fails the case
    // instead of hanging it.
    auto finished = rt_->block_on(base::with_timeout(10s, std::move(run)));
    ASSERT_TRUE(finished) << c.stage;
    EXPECT_EQ(*finished, "") << c.stage;
    if (c.role) {
      ASSERT_EQ(target_future.wait_for(5s), std::future_status::ready) << c.stage;
      const std::string saw = target_future.get();
      if (c.target_saw) {
        EXPECT_EQ(saw, *c.target_saw) << c.stage;
      }
    }
  }
  // Cancelled sessions are the caller's to report.
  EXPECT_EQ(metrics_->starts, 4);
  for (const auto& r : metrics_->sessions) {
    ADD_FAILURE() << "reported after the cancel: " << r.route << " " << debug_name(r.outcome);
  }
}

}  // namespace
}  // namespace wayvane::server
