/*
 * Tests the UDP association registry and the helpers around it. The registry hands out
 * associations under a global limit and a per-listener limit, and it numbers them from a counter.
 * Each association admits datagram sources that match its control connection's client. It also
 * pins its first UDP source and closes by cancelling its token. Further checks cover datagram
 * decoding against the size limit, error texts, the choice of UDP carrier from an upstream's hops,
 * and SOCKS/target address conversions.
 */
#include "wayvane/udp/registry.h"

#include <gtest/gtest.h>

#include "wayvane/udp/flow.h"

namespace wayvane::udp {
namespace {

namespace asio = boost::asio;
using protocol::socks::SocksAddr;

// The control connection's TCP peer for every request built by on(), so by default the client host
// is 127.0.0.1.
asio::ip::tcp::endpoint peer() { return {asio::ip::address_v4::loopback(), 5000}; }

// Builds a request on `listener` whose own association limit is `listener_limit`; the other fields
// keep their defaults.
AssociationRequest on(std::string listener, std::uint64_t listener_limit = 256) {
  return {
      .listener = std::move(listener), .listener_limit = listener_limit, .client_tcp_peer = peer()};
}

// With a global limit of 3 and a per-listener limit of 2, a limit refuses once the count equals
// it: a third association on "a" fails at 2. A fourth overall fails at 3. Refused requests consume
// no id: b1 gets 3 right after the refused a3.
TEST(UdpRegistryTest, LimitsAreAtLeastAndRefusalsTakeNoId) {
  UdpRelayLimits limits;
  limits.max_associations_global = 3;
  UdpAssociationRegistry registry(limits);
  auto a1 = registry.create_association(on("a", 2));
  auto a2 = registry.create_association(on("a", 2));
  auto a3 = registry.create_association(on("a", 2));
  ASSERT_TRUE(a1 && a2);
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error().to_string(), "per-listener association limit exceeded");
  AssociationRequest with_identity = on("b");
  with_identity.identity = core::ClientIdentity::user("u");
  with_identity.generation = 7;
  auto b1 = registry.create_association(with_identity);
  ASSERT_TRUE(b1);
  // Ids start at 1 and follow creation order among accepted requests.
  EXPECT_EQ(((*a1)->id()), 1u);
  EXPECT_EQ(((*a2)->id()), 2u);
  EXPECT_EQ(((*b1)->id()), 3u);
  EXPECT_EQ((*b1)->generation(), 7u);
  auto b2 = registry.create_association(on("b"));
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error().to_string(), "association limit exceeded");
  // Refused requests leave the counts unchanged: 3 overall, 2 of them on "a".
  EXPECT_EQ(registry.active_count(), 3u);
  EXPECT_EQ(registry.active_count_for_listener("a"), 2u);

  // Removing a1 frees one global slot, but ids keep rising: b3 gets 4, not 1.
  registry.remove((*a1)->id());
  auto b3 = registry.create_association(on("b"));
  ASSERT_TRUE(b3);
  EXPECT_EQ((*b3)->id(), 4u);

  UdpRelayLimits none;
  none.max_associations_global = 0;
  // A global limit of 0 refuses even the first association.
  EXPECT_FALSE(UdpAssociationRegistry(none).create_association(on("a")));
}

// Each listener is held to its own limit (it used to be 256 for all).
TEST(UdpRegistryTest, EachListenerHasItsOwnLimit) {
  // Default limits admit 301 associations here (300 wide plus 1 narrow), so the default global
  // limit is above 300. Each listener's count is checked against the limit its own request
  // carries.
  UdpAssociationRegistry registry{UdpRelayLimits{}};
  // Holds every created association for the rest of the test.
  std::vector<AssociationPtr> live;
  for (int i = 0; i < 300; ++i)
    live.push_back(registry.create_association(on("wide", 300)).value());
  EXPECT_EQ(registry.create_association(on("wide", 300)).error().to_string(),
            "per-listener association limit exceeded");
  ASSERT_TRUE(registry.create_association(on("narrow", 1)));
  EXPECT_FALSE(registry.create_association(on("narrow", 1)));
  EXPECT_EQ(registry.active_count_for_listener("wide"), 300u);
}

// Only the control connection's client may use the association, and, where
// its request declared them, only that address and port.
TEST(UdpRegistryTest, SourcesOtherThanTheControlConnectionsClientAreRefused) {
  // Builds a UDP endpoint from address text and port.
  const auto udp = [](std::string_view ip, std::uint16_t port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  const auto declared = [](std::string_view host, std::uint16_t port) {
    // Parses "host:port" into a declared client address; value() requires the text to parse.
    return core::TargetAddr::from_str(fmt::format("{}:{}", host, port)).value();
  };
  struct Case {
    const char* name;
    std::string_view control;  // the control connection's client
    std::optional<core::TargetAddr> declared;
    asio::ip::udp::endpoint source;
    bool admitted;
  };
  // The source host must equal the control peer's host. IPv4-mapped IPv6 matches plain IPv4 in
  // either direction. A declared unspecified host or port 0 leaves that part unchecked. A declared
  // nonzero port must match exactly. A declared name does not restrict the host, but its port
  // still does.
  const std::vector<Case> cases = {
      {"same host, any port", "127.0.0.1", std::nullopt, udp("127.0.0.1", 6000), true},
      {"another host", "127.0.0.1", std::nullopt, udp("127.0.0.2", 6000), false},
      {"zeros declared", "127.0.0.1", declared("0.0.0.0", 0), udp("127.0.0.1", 6000), true},
      {"declared port", "127.0.0.1", declared("0.0.0.0", 6000), udp("127.0.0.1", 6000), true},
      {"other port", "127.0.0.1", declared("0.0.0.0", 6000), udp("127.0.0.1", 6001), false},
      {"declared host", "10.0.0.1", declared("10.0.0.1", 0), udp("10.0.0.1", 7), true},
      {"declared other host", "10.0.0.1", declared("10.0.0.2", 0), udp("10.0.0.2", 7), false},
      {"declared name", "10.0.0.1", declared("client.test", 7), udp("10.0.0.1", 7), true},
      {"declared name, port", "10.0.0.1", declared("client.test", 7), udp("10.0.0.1", 8), false},
      {"mapped source", "10.0.0.1", std::nullopt, udp("::ffff:10.0.0.1", 7), true},
      {"mapped control", "::ffff:10.0.0.1", std::nullopt, udp("10.0.0.1", 7), true},
      {"v6", "2001:db8::1", std::nullopt, udp("2001:db8::1", 7), true},
      {"v6 other", "2001:db8::1", std::nullopt, udp("2001:db8::2", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssociationRequest request = on("a");
    request.client_tcp_peer = {asio::ip::make_address(c.control), 5000};
    request.declared = c.declared;
    // Built directly with id 1, outside any registry, so only admit_source is exercised.
    const UdpAssociation association(1, std::move(request));
    auto admitted = association.admit_source(c.source);
    EXPECT_EQ(admitted.has_value(), c.admitted);
    // Every refusal, whatever part mismatched, carries the same text.
    if (!admitted) EXPECT_EQ(admitted.error().to_string(), "client address mismatch");
  }
}

// The first pinned source sticks. Pinning that same endpoint again succeeds, but a different port
// on the same host is refused and leaves the pin as it was.
TEST(UdpRegistryTest, FirstSourceIsPinned) {
  UdpAssociation association(1, on("a"));
  const asio::ip::udp::endpoint first(asio::ip::make_address("10.0.0.1"), 5000);
  const asio::ip::udp::endpoint other(asio::ip::make_address("10.0.0.1"), 5001);
  EXPECT_FALSE(association.client_udp_addr());
  EXPECT_TRUE(association.pin_client_addr(first));
  EXPECT_TRUE(association.pin_client_addr(first));
  auto refused = association.pin_client_addr(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "client address mismatch");
  EXPECT_EQ(association.client_udp_addr(), first);
}

// close() returns true only on its first call and cancels that association's token alone.
// close_all closes and cancels every association but removes none, so the active count stays at 2.
TEST(UdpRegistryTest, CloseCancelsOnceAndCloseAllReachesEveryAssociation) {
  UdpAssociationRegistry registry{UdpRelayLimits{}};
  auto a = registry.create_association(on("a")).value();
  auto b = registry.create_association(on("b")).value();
  EXPECT_TRUE(a->close());
  EXPECT_FALSE(a->close());
  EXPECT_TRUE(a->token().is_cancelled());
  EXPECT_FALSE(b->token().is_cancelled());
  registry.close_all();
  EXPECT_FALSE(b->is_open());
  EXPECT_TRUE(b->token().is_cancelled());
  // Closing does not remove: the relay does that when it ends.
  EXPECT_EQ(registry.active_count(), 2u);
}

// The size limit is checked before any parsing. The all-zero 70000-byte buffer fails on size, and
// the default limit is 65535. A 65535-byte buffer whose byte 3 is 0x01 decodes with a 10-byte
// header, leaving 65525 bytes of payload. Three bytes are too short to parse. The three-argument
// form judges size by the arrived length (70000), even when only 20 bytes are passed.
TEST(UdpRegistryTest, DecodePacketChecksTheSizeFirst) {
  const UdpRelayLimits limits;
  std::vector<std::uint8_t> big(70000, 0);
  EXPECT_EQ(decode_packet(big, limits).error().to_string(), "datagram too large: 70000 > 65535");
  std::vector<std::uint8_t> fits(65535, 0);
  fits[3] = 0x01;
  auto decoded = decode_packet(fits, limits);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload.size(), 65535u - 10u);
  EXPECT_EQ(decode_packet(std::vector<std::uint8_t>{0, 0, 0}, limits).error().to_string(),
            "codec error: packet too short");
  // What was read may be less than what arrived.
  EXPECT_EQ(decode_packet(std::span(fits).first(20), 70000, limits).error().kind(),
            UdpError::Kind::DatagramTooLarge);
}

// Each kind's text, plus the wrapping of IO errors with a prefix and free text kept as given.
TEST(UdpErrorTest, Texts) {
  using K = UdpError::Kind;
  const std::vector<std::pair<UdpError, std::string>> cases{
      {UdpError(K::TargetFlowLimitExceeded), "target flow limit exceeded"},
      {UdpError(K::AssociationClosed), "association closed"},
      {UdpError(K::UnresolvedTarget), "unresolved target"},
      {UdpError(K::MulticastTargetNotAllowed), "multicast target not allowed"},
      {UdpError(K::BroadcastTargetNotAllowed), "broadcast target not allowed"},
      {UdpError(K::UnspecifiedTargetNotAllowed), "unspecified target not allowed"},
      {UdpError(K::PortZeroNotAllowed), "port zero not allowed"},
      {UdpError::io(base::IoError::other("boom")), "IO error: boom"},
      {UdpError::other("as it is"), "as it is"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  // Ids format as UdpAssociationId(n).
  EXPECT_EQ(association_id_debug(7), "UdpAssociationId(7)");
}

uri::ProxyHopSpec hop(std::vector<uri::ProtocolSpec> protocols,
                      std::optional<uri::CredentialSpec> credentials = std::nullopt) {
  uri::ProxyHopSpec h;
  h.protocols = std::move(protocols);
  h.host = "127.0.0.1";
  h.port = 1080;
  h.credentials = std::move(credentials);
  return h;
}

// No hops is Unsupported with reason "direct". Two hops is MultiHop with an empty reason. A single
// protocol is named bare, while a stack is listed in brackets. Shadowsocks without credentials, or
// with the rc4-md5 method, gets the same "missing credentials" reason. Only the supported kinds
// have an empty reason.
TEST(UdpCapabilityTest, OnlySingleSocks5OrShadowsocksHopsCarryUdp) {
  using P = uri::ProtocolSpec;
  using K = UdpRelayCapability::Kind;
  struct Case {
    std::vector<uri::ProxyHopSpec> hops;
    K kind;
    std::string reason;
  };
  const std::vector<Case> cases{
      {{}, K::Unsupported, "direct"},
      {{hop({P::Socks5}), hop({P::Socks5})}, K::MultiHop, ""},
      {{hop({P::Http, P::WebSocket})}, K::Unsupported, "[Http, WebSocket]"},
      {{hop({P::Http})}, K::Unsupported, "Http"},
      {{hop({P::Trojan})}, K::Unsupported, "Trojan"},
      {{hop({P::Socks5})}, K::Socks5, ""},
      {{hop({P::Shadowsocks})}, K::Unsupported, "Shadowsocks (missing credentials)"},
      {{hop({P::Shadowsocks}, uri::CredentialSpec{"rc4-md5", "pw"})},
       K::Unsupported,
       "Shadowsocks (missing credentials)"},
      {{hop({P::Shadowsocks}, uri::CredentialSpec{"aes-256-gcm", "pw"})}, K::Shadowsocks, ""},
  };
  for (const auto& c : cases) {
    const auto capability = udp_capability(c.hops);
    EXPECT_EQ(capability.kind, c.kind) << c.reason;
    EXPECT_EQ(capability.reason, c.reason);
  }
  const auto ss = udp_capability(
      std::vector{hop({P::Shadowsocks}, uri::CredentialSpec{"chacha20-ietf-poly1305", "pw"})});
  // A Shadowsocks capability carries the hop's method and password.
  EXPECT_EQ(ss.method, "chacha20-ietf-poly1305");
  EXPECT_EQ(ss.password, "pw");
}

// An IPv4, a domain and an IPv6 address each survive conversion to a target and back unchanged. A
// domain keeps its case and trailing dot in text form.
TEST(UdpAddressTest, ConversionsKeepFamilyTextAndPort) {
  const std::vector<SocksAddr> addrs{
      SocksAddr::ipv4({10, 0, 0, 1}, 53), SocksAddr::domain("Example.COM.", 443),
      SocksAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080)};
  for (const auto& addr : addrs) EXPECT_EQ(target_to_socks_addr(socks_to_target_addr(addr)), addr);
  EXPECT_EQ(socks_to_target_addr(addrs[1]).to_string(), "Example.COM.:443");
}

}  // namespace
}  // namespace wayvane::udp
