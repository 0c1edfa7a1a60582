// The HTTP/2 CONNECT request's pieces, the pool key and the error texts. The
// pool itself is proven against nghttpx in tests/interop.
#include <gtest/gtest.h>

#include "wayvane/protocol/http/h2_connect.h"

namespace wayvane::protocol::http {
namespace {

core::TargetAddr target(std::string_view text) { return core::TargetAddr::from_str(text).value(); }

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
  EXPECT_EQ(h2_base64_encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(h2_base64_encode(""), "");
  EXPECT_EQ(h2_base64_encode("a"), "YQ==");
  EXPECT_EQ(h2_status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(h2_status_text(204), "204 No Content");
  EXPECT_EQ(h2_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(h2_status_text(599), "599");
}

TEST(H2Connect, PoolKeys) {
  const uri::CredentialSpec alice{"alice", "pw"};
  const auto base = H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, alice, 0);
  EXPECT_EQ(base, H2PoolKey::with_hop_index("proxy", 443, true, std::nullopt, alice, 0));
  EXPECT_EQ(base.auth_digest, h2_auth_digest("alice", "pw"));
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
  on_other_context.context_id = base.context_id + 1;
  EXPECT_NE(base, on_other_context);
}

TEST(H2Connect, ErrorTexts) {
  EXPECT_EQ(H2ConnectError::h2("CONNECT rejected with status 407 Proxy Authentication Required")
                .to_string(),
            "H2 protocol error: CONNECT rejected with status 407 Proxy Authentication Required");
  EXPECT_EQ(H2ConnectError::h2("x").debug_string(), "H2(\"x\")");
  EXPECT_EQ(H2ConnectError::pool_exhausted().to_string(),
            "pool exhausted: no connections available and pool at capacity");
  EXPECT_EQ(H2ConnectError::dns_rebinding("10.0.0.1").to_string(),
            "DNS rebinding detected: target resolved to reserved/private address 10.0.0.1");
  EXPECT_EQ(H2ConnectError::io(base::IoError::other("boom")).to_string(), "IO error: boom");
}

}  // namespace
}  // namespace wayvane::protocol::http
