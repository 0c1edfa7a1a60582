#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/http/forward_server.h"

namespace wayvane::protocol::http {
namespace {

using testing::MemoryStream;
using testing::run_task;

std::string uri_result(std::string_view uri) {
  auto r = parse_absolute_uri(uri);
  if (!r) return r.error().to_string();
  return r->first.debug() + " " + r->second;
}

TEST(ForwardUri, AbsoluteUriAndAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com", "TargetAddr { host: Domain(\"example.com\"), port: 80 } /"},
      {"https://example.com/a?b", "TargetAddr { host: Domain(\"example.com\"), port: 443 } /a?b"},
      {"http://host?x=1", "TargetAddr { host: Domain(\"host?x=1\"), port: 80 } /"},
      {"HTTP://example.com/", "malformed request: absolute URI required, got: HTTP://example.com/"},
      {"http://[::1]:8080/x", "TargetAddr { host: Ip(::1), port: 8080 } /x"},
      {"http://[::1]x/", "TargetAddr { host: Ip(::1), port: 80 } /"},
      {"http://[::1/", "target address parse error: unclosed bracket in IPv6 address"},
      {"http://[zz]/",
       "target address parse error: invalid IPv6 address: invalid IP address syntax"},
      {"http://:80/", "target address parse error: empty host"},
      {"http://host:/",
       "target address parse error: invalid port: cannot parse integer from empty string"},
      {"http://host:+81/", "TargetAddr { host: Domain(\"host\"), port: 81 } /"},
      {"http://host:65536/",
       "target address parse error: invalid port: number too large to fit in target type"},
      {"http://10.0.0.1:81/", "TargetAddr { host: Ip(10.0.0.1), port: 81 } /"},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(uri_result(uri), expected) << uri;
}

TEST(ForwardHeaders, BodyKindTable) {
  using T = RequestBodyKind::Type;
  struct Case {
    Headers headers;
    std::string result;
  };
  auto show = [](const std::expected<RequestBodyKind, HttpError>& r) -> std::string {
    if (!r) return r.error().to_string();
    switch (r->type) {
      case T::None:
        return "none";
      case T::Chunked:
        return "chunked";
      case T::ContentLength:
        return fmt::format("length {}", r->length);
    }
    return "";
  };
  const Case cases[] = {
      {{}, "none"},
      {{{"Content-Length", "5"}, {"content-length", " 5 "}}, "length 5"},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, "conflicting Content-Length values"},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       "Transfer-Encoding with Content-Length is not allowed"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "unsupported transfer encoding: gzip"},
      {{{"Transfer-Encoding", "chunked, gzip"}},
       "chunked transfer encoding must be the final coding"},
      {{{"Transfer-Encoding", "Chunked"}, {"transfer-encoding", " , chunked"}}, "chunked"},
      {{{"Content-Length", "+5"}}, "length 5"},
      {{{"Content-Length", "-5"}}, "invalid Content-Length header"},
      {{{"Content-Length", ""}}, "invalid Content-Length header"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(determine_request_body_kind(c.headers)), c.result);
}

TEST(ForwardHeaders, HopByHopFilterAndOriginRequest) {
  ForwardRequest request{.method = "GET",
                         .path = "/p?q",
                         .version = "HTTP/1.0",
                         .target = core::TargetAddr::from_domain("h", 80),
                         .headers = {{"Host", "h"},
                                     {"Connection", "keep-alive, X-Foo"},
                                     {"Keep-Alive", "300"},
                                     {"X-Foo", "1"},
                                     {"Trailer", "X"},
                                     {"TE", "trailers"},
                                     {"Proxy-Connection", "x"},
                                     {"Transfer-Encoding", "chunked"},
                                     {"Upgrade", "h2c"},
                                     {"Accept", "*/*"}},
                         .chunked = true};
  EXPECT_EQ(build_origin_request(request),
            "GET /p?q HTTP/1.0\r\nHost: h\r\nTrailer: X\r\nAccept: */*\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(connection_tokens(request.headers), (std::set<std::string>{"keep-alive", "x-foo"}));
  const Headers te = {{"Transfer-Encoding", "gzip, chunked"}};
  EXPECT_TRUE(filter_hop_by_hop(te).empty());
}

// Whatever framing headers the client wrote, the origin learns the framing
// the proxy relays, exactly once: anything else lets the origin read chunk
// bytes as a request of their own, or decode the body twice.
TEST(ForwardHeaders, OriginRequestCarriesTheRelayedFramingOnce) {
  const std::string chunked = "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"Transfer-Encoding: chunked, chunked\r\n", chunked},
      {"Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"Content-Length: 5\r\ncontent-length: 5\r\n",
       "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {"Content-Length: +5\r\n", "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {"X-A: 1\r\n", "X-A: 1\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [headers, expected] : cases) {
    auto [stream, state] =
        MemoryStream::make("POST http://h/ HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    auto request = run_task(read_forward_request(*stream));
    ASSERT_TRUE(request) << headers;
    EXPECT_EQ(build_origin_request(*request), "POST / HTTP/1.1\r\nHost: h\r\n" + expected)
        << headers;
  }
}

// The framing a request is refused for (with 400, by the server).
TEST(ForwardHeaders, AmbiguousRequestFramingIsRecognised) {
  const std::pair<Headers, bool> cases[] = {
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, true},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", "chunked, gzip"}}, true},
      {{{"Transfer-Encoding", "gzip"}}, true},
      {{{"Content-Length", "5x"}}, true},
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, false},
  };
  for (const auto& [headers, ambiguous] : cases) {
    auto kind = determine_request_body_kind(headers);
    EXPECT_EQ(!kind && is_ambiguous_framing(kind.error()), ambiguous) << headers.front().second;
  }
  EXPECT_FALSE(is_ambiguous_framing(HttpError(HttpError::Kind::HeaderTooLarge)));
}

TEST(ForwardRequestHead, ParsesAndStopsAtTheHead) {
  auto [stream, state] = MemoryStream::make(
      "GET http://h:8080/x HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic eDp5\r\n"
      "bogus line\r\nConnection: Keep-Alive, close\r\nContent-Length: 3\r\n\r\nabcNEXT");
  auto r = run_task(read_forward_request(*stream));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/x");
  EXPECT_EQ(r->target.to_string(), "h:8080");
  EXPECT_EQ(r->headers,
            (Headers{{"Host", "h"}, {"Connection", "Keep-Alive, close"}, {"Content-Length", "3"}}));
  EXPECT_EQ(r->content_length, 3u);
  EXPECT_TRUE(r->connection_close);
  EXPECT_EQ(state->remaining(), "abcNEXT");
}

// Request heads end their lines as response heads do; the origin request
// is written in CR LF whatever the client sent.
TEST(ForwardRequestHead, BareLineEndsAreReadAsLineEnds) {
  auto [stream, state] = MemoryStream::make(
      "GET http://h/x HTTP/1.1\nHost: h\r\nX-A: 1\nContent-Length: 3\n\nabcNEXT");
  auto r = run_task(read_forward_request(*stream));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->headers, (Headers{{"Host", "h"}, {"X-A", "1"}, {"Content-Length", "3"}}));
  EXPECT_EQ(r->content_length, 3u);
  EXPECT_EQ(state->remaining(), "abcNEXT");
  EXPECT_EQ(build_origin_request(*r),
            "GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\n");
}

TEST(ForwardRequestHead, Limits) {
  auto head_with = [](int header_lines, std::string_view end = "\r\n") {
    std::string h = fmt::format("GET http://h/ HTTP/1.1{}", end);
    for (int i = 0; i < header_lines; ++i) h += fmt::format("A: b{}", end);
    return h + std::string(end);
  };
  std::string exact = "GET http://h/ HTTP/1.1\r\nX: ";
  exact += std::string(32768 - exact.size() - 4, 'a') + "\r\n\r\n";
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {head_with(127), "ok"},
      {head_with(128), "too many header lines"},
      {head_with(127, "\n"), "ok"},
      {head_with(128, "\n"), "too many header lines"},
      {exact, "ok"},
      {exact.substr(0, exact.size() - 4) + "a\r\n\r\n", "header too large"},
      {"GET http://h/ HTTP/1.1\r\n", "malformed request: unexpected EOF reading request"},
      {"GET http://h/\r\n\r\n", "malformed request: expected 3 parts in request line, got 2"},
      {"GET /rel HTTP/1.1\r\n\r\n", "malformed request: absolute URI required, got: /rel"},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: gzip"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.input);
    auto r = run_task(read_forward_request(*stream));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.input.substr(0, 60);
  }
}

TEST(ForwardBodies, RequestBodyRelay) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> length;
    bool chunked;
    std::string result;     // "ok" or error text
    std::string forwarded;  // bytes reaching the origin
  };
  const std::string chunked_ok = "5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
  const Case cases[] = {
      {chunked_ok + "NEXT", std::nullopt, true, "ok", chunked_ok},
      {"4000001\r\n", std::nullopt, true, "malformed request: chunk too large", "4000001\r\n"},
      {"5\r\nhelloXY", std::nullopt, true, "malformed request: missing CRLF after chunk data",
       "5\r\nhello"},
      {"5\r\nhel", std::nullopt, true, "malformed request: unexpected EOF in chunk data",
       "5\r\nhel"},
      {"5\r\nhello", std::nullopt, true, "IO error: early eof", "5\r\nhello"},
      {"zz\r\n", std::nullopt, true, "malformed request: invalid chunk size", ""},
      {"\r\n", std::nullopt, true, "malformed request: invalid chunk size", ""},
      {"", std::nullopt, true, "malformed request: unexpected EOF", ""},
      {std::string(1024, '1'), std::nullopt, true, "malformed request: line too long", ""},
      {"abcdef", 3, false, "ok", "abc"},
      {"ab", 3, false, "malformed request: unexpected EOF in body", "ab"},
      {"", 1073741825, false, "malformed request: decoded body too large", ""},
      {"x", std::nullopt, false, "ok", ""},
  };
  for (const auto& c : cases) {
    auto [client, cstate] = MemoryStream::make(c.body);
    auto [origin, ostate] = MemoryStream::make("");
    ForwardRequest request;
    request.content_length = c.length;
    request.chunked = c.chunked;
    auto r = run_task(relay_request_body(*client, *origin, request, BodyLimits{}));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.body.substr(0, 20);
    EXPECT_EQ(ostate->output, c.forwarded) << c.body.substr(0, 20);
    if (r) {
      EXPECT_EQ(*r, c.forwarded.size());
    }
  }
}

TEST(ForwardBodies, TrailerLimitAndLargestLength) {
  BodyLimits limits;
  limits.max_trailer_bytes = 10;
  auto [client, cstate] = MemoryStream::make("0\r\nX-Long: 12345\r\n\r\n");
  auto [origin, ostate] = MemoryStream::make("");
  auto r = run_task(copy_chunked_body(*client, *origin, limits));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "malformed request: trailers too large");

  // A length at the limit passes the check and then waits for its bytes.
  auto [c2, s2] = MemoryStream::make("");
  auto [o2, os2] = MemoryStream::make("");
  ForwardRequest request;
  request.content_length = 1073741824;
  auto r2 = run_task(relay_request_body(*c2, *o2, request, BodyLimits{}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "malformed request: unexpected EOF in body");
}

struct ResponseCase {
  std::string origin;
  std::string result;  // "bytes=N keep=B" or error text
  std::string client;  // bytes reaching the client
  bool head_request = false;
};

void check_response(const ResponseCase& c) {
  auto [origin, ostate] = MemoryStream::make(c.origin);
  auto [client, cstate] = MemoryStream::make("");
  auto outcome = run_task([&]() -> base::Task<std::expected<ForwardResult, HttpError>> {
    auto head = co_await read_response_head(*origin);
    if (!head) co_return std::unexpected(head.error());
    co_return co_await forward_response(*origin, *client, *head, c.head_request);
  }());
  EXPECT_EQ(outcome ? fmt::format("bytes={} keep={}", outcome->bytes_written, outcome->keep_alive)
                    : outcome.error().to_string(),
            c.result)
      << c.origin.substr(0, 40);
  EXPECT_EQ(cstate->output, c.client) << c.origin.substr(0, 40);
}

TEST(ForwardResponse, FramingAndVerdicts) {
  const std::string close = "Connection: close\r\n\r\n";
  const std::string h404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n" + close + "ok";
  const std::string h10 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + close;
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + close;
  const ResponseCase cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nokEXTRA",
       fmt::format("bytes={} keep=true", h404.size()), h404},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       fmt::format("bytes={} keep=false", h10.size()), h10},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\nKeep-Alive: timeout=5\r\n\r\n",
       fmt::format("bytes={} keep=true", h10.size()),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + close},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "malformed response: unexpected EOF in response body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + close + "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\nT: "
       "1\r\n\r\nEXTRA",
       fmt::format("bytes={} keep=true", chunked_head.size() + 23),
       chunked_head + "5;x\r\nhello\r\n0\r\nT: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       fmt::format("bytes={} keep=false", chunked_head.size() + 6), chunked_head + "5\r\nhel"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       "malformed response: invalid chunk size: invalid digit found in string", chunked_head},
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", fmt::format("bytes={} keep=false", 38 + 11),
       "HTTP/1.1 200 OK\r\n" + close + "until close"},
      {"HTTP/1.1 abc\r\n\r\n",
       "malformed response: invalid status code: invalid digit found in string", ""},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1", ""},
      {"HTTP/1.1 200", "malformed response: unexpected EOF reading response", ""},
  };
  for (const auto& c : cases) check_response(c);
}

// A line of a head ends at a LF, with or without a CR (RFC 9112 section
// 2.2). The head the client gets ends every line in CR LF, so it reads the
// head as the proxy did: a header after a bare LF is a header, never part
// of the status line.
TEST(ForwardResponse, BareLineEndsAreWrittenAsCrLf) {
  const std::string close = "Connection: close\r\n\r\n";
  const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + close + "ok";
  const auto ok = fmt::format("bytes={} keep=true", relayed.size());
  const ResponseCase cases[] = {
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nokEXTRA", ok, relayed},
      {"HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nokEXTRA", ok, relayed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nokEXTRA", ok, relayed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nokEXTRA", ok, relayed},
      // A bare CR inside the status line is read as a space.
      {"HTTP/1.1 200 O\rK\nContent-Length: 2\n\nok",
       fmt::format("bytes={} keep=true", relayed.size() + 1),
       "HTTP/1.1 200 O K\r\nContent-Length: 2\r\n" + close + "ok"},
      {"HTTP/1.1 204 No Content\n\n",
       fmt::format("bytes={} keep=true", ("HTTP/1.1 204 No Content\r\n" + close).size()),
       "HTTP/1.1 204 No Content\r\n" + close},
  };
  for (const auto& c : cases) check_response(c);
}

// A body relayed in its transfer coding keeps its Transfer-Encoding header:
// without it the client would read chunk framing, or compressed bytes, as
// the body itself.
TEST(ForwardResponse, TransferCodedBodiesKeepTransferEncoding) {
  const std::string gzip_chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n";
  const std::string gzip_only =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n";
  const ResponseCase cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       fmt::format("bytes={} keep=true", gzip_chunked.size() + 11),
       gzip_chunked + "1\r\nz\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nZZZ",
       fmt::format("bytes={} keep=false", gzip_only.size() + 3), gzip_only + "ZZZ"},
  };
  for (const auto& c : cases) check_response(c);
}

// RFC 9112 section 6.3: no body after HEAD, 1xx, 204 or 304 whatever the
// headers say (the origin's stream holds nothing more, so a read for a body
// would fail); a transfer coding overrides a length; lengths that disagree
// or do not parse are refused before anything reaches the client.
TEST(ForwardResponse, BodyPresenceAndLengthFollowTheRfc) {
  const std::string close = "Connection: close\r\n\r\n";
  const std::string len10 = "Content-Length: 10\r\n";
  const auto head = [&](std::string status, std::string headers) {
    return "HTTP/1.1 " + status + "\r\n" + headers + close;
  };
  const auto ok = [](const std::string& client, std::string_view keep = "true") {
    return fmt::format("bytes={} keep={}", client.size(), keep);
  };
  const std::string to_head = head("200 OK", len10);
  const std::string not_modified = head("304 Not Modified", len10);
  const std::string no_content = head("204 No Content", "");
  const std::string switched = head("101 Switching Protocols", "");
  const std::string chunked =
      head("200 OK", "Transfer-Encoding: chunked\r\n") + "1\r\nz\r\n0\r\n\r\n";
  const std::string coded = head("200 OK", "Transfer-Encoding: gzip\r\n") + "ZZZZZ";
  const std::string twice = head("200 OK", "Content-Length: 2\r\n") + "ok";
  const ResponseCase cases[] = {
      {"HTTP/1.1 200 OK\r\n" + len10 + "\r\n", ok(to_head), to_head, true},
      {"HTTP/1.1 304 Not Modified\r\n" + len10 + "\r\n", ok(not_modified), not_modified},
      {"HTTP/1.1 204 No Content\r\n\r\n", ok(no_content), no_content},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nBYTES", ok(switched, "false"),
       switched},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nz\r\n0\r\n\r\n",
       ok(chunked), chunked},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nZZZZZ",
       ok(coded, "false"), coded},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", ok(twice), twice},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
       "conflicting Content-Length values", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", "invalid Content-Length header", ""},
  };
  for (const auto& c : cases) check_response(c);
}

}  // namespace
}  // namespace wayvane::protocol::http
