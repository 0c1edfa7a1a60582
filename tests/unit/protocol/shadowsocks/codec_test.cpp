// The target address and UDP packet codecs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/aead.h"

namespace wayvane::protocol::shadowsocks {
namespace {

using testing::bytes;

// Copies the string's bytes one for one.
std::vector<std::uint8_t> vec(const std::string& s) { return {s.begin(), s.end()}; }

// Dereferences the parse result, so the text must be a valid IP address.
core::TargetAddr ip(const char* text, std::uint16_t port) {
  return core::TargetAddr::from_ip(*core::parse_ip_address(text), port);
}

TEST(ShadowsocksAddress, EncodesEachType) {
  struct Case {
    core::TargetAddr target;
    std::string wire;
  };
  // The first byte is the type: 1 for IPv4, 3 for a domain with a length byte (11 here), and 4 for
  // IPv6. The port is big-endian, so 443 is 0x01 0xBB.
  const Case cases[] = {
      {ip("10.0.0.1", 53), bytes({1, 10, 0, 0, 1, 0, 53})},
      {core::TargetAddr::from_domain("example.com", 443),
       bytes({3, 11}) + "example.com" + bytes({1, 0xBB})},
      {ip("::1", 80), bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_address(c.target);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, vec(c.wire)) << c.target.to_string();
    const auto decoded = decode_address(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, c.target);
    // Decoding consumes exactly the encoded bytes.
    EXPECT_EQ(decoded->second, c.wire.size());
  }
  // A 256-byte name does not fit the one-byte length, whose maximum is 255.
  const auto too_long = encode_address(core::TargetAddr::from_domain(std::string(256, 'a'), 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "invalid address: domain too long: 256 bytes (max 255)");
}

TEST(ShadowsocksAddress, DecodesAndRefuses) {
  struct Case {
    std::string data;
    std::string result;  // the target and consumed count, or the error text
  };
  const Case cases[] = {
      {bytes({1, 127, 0, 0, 1, 0, 80, 0xFF, 0xFF}), "127.0.0.1:80 7"},
      {bytes({3, 0, 0, 80}), ":80 4"},
      {"", "invalid address: empty data"},
      {bytes({1, 1, 2, 3}), "invalid address: truncated IPv4 address"},
      {bytes({1, 1, 2, 3, 4, 0}), "invalid address: truncated port"},
      {bytes({3}), "invalid address: truncated domain length"},
      {bytes({3, 5, 'a', 'b'}), "invalid address: truncated domain"},
      {bytes({3, 2, 'a', 'b', 0}), "invalid address: truncated port"},
      {bytes({3, 1, 0xFF, 0, 1}),
       "invalid address: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({4}) + std::string(16, '\0'), "invalid address: truncated port"},
      {bytes({4}) + std::string(15, '\0'), "invalid address: truncated IPv6 address"},
      {bytes({5, 1, 2}), "invalid address: unknown ATYP: 0x05"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_address(vec(c.data));
    const std::string result =
        decoded ? decoded->first.to_string() + " " + std::to_string(decoded->second)
                : decoded.error().to_string();
    EXPECT_EQ(result, c.result);
  }
}

TEST(ShadowsocksUdp, PacketsRoundTripAndRefuse) {
  const auto password = base::as_bytes("udp-pass");
  const auto target = core::TargetAddr::from_domain("example.com", 53);
  for (auto method :
       {CipherMethod::Aes128Gcm, CipherMethod::Aes256Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    const std::size_t salt = salt_length(method);
    // Salts of the method's length, filled with 1s and with 2s.
    std::vector<std::uint8_t> salt_a(salt, 1), salt_b(salt, 2);
    const auto a = encode_udp_packet(method, password, target, base::as_bytes("ping"), salt_a);
    const auto b = encode_udp_packet(method, password, target, base::as_bytes("ping"), salt_b);
    ASSERT_TRUE(a && b);
    // The same input under different salts gives different packets.
    EXPECT_NE(*a, *b);
    // The size is the salt, then the address (type and length bytes, 11 name bytes, 2 port bytes),
    // then the 4 payload bytes and the tag.
    EXPECT_EQ(a->size(), salt + 2 + 11 + 2 + 4 + kTagLength);
    for (const auto* packet : {&*a, &*b}) {
      const auto decoded = decode_udp_packet(method, password, *packet);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->first, target);
      EXPECT_EQ(decoded->second, vec("ping"));
    }
    // An address alone gives an empty payload.
    const auto bare = encode_udp_packet(method, password, target, {}, salt_a);
    EXPECT_TRUE(decode_udp_packet(method, password, *bare)->second.empty());

    auto tampered = *a;
    tampered[0] ^= 1;  // another salt: another subkey
    EXPECT_EQ(decode_udp_packet(method, password, tampered).error().kind(),
              ShadowsocksError::Kind::DecryptionFailed);
    // A buffer only 15 bytes past the salt is refused as too short.
    EXPECT_EQ(decode_udp_packet(method, password, std::vector<std::uint8_t>(salt + 15))
                  .error()
                  .to_string(),
              "decryption failed: packet too short");
    // 65536 bytes is over the 65535-byte packet maximum.
    EXPECT_EQ(
        decode_udp_packet(method, password, std::vector<std::uint8_t>(65536)).error().to_string(),
        "decryption failed: packet too large: 65536 exceeds maximum 65535");
    // A salt one byte short is refused, and the error names both lengths.
    const std::vector<std::uint8_t> wrong_salt(salt - 1);
    EXPECT_EQ(encode_udp_packet(method, password, target, {}, wrong_salt).error().to_string(),
              fmt::format("decryption failed: salt must be {} bytes, got {}", salt, salt - 1));
  }
  // The smallest aes-128-gcm packet opens to nothing at all: no address.
  const std::vector<std::uint8_t> salt(16, 4);
  auto key = derive_key(CipherMethod::Aes128Gcm, password, salt);
  auto body = aead_encrypt_raw(CipherMethod::Aes128Gcm, *key, Nonce{}, {});
  std::vector<std::uint8_t> packet(salt);
  packet.insert(packet.end(), body->begin(), body->end());
  // 16 salt bytes plus a sealed empty body of 16 bytes: it opens, but there is no address to
  // decode.
  ASSERT_EQ(packet.size(), 32u);
  EXPECT_EQ(decode_udp_packet(CipherMethod::Aes128Gcm, password, packet).error().to_string(),
            "invalid address: empty data");
  // A 300-byte name is refused before anything is sealed, with its own wording of the limit.
  const auto long_name = core::TargetAddr::from_domain(std::string(300, 'a'), 1);
  EXPECT_EQ(
      encode_udp_packet(CipherMethod::Aes128Gcm, password, long_name, {}, salt).error().to_string(),
      "invalid address: domain too long: 300 exceeds maximum 255");
}

}  // namespace
}  // namespace wayvane::protocol::shadowsocks
