/*
 * Checks which TCP and UDP support classify_upstream_chain reports for proxy chains written as
 * URIs. A table lists each URI with the expected debug text of both answers, and the helper turns
 * each URI into hops first. A second test reads the kind and detail of one status directly.
 */
#include "wayvane/core/capability.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayvane::core {
namespace {

// Parses the URI into hops; an empty URI gives no hops at all, which the table expects as
// Undetermined("direct").
UpstreamCapabilities classify(std::string_view uri) {
  if (uri.empty()) return classify_upstream_chain({});
  auto chain = uri::parse_proxy_chain(uri);
  EXPECT_TRUE(chain.has_value()) << uri;
  // A URI that fails to parse is recorded as a failure, then classified as an empty spec so the
  // loop goes on.
  return classify_upstream_chain(chain.value_or(uri::ProxyChainSpec{}).hops);
}

TEST(ClassifyUpstreamChain, Table) {
  struct Row {
    std::string_view uri;
    std::string tcp;
    std::string udp;
  };
  const std::vector<Row> table = {
      {"", R"(Undetermined("direct"))", R"(Undetermined("direct"))"},
      {"socks5://h:1", "Supported", "Supported"},
      // TLS and credentials play no part.
      {"socks5+tls://u:p@h:1", "Supported", "Supported"},
      {"tls+ss://h:1", "Supported", "Supported"},
      {"shadowsocks://h:1", "Supported", "Supported"},
      {"http://h:1", "Supported", R"(Unsupported("Http"))"},
      {"socks4a://h:1", "Supported", R"(Unsupported("Socks4"))"},
      {"trojan://pw@h:1", "Supported", R"(Unsupported("Trojan"))"},
      {"h2+tls://h:1", "Supported", R"(Unsupported("Http2"))"},
      {"wss://h:1", "Supported", R"(Unsupported("WebSocket"))"},
      {"tunnel://h:1", "Supported", R"(Unsupported("Raw"))"},
      {"http+socks5://h:1", R"(Undetermined("multi-protocol"))",
       R"(Undetermined("multi-protocol"))"},
      {"socks5+socks5://h:1", R"(Undetermined("multi-protocol"))",
       R"(Undetermined("multi-protocol"))"},
      {"socks5://a:1__socks5://b:2", "Supported", R"(Undetermined("multi-hop"))"},
      {"http://a:1__ws+socks5://b:2", "Supported", R"(Undetermined("multi-hop"))"},
  };
  for (const auto& row : table) {
    // Failures inside the loop then name the URI of the row that caused them.
    SCOPED_TRACE(row.uri);
    const UpstreamCapabilities caps = classify(row.uri);
    EXPECT_EQ(caps.tcp.debug(), row.tcp);
    EXPECT_EQ(caps.udp.debug(), row.udp);
    // Only Supported answers yes; the reasons are for display.
    EXPECT_EQ(caps.is_tcp_supported(), row.tcp == "Supported");
    EXPECT_EQ(caps.is_udp_supported(), row.udp == "Supported");
  }
}

TEST(ClassifyUpstreamChain, ReasonAccessors) {
  const auto caps = classify("h2://h:1");
  EXPECT_EQ(caps.udp.kind(), SupportStatus::Kind::Unsupported);
  EXPECT_EQ(caps.udp.detail(), "Http2");
  // Compares whole statuses, so kind and detail must both match.
  EXPECT_EQ(classify("socks5://a:1__socks5://b:2").udp, SupportStatus::undetermined("multi-hop"));
}

}  // namespace
}  // namespace wayvane::core
