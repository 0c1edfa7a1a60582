#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/http/connect_client.h"
#include "wayvane/protocol/http/text_util.h"

namespace wayvane::protocol::http {
namespace {

using testing::MemoryStream;
using testing::run_task;

core::TargetAddr target(const char* text) { return *core::TargetAddr::from_str(text); }

// Head lines split at runs of Unicode white space; ASCII takes a shorter way
// than other text, and both must give the same pieces.
TEST(HttpText, SplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  const std::pair<std::string, V> cases[] = {
      {"CONNECT example.com:443 HTTP/1.1", {"CONNECT", "example.com:443", "HTTP/1.1"}},
      {" \t a\r\n\x0b\x0c b  ", {"a", "b"}},
      {"", {}},
      {" \t ", {}},
      {"a\u00a0b", {"a", "b"}},           // no-break space
      {"\u3000a\u2028", {"a"}},           // at both ends
      {"a\u00e9b c", {"a\u00e9b", "c"}},  // not white space, inside a piece
      {"\u00e9 a", {"\u00e9", "a"}},
      {"a \u00e9", {"a", "\u00e9"}},
      {"ab\u0085cd ef\u2000 \u00a0g", {"ab", "cd", "ef", "g"}},
  };
  for (const auto& [text, pieces] : cases) {
    EXPECT_EQ(detail::split_whitespace(text), pieces) << text;
    const auto first = detail::first_token(text);
    EXPECT_EQ(first.has_value(), !pieces.empty()) << text;
    if (first && !pieces.empty()) EXPECT_EQ(*first, pieces.front()) << text;
  }
}

TEST(HttpConnect, RequestBytes) {
  struct Case {
    core::TargetAddr target;
    std::optional<uri::CredentialSpec> credentials;
    std::string request;
  };
  const Case cases[] = {
      {core::TargetAddr::from_domain("example.com", 443), std::nullopt,
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {target("[2001:db8::1]:443"), std::nullopt,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {target("10.0.0.1:8080"), uri::CredentialSpec{"Aladdin", "open sesame"},
       "CONNECT 10.0.0.1:8080 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {target("10.0.0.1:1"), uri::CredentialSpec{"", ""},
       "CONNECT 10.0.0.1:1 HTTP/1.1\r\nHost: 10.0.0.1:1\r\nProxy-Authorization: Basic "
       "Og==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make("HTTP/1.1 200 Connection established\r\n\r\nTUNNEL");
    auto r = run_task(http_connect(std::move(stream), c.target, c.credentials));
    ASSERT_TRUE(r);
    EXPECT_EQ(state->output, c.request);
    // Bytes after the head are the tunnel's first bytes.
    std::string rest(64, '\0');
    auto n = run_task(
        (*r)->read_some(std::span(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size())));
    ASSERT_TRUE(n);
    EXPECT_EQ(rest.substr(0, *n), "TUNNEL");
  }
}

TEST(HttpConnect, ControlCharactersInCredentialsWriteNothing) {
  for (const char* bad : {"a\tb", "a\nb", "a\x7f"}) {
    for (bool in_user : {true, false}) {
      auto [stream, state] = MemoryStream::make("HTTP/1.1 200 OK\r\n\r\n");
      uri::CredentialSpec creds{in_user ? bad : "user", in_user ? "pw" : bad};
      auto r = run_task(http_connect(std::move(stream), target("10.0.0.1:80"), creds));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "invalid credentials: control characters not allowed");
      EXPECT_TRUE(state->output.empty());
    }
  }
}

TEST(HttpConnect, ResponseHandling) {
  const std::string request = "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n";
  struct Case {
    std::string response;
    std::string result;
    std::string reply;  // written towards the proxy after the request
  };
  std::string big_ok = "HTTP/1.1 200 OK\r\nX: " + std::string(32768 - 24, 'a') + "\r\n\r\n";
  std::string headers_98 = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 98; ++i) headers_98 += "A: b\r\n";
  const Case cases[] = {
      {"HTTP/1.0 204 x\r\n\r\n", "ok", ""},
      {"FOO 299\r\n\r\n", "ok", ""},
      {"HTTP/1.1 200 " + std::string(1024 - 13, 'r') + "\r\n\r\n", "ok", ""},
      {"HTTP/1.1 200 " + std::string(1025 - 13, 'r') + "\r\n\r\n",
       "malformed response: status line too long", ""},
      {big_ok, "ok", ""},
      {std::string(32768, 'x'), "header too large", ""},
      {headers_98 + "\r\n", "ok", ""},
      {headers_98 + "A: b\r\n\r\n", "too many header lines", ""},
      {"HTTP/1.1 200 OK\n\n", "malformed response: unexpected EOF reading response", ""},
      {"HTTP/1.1 abc OK\r\n\r\n",
       "malformed response: invalid status code: invalid digit found in string", ""},
      {"HTTP/1.1 70000 OK\r\n\r\n",
       "malformed response: invalid status code: number too large to fit in target type", ""},
      {"HTTP/1.1\r\n\r\n", "malformed response: invalid status line: HTTP/1.1", ""},
      {"HTTP/1.1 200 \xFF\r\n\r\n",
       "malformed response: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 13", ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "authentication failed (403 Forbidden)",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 407 Auth\r\n\r\n", "authentication required (407 Proxy Authentication Required)",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"HTTP/1.1 502 BG\r\n\r\n", "bad gateway (502)",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 504 GT\r\n\r\n", "gateway timeout (504)",
       "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 301 Moved\r\n\r\n", "unexpected status code: 301",
       "HTTP/1.1 301 Upstream Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 500 Oops\r\n\r\n", "unexpected status code: 500",
       "HTTP/1.1 500 Upstream Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.response);
    auto r = run_task(http_connect(std::move(stream), target("10.0.0.1:80"), std::nullopt));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.response.substr(0, 40);
    EXPECT_EQ(state->output, request + c.reply) << c.response.substr(0, 40);
  }
}

TEST(HttpConnect, Base64AndErrorTexts) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xff\xfe"), "//4=");
  EXPECT_EQ(parse_status_code("", {}).error().to_string(), "malformed response: empty response");
  EXPECT_EQ(HttpError(HttpError::Kind::MalformedRequest, "x").debug(), "MalformedRequest(\"x\")");
  EXPECT_EQ(HttpError::unexpected_status(500).debug(), "UnexpectedStatus(500)");
  EXPECT_EQ(HttpError(HttpError::Kind::HeaderTooLarge).debug(), "HeaderTooLarge");
}

}  // namespace
}  // namespace wayvane::protocol::http
