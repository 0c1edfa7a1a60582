/*
 * Tests the SOCKS5 UDP datagram codec and SocksAddr. The cases cover decode failures and the order
 * they are checked in, minimal datagrams, encode/decode round trips, reply encoding, host text and
 * debug text. A datagram is RSV(2) FRAG ATYP address port followed by the payload. Decoding takes
 * a byte span and returns the address paired with the payload, and encoding fills a
 * caller-supplied vector.
 */
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/socks/udp_codec.h"

namespace wayvane::protocol::socks {
namespace {

using testing::bytes;
using K = UdpCodecError::Kind;

// A view of the string's bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UdpCodec, DecodeFailuresInCheckOrder) {
  struct Case {
    std::string datagram;
    K kind;
    std::string text;
  };
  // The cases fix the check order: reserved bytes, then fragment, then address type, then domain
  // length. A domain is checked for zero length before bounds, and for bounds before UTF-8.
  // Example: {0,0,0,3,5,'a','b','c','d'} declares 5 name bytes but has 4, so it is too short. The
  // 21-byte IPv6 case falls one byte short of 4+16+2=22.
  const Case cases[] = {
      {bytes({0, 0, 0}), K::PacketTooShort, "packet too short"},
      {bytes({0, 0, 0, 1}), K::PacketTooShort, "packet too short"},
      {bytes({0, 0, 0, 3}), K::PacketTooShort, "packet too short"},
      {bytes({0, 1, 0, 1, 1, 2, 3, 4, 0, 80}), K::NonZeroReserved, "non-zero reserved field"},
      {bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 80}), K::FragmentationNotSupported,
       "fragmentation not supported"},
      {bytes({0, 0, 0, 2, 1, 2, 3, 4, 0, 80}), K::UnknownAddressType, "unknown address type: 2"},
      {bytes({0, 0, 0, 3, 0, 0, 80}), K::ZeroDomainLength, "zero domain length"},
      {bytes({0, 0, 0, 3, 5, 'a', 'b', 'c', 'd'}), K::PacketTooShort, "packet too short"},
      {bytes({0, 0, 0, 3, 2, 0xFF, 0xFE, 0, 80}), K::MalformedDomainName, "malformed domain name"},
      {bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), K::PacketTooShort, "packet too short"},
      {std::string(21, '\0').replace(3, 1, 1, '\x04'), K::PacketTooShort, "packet too short"},
  };
  for (const auto& c : cases) {
    auto r = decode_socks5_udp_datagram(span_of(c.datagram));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// A datagram that ends right after the port decodes with an empty payload: 10 bytes for IPv4, 22
// for IPv6.
TEST(UdpCodec, MinimalDatagramsHaveEmptyPayload) {
  const std::string v4 = bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  auto r = decode_socks5_udp_datagram(span_of(v4));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, SocksAddr::ipv4({10, 0, 0, 1}, 80));
  EXPECT_TRUE(r->second.empty());
  std::string v6(22, '\0');
  v6[3] = 4;
  v6[19] = 1;
  v6[21] = 53;
  auto r6 = decode_socks5_udp_datagram(span_of(v6));
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->first.host_str(), "[0000:0000:0000:0000:0000:0000:0000:0001]");
  // host_str writes IPv6 as eight 4-digit groups in brackets: 8*4 + 7 colons + 2 brackets = 41
  // characters.
  EXPECT_EQ(r6->first.host_str().size(), 41u);
}

TEST(UdpCodec, RoundTripsEveryAddressKind) {
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 9;
  const SocksAddr addresses[] = {SocksAddr::ipv4({192, 0, 2, 7}, 5353), SocksAddr::ipv6(v6, 443),
                                 SocksAddr::domain("Example.COM", 53),
                                 SocksAddr::domain(std::string(255, 'x'), 1)};
  // Prefilled bytes check that encoding replaces the vector's content instead of appending to it.
  std::vector<std::uint8_t> out{9, 9, 9};  // stale content must go
  const std::string payload = "hello\0world";
  for (const auto& a : addresses) {
    encode_socks5_udp_datagram(a, span_of(payload), out);
    auto r = decode_socks5_udp_datagram(out);
    ASSERT_TRUE(r) << a.debug();
    EXPECT_EQ(r->first, a);
    EXPECT_EQ(std::string(r->second.begin(), r->second.end()), payload);
    // Decoded addresses hash the same as the originals, as equal keys must.
    EXPECT_EQ(std::hash<SocksAddr>()(r->first), std::hash<SocksAddr>()(a));
  }
}

TEST(SocksAddr, EncodingHostTextAndDebug) {
  const auto long_name = SocksAddr::domain(std::string(300, 'a'), 0x1234);
  // A 300-byte name is cut to 255 in the reply, giving 259 bytes: ATYP 0x03, length 0xFF, 255 name
  // bytes, then port 0x1234 big-endian at indexes 257 and 258.
  const auto enc = long_name.encode_reply();
  ASSERT_EQ(enc.size(), 259u);
  EXPECT_EQ(enc[0], 0x03);
  EXPECT_EQ(enc[1], 0xFF);
  EXPECT_EQ(enc[257], 0x12);
  EXPECT_EQ(enc[258], 0x34);
  EXPECT_EQ(SocksAddr::ipv4({10, 0, 0, 1}, 80).host_str(), "10.0.0.1");
  // host_str keeps a domain's case as given.
  EXPECT_EQ(SocksAddr::domain("MiXeD", 1).host_str(), "MiXeD");
  EXPECT_EQ(SocksAddr::domain("example.com", 443).debug(), "Domain(\"example.com\", 443)");
  EXPECT_EQ(SocksAddr::ipv4({10, 0, 0, 1}, 80).debug(), "IPv4(10.0.0.1, 80)");
  EXPECT_NE(SocksAddr::ipv4({10, 0, 0, 1}, 80), SocksAddr::ipv4({10, 0, 0, 1}, 81));
}

}  // namespace
}  // namespace wayvane::protocol::socks
