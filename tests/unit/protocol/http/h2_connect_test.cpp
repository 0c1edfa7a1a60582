// The HTTP/2 CONNECT request's pieces, the pool key, the error texts, and
// how scripted proxy answers map to tunnels and errors. The pool itself is
// proven against nghttpx in tests/interop.
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "support/scripted_h2_proxy.h"
#include "wayvane/base/text.h"
#include "wayvane/protocol/http/h2_connect.h"

namespace wayvane::protocol::http {
namespace {

core::TargetAddr target(std::string_view text) { return core::TargetAddr::from_str(text).value(); }

// Each pair maps a target to the authority sent in the CONNECT: port 443 is dropped and every
// other port is kept, and IPv6 literals keep their brackets either way.
TEST(H2Connect, Authority) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"example.com:443", "example.com"},
      {"example.com:8443", "example.com:8443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"192.0.2.7:80", "192.0.2.7:80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(h2_connect_authority(target(in)), out) << in;
}

TEST(H2Connect, Base64AndStatusTexts) {
  // Three input bytes give four output characters, so "user:pass" (9 bytes) gives 12 characters
  // with no padding, while "a" (1 byte) gives two characters plus "==".
  EXPECT_EQ(h2_base64_encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(h2_base64_encode(""), "");
  EXPECT_EQ(h2_base64_encode("a"), "YQ==");
  // Known codes get their reason phrase after the number; an unknown code such as 599 gives the
  // bare number.
  EXPECT_EQ(h2_status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(h2_status_text(204), "204 No Content");
  EXPECT_EQ(h2_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(h2_status_text(599), "599");
}

TEST(H2Connect, PoolKeys) {
  const uri::CredentialSpec alice{"alice", "pw"};
  // A key built twice from the same arguments compares equal, and its auth_digest is
  // h2_auth_digest over the user and password.
  const auto base = H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, alice, 0);
  EXPECT_EQ(base, H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, alice, 0));
  EXPECT_EQ(base.auth_digest, h2_auth_digest("alice", "pw"));
  // Each entry differs from base in one argument only: hop index, the boolean, SNI, missing
  // credentials, another password, or the same characters split differently between user and
  // password.
  const std::vector<H2PoolKey> others{
      H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, alice, 1),
      H2PoolKey::with_hop_index("proxy", 443, false, std::nullopt, alice, 0),
      H2PoolKey::with_hop_index("proxy", 443, true, "sni.example", alice, 0),
      H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, std::nullopt, 0),
      H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt,
                                uri::CredentialSpec{"alice", "px"}, 0),
      // The separators keep "ab"+"c" apart from "a"+"bc".
      H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt,
                                uri::CredentialSpec{"alicep", "w"}, 0),
  };
  for (const auto& other : others) EXPECT_NE(base, other);
  auto on_other_context = base;
  // Only context_id differs here, so the context alone is enough to keep two keys apart.
  on_other_context.context_id = base.context_id + 1;
  EXPECT_NE(base, on_other_context);
  // Other settings, or the same proxy reached through other hops, get
  // connections of their own.
  auto other_settings = base;
  other_settings.settings.keepalive_interval = std::chrono::seconds(30);
  EXPECT_NE(base, other_settings);
  auto through_a_hop = base;
  through_a_hop.path = h2_pool_path(uri::parse_proxy_chain("socks5://a:1").value().hops);
  EXPECT_NE(base, through_a_hop);
}

TEST(H2Connect, PoolPathsTellTheWaysApart) {
  auto path = [](std::string_view chain) {
    return h2_pool_path(uri::parse_proxy_chain(chain).value().hops);
  };
  // No hops give an empty path, and the same chain parsed twice gives the same path.
  EXPECT_EQ(h2_pool_path({}), "");
  const std::string base = path("socks5://a:1");
  EXPECT_EQ(base, path("socks5://a:1"));
  for (const char* other : {"socks5://b:1", "socks5://a:2", "http://a:1", "socks5+tls://a:1",
                            "socks5://u:p@a:1", "socks5://u:q@a:1", "socks5://a:1__http://c:3"}) {
    EXPECT_NE(base, path(other)) << other;
  }
}

TEST(H2Connect, SessionSettingsStayInHttp2Ranges) {
  // stream window, connection window, streams, frame size -> what is
  // announced (stream window, connection window, frame size).
  const struct {
    // The inputs copied into core::H2Settings, in the order given in the comment above.
    std::uint32_t stream, connection, streams, frame;
    H2SessionSettings out;
  } cases[] = {
      // The defaults: a connection window for 100 full stream windows.
      {65535, 65535, 100, 16384, {65535, 6553500, 16384, 65535}},
      // A larger connection window stays.
      {65535, 16 << 20, 100, 16384, {65535, 16 << 20, 16384, 65535}},
      {1 << 20, 65535, 1, 1 << 20, {1 << 20, 1 << 20, 1 << 20, 65535}},
      // Beyond what HTTP/2 allows: the largest allowed values.
      {4294967295u, 4294967295u, 100, 4294967295u, {0x7fffffff, 0x7fffffff, 16777215, 65535}},
      {1 << 30, 65535, 100, 1, {1 << 30, 0x7fffffff, 16384, 65535}},
  };
  // Worked examples: 65535 times 100 streams is 6553500 for the connection window. With stream
  // 1<<20 and 1 stream, the connection window rises from 65535 to 1<<20. With stream 1<<30 and 100
  // streams, the product passes 0x7fffffff and is capped there. A frame size of 1 is raised to
  // 16384.
  for (const auto& c : cases) {
    core::H2Settings settings;
    settings.stream_receive_window = c.stream;
    settings.connection_receive_window = c.connection;
    settings.max_concurrent_streams = c.streams;
    settings.max_frame_size = c.frame;
    const auto out = h2_session_settings(settings);
    EXPECT_EQ(out, c.out) << c.stream << " " << c.connection << " " << c.streams << " " << c.frame
                          << " -> " << out.stream_window << " " << out.connection_window << " "
                          << out.max_frame_size;
  }
}

TEST(H2Connect, ErrorTexts) {
  // h2 errors carry the "H2 protocol error: " prefix in to_string, while debug_string shows the
  // variant name with the quoted text.
  EXPECT_EQ(H2ConnectError::h2("CONNECT rejected with status 407 Proxy Authentication Required")
                .to_string(),
            "H2 protocol error: CONNECT rejected with status 407 Proxy Authentication Required");
  EXPECT_EQ(H2ConnectError::h2("x").debug_string(), "H2(\"x\")");
  EXPECT_EQ(H2ConnectError::pool_exhausted().to_string(),
            "pool exhausted: no connections available and pool at capacity");
  EXPECT_EQ(H2ConnectError::dns_rebinding("10.0.0.1").to_string(),
            "DNS rebinding detected: target resolved to reserved/private address 10.0.0.1");
  // An IO error's text is its inner IoError's message after "IO error: ".
  EXPECT_EQ(H2ConnectError::io(base::IoError::other("boom")).to_string(), "IO error: boom");
}

// The tunnel's bytes up to its end ("EOF") or failure, or the CONNECT's error.
std::string connect_against(std::string proxy_bytes) {
  // Each call builds a fresh registry and a fresh scripted proxy, so no pooled connection carries
  // over between cases.
  return testing::run_task([&]() -> base::Task<std::string> {
    H2PoolRegistry registry;
    auto state = std::make_shared<testing::ScriptedH2ProxyState>();
    // These bytes are what the scripted proxy hands back to the client as the proxy's side of the
    // connection.
    state->input = std::move(proxy_bytes);
    core::HopConnection connection(std::make_unique<testing::ScriptedH2Proxy>(state));
    auto tunnel = co_await h2_connect_client_pooled(
        registry, connection, core::TargetAddr::from_domain("example.com", 443), std::nullopt,
        H2PoolKey::with_hop_index("proxy.test", 8443, false, std::nullopt, std::nullopt, 0));
    // A failed CONNECT, such as a non-2xx final status, yields the error's to_string text instead
    // of tunnel bytes.
    if (!tunnel) co_return tunnel.error().to_string();
    std::string out;
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto n = co_await (*tunnel)->read_some(buf);
      if (!n) co_return out + "ERR:" + n.error().to_string();
      // A read of zero bytes marks the tunnel's end, so "EOF" is appended only after every earlier
      // chunk.
      if (*n == 0) co_return out + "EOF";
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }());
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Hex digits are taken two at a time; an odd trailing digit is ignored, and std::stoi throws on
  // text that is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(H2Connect, FinalHeadAfterInterimHeads) {
  // nghttp2 reports the final head after a 1xx one like trailers; its status
  // once went unread ("response without :status").
  const std::string settings = "000000040000000000";
  const struct {
    const char* name;
    std::string frames;
    std::string result;
  } cases[] = {
      {"100 Continue, then 599", "000004010400000001488208010000050104000000014803353939",
       "H2 protocol error: CONNECT rejected with status 599"},
      {"103 Early Hints, then 200 and the tunnel's bytes",
       "0000050104000000010803313033"
       "000001010400000001"
       "88"
       "000002000100000001"
       "6869",
       "hiEOF"},
      {"200 without interim heads",
       "000001010400000001"
       "88"
       "000000000100000001",
       "EOF"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case name, because all cases share the one
    // EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_against(unhex(settings + c.frames)), c.result);
  }
}

}  // namespace
}  // namespace wayvane::protocol::http
