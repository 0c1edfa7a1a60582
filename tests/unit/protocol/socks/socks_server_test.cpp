/*
 * Tests the SOCKS5 and SOCKS4 server-side parsers and the SOCKS5 connect reply against an
 * in-memory stream. Each test builds a wire image with bytes(), wraps it with MemoryStream::make,
 * which returns the stream and its shared state, and drives the coroutine to completion with
 * run_task. The state is then checked for three things: what the parser left unread (remaining),
 * how many reads it issued (reads), and what it wrote (output). Together these pin down both the
 * parsed value and that exactly one message was consumed. Setting state->held before the call puts
 * that many input bytes in the stream's hold, which tests that parsers take from it before
 * reading.
 */
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/socks/socks4_server.h"
#include "wayvane/protocol/socks/socks5_server.h"

namespace wayvane::protocol::socks {
namespace {

using testing::bytes;
using testing::MemoryStream;
using testing::run_task;

// choose_method answers 0xFF when nothing offered is acceptable. With credentials only 0x02 is
// taken, so {0x00} alone fails. Without them only 0x00 is taken, so {0x02} alone fails. Unknown
// codes such as 0x01 and 0x80 are skipped, and a repeated 0x02 does not matter.
TEST(Socks5Server, MethodChoiceIsStrict) {
  struct Case {
    std::vector<std::uint8_t> offered;
    bool credentials;
    std::uint8_t chosen;
  };
  // Example: {0x02, 0x00, 0x02} without credentials finds 0x00 and chooses it, while {0x00, 0x02}
  // with credentials chooses 0x02.
  const Case cases[] = {
      {{}, false, 0xFF},          {{0x02, 0x00, 0x02}, false, 0x00},
      {{0x00, 0x02}, true, 0x02}, {{0x00}, true, 0xFF},
      {{0x02}, false, 0xFF},      {{0x01, 0x80, 0x00}, false, 0x00},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_method(c.offered, c.credentials), c.chosen);
}

TEST(Socks5Server, GreetingReadsExactlyTheMethods) {
  // 0 holds nothing, 1 holds part of the header, and 5 holds the whole greeting plus the next
  // byte. In every case the reader must stop after the method list.
  for (const std::size_t held : {0, 1, 5}) {
    // Version 5, count 2, methods 0 and 2; the trailing 0xAA belongs to whatever follows and must
    // be left unread.
    auto [stream, state] = MemoryStream::make(bytes({5, 2, 0, 2, 0xAA}));
    state->held = held;
    auto methods = run_task(read_method_negotiation(*stream));
    ASSERT_TRUE(methods);
    EXPECT_EQ(*methods, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_EQ(state->remaining(), bytes({0xAA})) << held;
    // With all five bytes held, the greeting is parsed without a single stream read.
    if (held == 5) EXPECT_EQ(state->reads, 0u);
  }
  // A count of 0 gives an empty list and still consumes only the two header bytes.
  auto [none, none_state] = MemoryStream::make(bytes({5, 0, 0xAA}));
  auto offered = run_task(read_method_negotiation(*none));
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->empty());
  EXPECT_EQ(none_state->remaining(), bytes({0xAA}));

  // A version byte other than 5 is refused before the count or methods are used.
  auto [s2, st2] = MemoryStream::make(bytes({4, 1, 0}));
  auto bad = run_task(read_method_negotiation(*s2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "unsupported SOCKS version: 4");

  // An empty stream reports an Io error of kind UnexpectedEof rather than a protocol error.
  auto [s3, st3] = MemoryStream::make("");
  auto eof = run_task(read_method_negotiation(*s3));
  ASSERT_FALSE(eof);
  ASSERT_EQ(eof.error().kind(), Socks5Error::Kind::Io);
  EXPECT_EQ(eof.error().io_error()->kind(), base::IoError::Kind::UnexpectedEof);
}

// The wire is version 1, user length, user, password length, password. Only the password is
// compared, after its bytes are decoded with invalid sequences replaced.
TEST(Socks5Server, AuthRequestChecksPasswordAfterLossyDecoding) {
  struct Case {
    std::string wire;
    std::string expected_password;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}), "pw", true, ""},
      {bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'x'}), "pw", false, "authentication failed"},
      {bytes({1, 0, 0}), "", true, ""},
      // An invalid byte becomes U+FFFD (3 bytes), never the configured text.
      {bytes({1, 1, 'u', 3, 0xFF, 'a', 'b'}),
       "\xEF\xBF\xBD"
       "ab",
       true, ""},
      {bytes({1, 1, 'u', 3, 0xFF, 'a', 'b'}), "xab", false, "authentication failed"},
      {bytes({5, 1, 'u', 1, 'p'}), "p", false, "unsupported SOCKS version: 5"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.wire);
    auto r = run_task(read_auth_request(*stream, c.expected_password));
    // Printing the wire identifies which case failed.
    EXPECT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.wire);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Neither success nor failure makes read_auth_request write anything.
    EXPECT_TRUE(state->output.empty());
  }
}

// Layout is VER CMD RSV ATYP ADDR PORT. The cases show that the reserved byte is not checked (0x7F
// passes), that commands 1, 2 and 3 are accepted, and that a zero-length domain parses as "". Port
// bytes 0x01 0xBB give 443.
TEST(Socks5Server, RequestMatrix) {
  struct Case {
    std::string wire;
    std::string result;  // debug of the address, or the error text
  };
  const Case cases[] = {
      {bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "IPv4(10.0.0.1, 80)"},
      {bytes({5, 1, 0, 3, 0, 0x01, 0xBB}), "Domain(\"\", 443)"},
      {bytes({5, 3, 0x7F, 3, 3, 'a', '.', 'b', 0, 53}), "Domain(\"a.b\", 53)"},
      {bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), "IPv4(10.0.0.1, 80)"},
      {bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), "unsupported address type: 2"},
      {bytes({5, 4, 0, 1, 1, 2, 3, 4, 0, 80}), "unsupported command: 4"},
      {bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "unsupported SOCKS version: 4"},
      {bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}),
       "malformed message: invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({5, 1, 0, 1, 10, 0}), "IO error: failed to fill whole buffer"},
  };
  // Read from the stream, or taken from what it holds (a part of the
  // message and the rest read, or all it has): the same request, and
  // nothing of what follows it is taken.
  for (const auto& c : cases) {
    // Nothing held, the first 3 bytes held, or the whole input held.
    for (const std::size_t held : {std::size_t{0}, std::size_t{3}, SIZE_MAX}) {
      // Truncated cases get no "TAIL", because those bytes would complete the message.
      // {5,1,0,1,10,0} plus "TAIL" is ten bytes and would parse.
      const bool truncated = c.result.starts_with("IO error");
      auto [stream, state] = MemoryStream::make(c.wire + (truncated ? "" : "TAIL"));
      state->held = held;
      auto r = run_task(read_socks5_request(*stream));
      // Success and failure are folded into one string so a single expectation covers both.
      EXPECT_EQ(r ? r->address.debug() : r.error().to_string(), c.result) << held;
      if (r) {
        EXPECT_EQ(state->remaining(), "TAIL") << held;
        // With the whole input held, the request parses without any stream read.
        if (held == SIZE_MAX) EXPECT_EQ(state->reads, 0u) << c.result;
      }
      EXPECT_TRUE(state->output.empty());
    }
  }
  // Each field is judged as soon as it is read, before the rest arrives.
  for (const auto& [wire, text] : {std::pair{bytes({6}), "unsupported SOCKS version: 6"},
                                   std::pair{bytes({5, 9}), "unsupported command: 9"}}) {
    // The stream holds only the bad field. A reader that waited for more bytes would fail with an
    // IO error instead of the expected text.
    auto [stream, state] = MemoryStream::make(wire);
    auto r = run_task(read_socks5_request(*stream));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
  // The address ::1, sent on the wire as 15 zero bytes followed by 1.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  auto [stream, state] =
      MemoryStream::make(bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0x01, 0xBB}));
  auto r = run_task(read_socks5_request(*stream));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, SocksAddr::ipv6(v6, 443));
}

// The reply is VER 5, REP, RSV 0, ATYP 1, four address bytes and a two-byte port: ten bytes in
// all.
TEST(Socks5Server, ConnectReplyIsOneBuffer) {
  auto [stream, state] = MemoryStream::make("");
  ASSERT_TRUE(run_task(send_connect_reply(*stream, 0x00, SocksAddr::ipv4({0, 0, 0, 0}, 0))));
  EXPECT_EQ(state->output, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Once writes fail, the error surfaces as Socks5Error kind Io.
  state->fail_writes = true;
  auto r = run_task(send_connect_reply(*stream, 0x05, SocksAddr::domain("x", 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Socks5Error::Kind::Io);
}

TEST(Socks4Server, RequestForms) {
  const std::string uid255(255, 'u');
  struct Case {
    std::string wire;
    std::string result;
  };
  const Case cases[] = {
      {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + bytes({0}), "10.0.0.1:80 user=alice"},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}), "10.0.0.1:80 user="},
      {bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}), "0.0.0.0:80 user="},
      {bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}), "example.com:443 user="},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + uid255 + bytes({0}), "10.0.0.1:80 user=" + uid255},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + uid255 + "u" + bytes({0}),
       "user ID exceeds maximum length of 255 bytes"},
      {bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0, 0}),
       "malformed request: empty domain in SOCKS4a request"},
      {bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + std::string(256, 'd') + bytes({0}),
       "domain name exceeds maximum length"},
      {bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + "abc",
       "malformed request: unexpected EOF reading domain"},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "bob",
       "malformed request: unexpected EOF reading user ID"},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1, 0xFF, 0}), "malformed request: invalid UTF-8 in user ID"},
      {bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}),
       "unsupported command: 0x02 (only CONNECT is supported)"},
      {bytes({5, 2, 0, 80, 10, 0, 0, 1, 0}), "invalid SOCKS version: expected 0x04, got 0x05"},
      {bytes({4, 1, 0}), "IO error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // "NEXT" is appended to every wire. {4,1,0} plus "NEXT" is seven bytes, still short of the
    // eight-byte header, so it fails. "abc" plus "NEXT" has no NUL, so the domain read hits EOF.
    auto [stream, state] = MemoryStream::make(c.wire + "NEXT");
    auto r = run_task(read_socks4_request(*stream));
    std::string got;
    if (r) {
      // A 4a request reports its domain in place of the IP.
      got = r->domain ? *r->domain
                      : fmt::format("{}.{}.{}.{}", r->ip[0], r->ip[1], r->ip[2], r->ip[3]);
      got += fmt::format(":{} user={}", r->port, r->user_id);
      EXPECT_EQ(state->remaining(), "NEXT");
    } else {
      got = r.error().to_string();
    }
    EXPECT_EQ(got, c.result);
    EXPECT_TRUE(state->output.empty());
  }
}

}  // namespace
}  // namespace wayvane::protocol::socks
