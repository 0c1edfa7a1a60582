// The admin endpoint over real sockets: keep-alive and pipelining, HEAD,
// Expect: 100-continue, the body limit, half-closed clients, unparsable
// requests, the per-connection time limit and the end of the accept loop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "fixture.h"
#include "support/blocking_io.h"
#include "wayvane/admin/routes.h"
#include "wayvane/admin/server.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"

namespace wayvane::testing {
namespace {

using namespace std::chrono_literals;

// A blocking client with a receive time limit, so a missing answer fails
// the test instead of hanging it.
class Client {
 public:
  // Opens a TCP socket and connects to the loopback address on `port`; `connected_` is true only
  // when connect returns 0, so a port with no listener leaves it false, which the cancelled-token
  // test relies on.
  explicit Client(std::uint16_t port, long receive_limit_seconds = 15)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // With SO_RCVTIMEO set, a recv that waits this many seconds without data returns -1, so `fill`
    // reports false and a missing answer ends the read instead of blocking the test forever.
    timeval limit{receive_limit_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool send(std::string_view data) { return send_all(fd_, data.data(), data.size()); }
  // Half-closes the socket: the server reads end of stream but can still write its answers back on
  // the same connection.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // One response: its head (status line and headers) and its body, read by
  // Content-Length (none for HEAD). Empty head on end of stream.
  struct Response {
    std::string head;
    std::string body;
    // For a head like "HTTP/1.1 200 OK\r\n…", the first 9 characters are "HTTP/1.1 ", so substr(9,
    // 3) is "200"; a head of 12 characters or fewer, including the empty head left at end of
    // stream, gives 0.
    unsigned status() const { return head.size() > 12 ? std::stoul(head.substr(9, 3)) : 0; }
  };
  Response read_response(bool head_only = false) {
    Response res;
    std::size_t end;
    // Reads until the blank line that ends a head is buffered; any bytes after it stay in
    // `pending_` for the next call, which is how pipelined answers arriving in one segment are
    // split apart.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return res;
    }
    res.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::smatch m;
    std::size_t length = 0;
    // The match is case-sensitive and needs this exact spelling; a head without the header leaves
    // the length at 0, so the body stays empty.
    if (std::regex_search(res.head, m, std::regex("Content-Length: (\\d+)\r\n"))) {
      length = std::stoul(m[1]);
    }
    // For HEAD and for an interim 100 answer, the declared length describes no body that follows,
    // so reading it would swallow the start of the next response.
    if (head_only) return res;
    // If the stream ends before the whole body arrives, the response comes back with its head set
    // and its body empty.
    while (pending_.size() < length) {
      if (!fill()) return res;
    }
    res.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return res;
  }
  // True when the server ended the connection (and sent nothing more).
  bool at_end() { return pending_.empty() && !fill(); }

 private:
  // Appends at most one recv of up to 4096 bytes; returns false on end of stream (0), on an error,
  // or when the receive limit expires (-1).
  bool fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// `extra` must be whole header lines, each ending in CR LF, because the format closes the head
// right after it. For example, post("/x", "[]") yields "…Content-Length: 2\r\n\r\n[]".
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: admin\r\nContent-Length: {}\r\n{}\r\n{}", path,
                     body.size(), extra, body);
}

// An endpoint on a runtime of its own, serving a configuration without
// listeners; stopped by its token when the test ends.
class Endpoint {
 public:
  // The configuration names a listener "l" with protocol "http", which the route-explain bodies in
  // the tests refer to. The server binds to port 0, and the runtime has two threads.
  explicit Endpoint(
      std::chrono::steady_clock::duration limit = admin::AdminServer::kConnectionTimeLimit)
      : fixture_(
            "[admin]\nbind = \"127.0.0.1:0\"\n"
            "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"http\"]\n"),
        runtime_(2, "admin-test") {
    fixture_.runtime_state->ready.store(true);
    auto server = admin::AdminServer::bind(runtime_.executor(), "127.0.0.1:0", token_);
    // A failed bind throws from the constructor, so the test fails with the bind error's text.
    if (!server) throw std::runtime_error(server.error().to_string());
    // Binding to port 0 lets the system pick a port; the clients connect to the one actually
    // bound.
    port_ = server->local_addr()->port();
    // The limit has to be set here, because the next statement moves the server into the run
    // coroutine.
    server->set_connection_time_limit(limit);
    // With use_future, `done_` becomes ready when the accept loop returns and holds its result.
    done_ = boost::asio::co_spawn(runtime_.make_strand(),
                                  admin::AdminServer::run(std::move(*server), fixture_.state),
                                  boost::asio::use_future);
  }
  // Cancelling the token ends the accept loop. The valid() check is needed because the cancel test
  // calls get(), which leaves the future invalid.
  ~Endpoint() {
    token_.cancel();
    if (done_.valid()) done_.wait_for(5s);
  }
  std::uint16_t port() const { return port_; }
  AdminFixture& fixture() { return fixture_; }
  base::CancellationToken& token() { return token_; }
  std::future<std::expected<void, admin::AdminError>>& done() { return done_; }

 private:
  // Members are destroyed in reverse order, so `done_` and `token_` go first, then `runtime_`, and
  // `fixture_` last.
  AdminFixture fixture_;
  base::Runtime runtime_;
  base::CancellationToken token_;
  std::uint16_t port_ = 0;
  std::future<std::expected<void, admin::AdminError>> done_;
};

TEST(AdminServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.connected());
  // All three requests go out in a single write, so the server has to parse them one after another
  // from the same buffer.
  ASSERT_TRUE(
      client.send("GET /-/ready HTTP/1.1\r\nHost: admin\r\n\r\n"
                  "GET /-/health HTTP/1.1\r\nHost: admin\r\n\r\n" +
                  post("/-/route-explain", "[]")));
  const auto first = client.read_response();
  const auto second = client.read_response();
  const auto third = client.read_response();
  EXPECT_EQ(first.status(), 200u);
  EXPECT_EQ(first.body, "ready");
  EXPECT_EQ(second.body, "ok");
  // The body "[]" is a JSON array with no "target" field, so the server refuses it.
  EXPECT_EQ(third.status(), 400u);
  EXPECT_EQ(third.body, R"({"error":"missing 'target' field"})");
  // What the HTTP layer adds: the length and an IMF-fixdate.
  EXPECT_TRUE(std::regex_search(first.head,
                                std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                           "[A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")))
      << first.head;
  EXPECT_NE(first.head.find("Content-Type: text/plain\r\n"), std::string::npos) << first.head;
  // "ready" is 5 bytes long.
  EXPECT_NE(first.head.find("Content-Length: 5\r\n"), std::string::npos) << first.head;
}

TEST(AdminServer, HeadGetsTheHeadersOfGetWithoutTheBody) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("HEAD /-/health HTTP/1.1\r\nHost: admin\r\n\r\n"));
  const auto head = client.read_response(true);
  EXPECT_EQ(head.status(), 200u);
  // HEAD reports the length GET would send: "ok" is 2 bytes.
  EXPECT_NE(head.head.find("Content-Length: 2\r\n"), std::string::npos) << head.head;
  // No body came: the next answer on the connection follows at once.
  ASSERT_TRUE(client.send("GET /-/health HTTP/1.1\r\nHost: admin\r\n\r\n"));
  const auto get = client.read_response();
  EXPECT_EQ(get.status(), 200u);
  EXPECT_EQ(get.body, "ok");
}

TEST(AdminServer, BodyLimitAndContinue) {
  Endpoint endpoint;
  // 16,384 bytes of JSON are read whole (a string padded with spaces).
  const std::string at_limit = R"({"target":"a.example:80","listener":"l","protocol":"http"})" +
                               std::string(admin::kBodyLimit - 58, ' ');
  // The JSON literal is 58 bytes, so this holds only while kBodyLimit is 16,384; it stops the test
  // before it sends sizes that no longer sit at the limit.
  ASSERT_EQ(at_limit.size(), 16384u);
  {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(post("/-/route-explain", at_limit)));
    EXPECT_EQ(client.read_response().status(), 200u);
  }
  // One byte more: refused by its declared length, then the connection ends.
  {
    Client client(endpoint.port());
    // The declared length is 16,385, one byte past the limit, so the refusal comes from the header
    // before any body is read.
    ASSERT_TRUE(client.send(post("/-/route-explain", at_limit + " ")));
    const auto res = client.read_response();
    EXPECT_EQ(res.status(), 413u);
    EXPECT_EQ(res.body, R"({"error":"request body too large"})");
    EXPECT_NE(res.head.find("Connection: close\r\n"), std::string::npos) << res.head;
    EXPECT_TRUE(client.at_end());
  }
  // A chunked body is counted as it arrives.
  {
    Client client(endpoint.port());
    // The chunks are 16,000 bytes (hex 3e80) and 385 bytes (hex 181); the first fits under the
    // limit, and the second brings the total to 16,385, one byte over.
    ASSERT_TRUE(client.send(fmt::format(
        "POST /-/route-explain HTTP/1.1\r\nHost: admin\r\nTransfer-Encoding: chunked\r\n\r\n"
        "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        16000, std::string(16000, ' '), 385, std::string(385, ' '))));
    const auto res = client.read_response();
    EXPECT_EQ(res.status(), 413u);
    EXPECT_EQ(res.body, R"({"error":"request body too large"})");
  }
  // Expect: 100-continue: the interim answer, then the real one.
  {
    Client client(endpoint.port());
    const std::string body = R"({"target":"a.example:80","listener":"l","protocol":"socks5"})";
    // Only the head is sent, so the body has to wait for the server's 100 answer, which carries no
    // body and is read with head_only.
    ASSERT_TRUE(client.send(
        fmt::format("POST /-/route-explain HTTP/1.1\r\nHost: admin\r\nExpect: 100-continue\r\n"
                    "Content-Length: {}\r\n\r\n",
                    body.size())));
    const auto interim = client.read_response(true);
    EXPECT_EQ(interim.status(), 100u) << interim.head;
    ASSERT_TRUE(client.send(body));
    const auto res = client.read_response();
    EXPECT_EQ(res.status(), 200u);
    EXPECT_NE(res.body.find(R"("action":"direct")"), std::string::npos) << res.body;
  }
}

// An HTTP/1.0 client knows no interim answers: it would take "100 Continue"
// for the final one.
TEST(AdminServer, ContinueGoesToHttp11ClientsOnly) {
  Endpoint endpoint;
  const std::string body = R"({"target":"a.example:80","listener":"l","protocol":"socks5"})";
  Client client(endpoint.port());
  // The body is sent along with the head. The server must not send a 100 answer first, and it
  // closes the connection after an HTTP/1.0 request.
  ASSERT_TRUE(
      client.send(fmt::format("POST /-/route-explain HTTP/1.0\r\nExpect: 100-continue\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              body.size(), body)));
  const auto res = client.read_response();
  EXPECT_TRUE(res.head.starts_with("HTTP/1.0 200 OK\r\n")) << res.head;
  EXPECT_NE(res.body.find(R"("action":"direct")"), std::string::npos) << res.body;
  EXPECT_TRUE(client.at_end());
}

// Empty lines before a request line are skipped (RFC 9112, section 2.2):
// some clients send a stray CR LF after a body on a kept connection.
TEST(AdminServer, EmptyLinesBeforeARequestAreSkipped) {
  Endpoint endpoint;
  {
    // Empty lines and then the client's end: a normal close, no answer.
    base::EventCapture capture;
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("\r\n\r\n"));
    client.shutdown_send();
    EXPECT_TRUE(client.at_end());
    // This gives the server's connection task time to end and log; an error event would fail the
    // loop below.
    std::this_thread::sleep_for(50ms);
    for (const auto& e : capture.events()) {
      EXPECT_FALSE(e.message.starts_with("admin connection error: ")) << e.message;
    }
  }
  const std::string health = "GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent one after another
    std::vector<unsigned> statuses;   // the answers, in order
  };
  // "after a body" gives 400 for the "[]" body, then skips the stray CR LF and answers the health
  // request. A CR not followed by LF is no empty line, so the request line is malformed and gets
  // 400.
  const Case cases[] = {
      {"one CR LF first", {"\r\n" + health}, {200}},
      {"several, bare LF among them", {"\n\r\n\r\n" + health}, {200}},
      {"after a body", {post("/-/route-explain", "[]") + "\r\n" + health}, {400, 200}},
      {"CR and LF in separate writes", {"\r", "\n", health}, {200}},
      {"a lone CR is no empty line", {"\rGET /-/health HTTP/1.1\r\n\r\n"}, {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(endpoint.port());
    for (const auto& write : c.writes) {
      ASSERT_TRUE(client.send(write));
      // The pause makes each write on loopback normally reach the server as a separate read, which
      // is what lets CR and LF arrive apart.
      std::this_thread::sleep_for(20ms);
    }
    for (const unsigned status : c.statuses) {
      EXPECT_EQ(client.read_response().status(), status);
    }
  }
}

TEST(AdminServer, HalfClosedClientIsAnsweredThenClosed) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(
      client.send("GET /-/health HTTP/1.1\r\nHost: admin\r\n\r\n"
                  "GET /-/ready HTTP/1.1\r\nHost: admin\r\n\r\n"));
  // The server has already received both requests when the client half-closes; it must answer both
  // and only then close.
  client.shutdown_send();
  EXPECT_EQ(client.read_response().body, "ok");
  EXPECT_EQ(client.read_response().body, "ready");
  EXPECT_TRUE(client.at_end());
}

TEST(AdminServer, ConnectionCloseAndHttp10EndTheConnection) {
  Endpoint endpoint;
  for (const char* request : {"GET /-/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                              "GET /-/health HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.read_response().body, "ok");
    EXPECT_TRUE(client.at_end());
  }
}

TEST(AdminServer, UnparsableRequestGetsAPlainRefusalAndADebugEvent) {
  base::EventCapture capture;
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("NOT AN HTTP REQUEST\r\n\r\n"));
  const auto res = client.read_response();
  EXPECT_EQ(res.status(), 400u);
  EXPECT_TRUE(client.at_end());
  // The connection task logs after the close.
  for (int i = 0; i < 200; ++i) {
    bool found = false;
    for (const auto& e : capture.events()) {
      found |= e.message.starts_with("admin connection error: ");
    }
    if (found) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no \"admin connection error\" event";
}

TEST(AdminServer, CancelledTokenEndsTheLoopWhileOpenConnectionsGoOn) {
  Endpoint endpoint;
  Client open(endpoint.port());
  ASSERT_TRUE(open.send("GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(open.read_response().body, "ok");
  endpoint.token().cancel();
  // The loop's future must become ready within 5 s of the cancel, and has_value() shows it ended
  // without an error.
  ASSERT_EQ(endpoint.done().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(endpoint.done().get().has_value());
  // The listener is gone; the accepted connection is still served.
  EXPECT_FALSE(Client(endpoint.port()).connected());
  ASSERT_TRUE(open.send("GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(open.read_response().body, "ok");
}

TEST(AdminServer, BindOnAPortInUseFails) {
  base::Runtime runtime(1);
  // The `{}` argument passes a default-constructed cancellation token.
  auto first = admin::AdminServer::bind(runtime.executor(), "127.0.0.1:0", {});
  ASSERT_TRUE(first);
  const auto port = first->local_addr()->port();
  auto second = admin::AdminServer::bind(runtime.executor(), fmt::format("127.0.0.1:{}", port), {});
  ASSERT_FALSE(second);
  // os error 98 is Linux's EADDRINUSE; the test expects the system's message text together with
  // that number.
  EXPECT_EQ(second.error().to_string(), "bind error: Address already in use (os error 98)");
}

// Measures when the server drops a connection that holds it.
void expect_dropped_after(std::chrono::milliseconds expected, bool busy) {
  // The capture is created before the endpoint, so it records the server's events from the start.
  base::EventCapture capture;
  Endpoint endpoint(expected);
  // A 45 s receive limit keeps the client's own timeout from ending the idle wait before the
  // server's default limit drops the connection.
  Client client(endpoint.port(), 45);
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  if (busy) {
    // One request after another never extends the limit.
    while (std::chrono::steady_clock::now() - start < expected + 2s) {
      // A request goes out every expected/20 (25 ms for 500 ms). The loop stops when a send fails
      // or a read returns an empty head, meaning the server closed the connection, and gives up
      // after expected + 2 s.
      if (!client.send("GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n")) break;
      if (client.read_response().head.empty()) break;
      std::this_thread::sleep_for(expected / 20);
    }
  } else {
    EXPECT_TRUE(client.at_end());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The drop may come up to 50 ms early, to allow for timer and clock granularity; it must come
  // within 2 s after the limit.
  EXPECT_GE(elapsed, expected - 50ms);
  EXPECT_LT(elapsed, expected + 2s);
  for (int i = 0; i < 200 && capture.with_message("admin connection timed out").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto events = capture.with_message("admin connection timed out");
  // The connection must be reported as timed out exactly once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Debug);
  EXPECT_EQ(events[0].target, "wayvane_admin::server");
}

TEST(AdminServer, BusyConnectionIsDroppedAtItsLimit) { expect_dropped_after(500ms, true); }

TEST(AdminServer, IdleConnectionIsDroppedAfterThirtySeconds) {
  // The default limit is converted to milliseconds because the helper takes
  // std::chrono::milliseconds.
  expect_dropped_after(std::chrono::duration_cast<std::chrono::milliseconds>(
                           admin::AdminServer::kConnectionTimeLimit),
                       false);
}

}  // namespace
}  // namespace wayvane::testing
