/*
 * Drives accept_http over an in-memory stream with table-driven request heads, and checks both the
 * classified result and the bytes written back to the client. Each head is followed by trailing
 * bytes, so the test can confirm that the returned session stream resumes exactly after the head.
 * describe flattens every outcome into one string (tunnel, forward, authentication failure or
 * handshake error), so a single table column covers all cases. Separate tests pin the exact 407
 * bytes, the head size and line-count limits, and the Basic credential and header-line parsers.
 */
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/server/accept_http.h"
#include "wayvane/server/reply.h"

namespace wayvane::server {
namespace {

using testing::MemoryStream;
using testing::run_task;

// Every authentication failure collapses to the fixed text "auth failed", whatever its message.
// Other errors get a "handshake: " prefix on their to_string. A success that is not a
// PendingTunnel is read as a PendingHttpForward.
std::string describe(const std::expected<AcceptedSession, AcceptError>& r) {
  if (!r) {
    if (r.error().kind() == AcceptError::Kind::AuthenticationFailed) return "auth failed";
    return "handshake: " + r.error().to_string();
  }
  if (auto* t = std::get_if<PendingTunnel>(&*r)) {
    return fmt::format("tunnel {} {}", t->target.to_string(), t->identity.debug());
  }
  auto& f = std::get<PendingHttpForward>(*r);
  return fmt::format("forward {} {} {} {}", f.request.method, f.target.to_string(), f.request.path,
                     f.identity.debug());
}

// "Basic " + base64("bob:pw")
const std::string kGood = "Proxy-Authorization: Basic Ym9iOnB3\r\n";
// Differs from kGood only in the encoded token. The cases show it carries user bob with a password
// other than pw, so stacking both headers reveals which header the parser honours.
const std::string kBad = "Proxy-Authorization: Basic Ym9iOnd3\r\n";

// The exact bytes a client is refused with, written out here rather than
// taken from the implementation.
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"wayvane\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// 127 is the byte length of the literal above. Checking it first catches an accidental edit to the
// expected bytes themselves.
TEST(AcceptHttp, ProxyAuthRequiredIsExact) {
  EXPECT_EQ(k407.size(), 127u);
  EXPECT_EQ(kProxyAuthRequiredResponse, k407);
}

// Cases run against either no inbound authentication or user bob with password pw. Without
// listener credentials, a well-formed header still sets the identity but is never checked. With
// credentials, CONNECT is judged by its last Proxy-Authorization header and a forward by its
// first.
TEST(AcceptHttp, ConnectAndForwardMatrix) {
  const auto none = InboundAuthentication::none();
  const auto creds = InboundAuthentication::password("bob", "pw");
  struct Case {
    const char* name;
    InboundAuthentication auth;
    std::string head;
    std::string result;
  };
  // Besides authentication, the table fixes the target syntax. An unbracketed IPv6 literal such as
  // ::1:8080 is read as [::1]:8080, and a port above 65535 fails. The scheme word Basic and its
  // single following space are matched exactly, while a stray trailing character after the token
  // is tolerated.
  const Case cases[] = {
      {"lower-case connect", none, "connect 10.0.0.1:443 HTTP/1.1\r\n\r\n",
       "tunnel 10.0.0.1:443 Anonymous"},
      {"forward", none, "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "forward GET h:80 /x Anonymous"},
      // A head line ends at its LF, with or without the CR.
      {"forward in bare LFs", creds, "GET http://h/x HTTP/1.1\nHost: h\n" + kGood + "\n",
       "forward GET h:80 /x User(\"bob\")"},
      {"connect in bare LFs", none, "CONNECT h:1 HTTP/1.1\n\n", "tunnel h:1 Anonymous"},
      {"four parts", creds, "CONNECT a:1 HTTP/1.1 extra\r\n\r\n",
       "handshake: malformed request: expected 3 parts in request line, got 4"},
      {"bracketed v6", none, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n",
       "tunnel [2001:db8::1]:443 Anonymous"},
      {"v6 without port", none, "CONNECT [::1] HTTP/1.1\r\n\r\n",
       "handshake: target address parse error: missing port"},
      {"v6 junk after bracket", none, "CONNECT [::1]x HTTP/1.1\r\n\r\n",
       "handshake: target address parse error: expected ':' between IPv6 address and port"},
      {"unbracketed v6", none, "CONNECT ::1:8080 HTTP/1.1\r\n\r\n", "tunnel [::1]:8080 Anonymous"},
      {"no port", none, "CONNECT host HTTP/1.1\r\n\r\n",
       "handshake: target address parse error: missing port in authority"},
      {"port 70000", none, "CONNECT host:70000 HTTP/1.1\r\n\r\n",
       "handshake: target address parse error: invalid port: number too large to fit in target "
       "type"},
      {"empty host", none, "CONNECT :80 HTTP/1.1\r\n\r\n",
       "handshake: target address parse error: empty host"},
      {"connect without credentials", creds, "CONNECT h:1 HTTP/1.1\r\n\r\n", "auth failed"},
      {"connect good", creds, "CONNECT h:1 HTTP/1.1\r\n" + kGood + "\r\n",
       "tunnel h:1 User(\"bob\")"},
      {"lower-case scheme word", creds,
       "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: basic Ym9iOnB3\r\n\r\n", "auth failed"},
      {"two spaces", creds, "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Basic  Ym9iOnB3\r\n\r\n",
       "auth failed"},
      {"padding dropped and stray char", creds,
       "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnB3A\r\n\r\n",
       "tunnel h:1 User(\"bob\")"},
      {"connect: last header decides", creds, "CONNECT h:1 HTTP/1.1\r\n" + kGood + kBad + "\r\n",
       "auth failed"},
      {"forward: first header decides", creds, "GET http://h/ HTTP/1.1\r\n" + kGood + kBad + "\r\n",
       "forward GET h:80 / User(\"bob\")"},
      {"forward without credentials", creds, "GET http://h/ HTTP/1.1\r\n\r\n", "auth failed"},
      {"identity without listener credentials", none, "CONNECT h:1 HTTP/1.1\r\n" + kBad + "\r\n",
       "tunnel h:1 User(\"bob\")"},
      {"forward stays anonymous", none, "GET http://h/ HTTP/1.1\r\n" + kGood + "\r\n",
       "forward GET h:80 / Anonymous"},
      // A malformed last header leaves no credentials, but the identity is
      // the user of the last well-formed one.
      {"connect: malformed last header", creds,
       "CONNECT h:1 HTTP/1.1\r\n" + kGood + "Proxy-Authorization: Bearer x\r\n\r\n", "auth failed"},
      {"connect: identity from the last well-formed header", none,
       "CONNECT h:1 HTTP/1.1\r\n" + kGood + "Proxy-Authorization: Bearer x\r\n\r\n",
       "tunnel h:1 User(\"bob\")"},
      {"eof in request line", none, "CONNECT h:1", "handshake: malformed request: unexpected EOF"},
      {"eof in head", none, "CONNECT h:1 HTTP/1.1\r\n",
       "handshake: malformed request: unexpected EOF reading request"},
      {"relative forward", none, "GET /x HTTP/1.1\r\n\r\n",
       "handshake: malformed request: absolute URI required, got: /x"},
  };
  for (const auto& c : cases) {
    // The same trailing bytes follow every head, whether or not the handshake succeeds.
    auto [stream, state] = MemoryStream::make(c.head + "\x16\x03\x01PIPELINED");
    auto r = run_task(accept_http(std::move(stream), c.auth));
    EXPECT_EQ(describe(r), c.result) << c.name;
    // An authentication failure writes exactly the 407 response. A request in relative form such
    // as GET /x gets kHttpNotAProxyRequest. Every other case, including other parse errors, writes
    // nothing during the handshake.
    if (c.result == "auth failed") {
      EXPECT_EQ(state->output, k407) << c.name;
    } else if (c.head.starts_with("GET /")) {
      // A request for the proxy itself is told what it reached.
      EXPECT_EQ(state->output, kHttpNotAProxyRequest) << c.name;
    } else {
      EXPECT_TRUE(state->output.empty()) << c.name;
    }
    // The stream is taken from whichever alternative succeeded. A single read of up to 64 bytes
    // must return exactly the trailing bytes, so anything the parser buffered past the blank line
    // has to be served by the returned stream.
    if (r) {
      // The next stage reads exactly the bytes after the head.
      base::AsyncStream& s = std::get_if<PendingTunnel>(&*r)
                                 ? *std::get<PendingTunnel>(*r).stream
                                 : *std::get<PendingHttpForward>(*r).stream;
      std::string rest(64, '\0');
      auto n = run_task(
          s.read_some(std::span(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size())));
      ASSERT_TRUE(n);
      EXPECT_EQ(rest.substr(0, *n), "\x16\x03\x01PIPELINED") << c.name;
    }
  }
}

// The head limit is 32768 bytes including the terminating blank line. The 4 subtracted leave room
// for the final CRLF CRLF, so exact is accepted and over, one byte longer, is refused. long_line
// is a request line over the limit with no line ending at all. many adds 128 header lines, which
// is refused for its line count rather than its size.
TEST(AcceptHttp, HeadLimits) {
  std::string exact = "CONNECT h:1 HTTP/1.1\r\nX: ";
  exact += std::string(32768 - exact.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 32768u);
  std::string over = exact.substr(0, exact.size() - 4) + "a\r\n\r\n";
  std::string long_line = "GET http://h/" + std::string(32768, 'a');
  std::string many = "CONNECT h:1 HTTP/1.1\r\n";
  for (int i = 0; i < 128; ++i) many += "A: b\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {exact, "tunnel h:1 Anonymous"},
      {over, "handshake: header too large"},
      {long_line, "handshake: header too large"},
      {many + "\r\n", "handshake: too many header lines"},
  };
  for (const auto& [input, result] : cases) {
    auto [stream, state] = MemoryStream::make(input);
    EXPECT_EQ(describe(run_task(accept_http(std::move(stream), InboundAuthentication::none()))),
              result);
  }
}

// The decoded credential splits at its first colon: OnA6cQ yields an empty user and the password
// p:q. Surrounding whitespace is trimmed. The parser returns nullopt for no colon, a padding
// character mid-token, decoded bytes that are not UTF-8, or an empty token.
TEST(AcceptHttp, BasicAuthParsing) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_basic_auth("  Basic Ym9iOnB3  "), (P{{"bob", "pw"}}));
  EXPECT_EQ(parse_basic_auth("Basic OnA6cQ"), (P{{"", "p:q"}}));
  EXPECT_EQ(parse_basic_auth("Basic Ym9i"), std::nullopt);       // no ':'
  EXPECT_EQ(parse_basic_auth("Basic Ym9i=OnB3"), std::nullopt);  // inner '='
  EXPECT_EQ(parse_basic_auth("Basic /w=="), std::nullopt);       // not UTF-8
  EXPECT_EQ(parse_basic_auth("Basic "), std::nullopt);
  // Spaces around the name and the value are trimmed, while the space inside the value is kept.
  EXPECT_EQ(parse_header_line_str(" Name : v a "), (P{{"Name", "v a"}}));
  EXPECT_EQ(parse_header_line_str("no colon"), std::nullopt);
}

}  // namespace
}  // namespace wayvane::server
