// Methods, key schedule and AEAD primitives; the known answers come from
// make_vectors.py (python3-cryptography).
#include <gtest/gtest.h>

#include <string>

#include "wayvane/protocol/shadowsocks/aead.h"
#include "wayvane/protocol/shadowsocks/method.h"

namespace wayvane::protocol::shadowsocks {
namespace {

// Turns each pair of hex digits into one byte; since the loop needs two digits, an odd final digit
// is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) { return base::as_bytes(text); }

// A method name with the expected subkey and the expected standard chunk, both in hex.
struct Vector {
  const char* method;
  const char* subkey;
  const char* chunk;
};

// Password "wayvane-test", salt 00 01 02 ..., one chunk at nonces 0 and 1
// whose payload is an address (example.com:443) followed by "hello".
constexpr Vector kVectors[] = {
    {"aes-128-gcm", "e5924c87f8206d6b337b064be8a81213",
     "e3ad1006b976431e5d696c420f51f8b59e3163e15a86a95a70c281411181638daef31e6033c5b56eeb25198d05"
     "14e92a5feb05bfd818"},
    {"aes-256-gcm", "d08a2472b5f5ee981c66942a9f75f0d97cc5d7ea9395cdf3382dea4c647fe259",
     "fc84ad36803cf33ef6cb032cec891fbc2cfff9e1377a1714b2fa373c9dbe96903a1b6d22d59921f7148215bc73"
     "f0abb829210a7a0219"},
    {"chacha20-ietf-poly1305", "d08a2472b5f5ee981c66942a9f75f0d97cc5d7ea9395cdf3382dea4c647fe259",
     "6948279da22633df5afabc2eddde8e4c30e3a357396f806796462f2fb51e43cd28364f685a33753ee3c2f817db"
     "a5ca19c380e567341b"},
};

// The address is type 3, length 11, the name and port 443 as 0x01 0xBB, followed by "hello":
// 2+11+2+5 = 20 bytes.
const std::string kPayload = std::string("\x03\x0b") + "example.com" + "\x01\xbb" + "hello";

TEST(ShadowsocksCrypto, KnownAnswersPerMethod) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.method);
    const auto method = parse_method(v.method);
    ASSERT_TRUE(method);
    std::vector<std::uint8_t> salt(salt_length(*method));
    // The salt bytes count up 0, 1, 2, ... for the method's salt length.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    const auto key = derive_key(*method, bytes_of("wayvane-test"), salt);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, from_hex(v.subkey));

    // A standard chunk is a sealed two-byte length block under nonce 0, followed by the sealed
    // payload under nonce 1.
    const auto chunk = encrypt_chunk_standard(*method, *key, Nonce{}, bytes_of(kPayload));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, from_hex(v.chunk));

    // And the other way: both blocks open with the one-shot primitive.
    const auto length = aead_decrypt_raw(*method, *key, NonceCounter(0).current(),
                                         std::span(*chunk).first(kLengthBlock));
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, (std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(kPayload.size())}));
    const auto payload = aead_decrypt_raw(*method, *key, NonceCounter(1).current(),
                                          std::span(*chunk).subspan(kLengthBlock));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()), kPayload);
  }
}

TEST(ShadowsocksCrypto, KeyScheduleProperties) {
  const std::vector<std::uint8_t> salt_a(32, 1), salt_b(32, 2), short_salt(5, 7);
  const auto a = derive_key(CipherMethod::Aes256Gcm, bytes_of("pw"), salt_a);
  const auto a_again = derive_key(CipherMethod::Aes256Gcm, bytes_of("pw"), salt_a);
  const auto b = derive_key(CipherMethod::Aes256Gcm, bytes_of("pw"), salt_b);
  ASSERT_TRUE(a && a_again && b);
  EXPECT_EQ(a->size(), 32u);
  // The same password and salt always give the same key, and another salt gives another key; an
  // aes-256-gcm key is 32 bytes.
  EXPECT_EQ(*a, *a_again);
  EXPECT_NE(*a, *b);
  // Any salt length, and the empty password, are accepted.
  EXPECT_TRUE(derive_key(CipherMethod::Aes128Gcm, bytes_of("pw"), short_salt));
  const auto empty = derive_key(CipherMethod::Aes128Gcm, {}, salt_a);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
}

TEST(ShadowsocksCrypto, ParseMethod) {
  struct Case {
    const char* name;
    std::optional<CipherMethod> method;
    const char* error;  // display text when refused
  };
  // Names match case-insensitively, but a leading space is kept and refused, as the doubled space
  // in the text shows. Legacy stream ciphers get their own text listing the AEAD methods.
  const Case cases[] = {
      {"aes-128-gcm", CipherMethod::Aes128Gcm, ""},
      {"AES-128-GCM", CipherMethod::Aes128Gcm, ""},
      {"Aes-256-Gcm", CipherMethod::Aes256Gcm, ""},
      {"CHACHA20-IETF-POLY1305", CipherMethod::ChaCha20IetfPoly1305, ""},
      {" AES-128-GCM", std::nullopt, "unsupported method:  AES-128-GCM"},
      {"", std::nullopt, "unsupported method: "},
      {"chacha20-poly1305", std::nullopt, "unsupported method: chacha20-poly1305"},
      {"chacha20", std::nullopt, "unsupported method: chacha20"},
      {"aes-192-gcm", std::nullopt, "unsupported method: aes-192-gcm"},
      {"aes-128-cfb128", std::nullopt, "unsupported method: aes-128-cfb128"},
      {"RC4-MD5", std::nullopt,
       "legacy stream cipher 'RC4-MD5' is not supported; use an AEAD method (aes-128-gcm, "
       "aes-256-gcm, chacha20-ietf-poly1305)"},
      {"aes-256-cfb11", std::nullopt,
       "legacy stream cipher 'aes-256-cfb11' is not supported; use an AEAD method (aes-128-gcm, "
       "aes-256-gcm, chacha20-ietf-poly1305)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_method(c.name);
    if (c.method) {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(*parsed, *c.method) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
  // The legacy set goes by exact name: "chacha20-ietf" is legacy here, while plain "chacha20" got
  // the unsupported text above.
  for (const char* legacy : {"rc4", "salsa20", "xchacha20", "chacha20-ietf", "aes-192-cfb8",
                             "camellia-256-cfb", "BF-CFB"}) {
    EXPECT_TRUE(is_legacy_method(legacy)) << legacy;
    EXPECT_EQ(parse_method(legacy).error().kind(), ShadowsocksError::Kind::LegacyMethodUnsupported);
  }
  EXPECT_EQ(key_length(CipherMethod::Aes128Gcm), 16u);
  EXPECT_EQ(salt_length(CipherMethod::ChaCha20IetfPoly1305), 32u);
}

TEST(ShadowsocksCrypto, Nonces) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::optional<std::vector<std::uint8_t>> out;  // absent: overflow
  };
  // The first byte is the lowest: 0xFF there carries into the second byte.
  std::vector<std::uint8_t> zero(12, 0), one(12, 0), carry_in(12, 0), carry_out(12, 0), full(12, 0);
  one[0] = 1;
  carry_in[0] = 0xFF;
  carry_out[1] = 1;
  // The first 8 bytes set to 0xFF overflow even though the last 4 are zero, so only those 8 bytes
  // are counted through.
  for (int i = 0; i < 8; ++i) full[i] = 0xFF;
  const Case cases[] = {
      {zero, one},        {carry_in, carry_out}, {full, std::nullopt}, {{0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto next = nonce_increment(c.in);
    if (c.out) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, *c.out);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().to_string(), "nonce increment overflow");
    }
  }
  NonceCounter counter(2);
  // The counter value is written into the first byte upward, so 2 gives a first byte of 2.
  EXPECT_EQ(counter.current(), (Nonce{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  NonceCounter last(UINT64_MAX);
  // The advance past UINT64_MAX fails and leaves the value where it was.
  const auto overflow = last.advance();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "nonce counter overflow");
  EXPECT_EQ(last.value(), UINT64_MAX);
}

TEST(ShadowsocksCrypto, EveryAeadFailureIsDecryptionFailed) {
  const std::vector<std::uint8_t> key(32, 9);
  for (auto method : {CipherMethod::Aes256Gcm, CipherMethod::ChaCha20IetfPoly1305}) {
    const auto sealed = aead_encrypt_raw(method, key, Nonce{}, bytes_of("secret"));
    ASSERT_TRUE(sealed);
    // Six plaintext bytes plus the tag.
    ASSERT_EQ(sealed->size(), 6u + kTagLength);
    auto tag_flipped = *sealed;
    tag_flipped.back() ^= 1;
    auto text_flipped = *sealed;
    // A flipped tag bit and a flipped ciphertext bit are both reported as DecryptionFailed.
    text_flipped.front() ^= 0x80;
    for (const auto& bad : {tag_flipped, text_flipped}) {
      const auto opened = aead_decrypt_raw(method, key, Nonce{}, bad);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), ShadowsocksError::Kind::DecryptionFailed);
    }
    // The wrong nonce fails, and so does a sealed text cut to 15 bytes.
    EXPECT_FALSE(aead_decrypt_raw(method, key, NonceCounter(1).current(), *sealed));
    EXPECT_FALSE(aead_decrypt_raw(method, key, Nonce{}, std::span(*sealed).first(15)));
  }
  // A key of the wrong length, sealing and opening alike.
  const std::vector<std::uint8_t> short_key(16, 1);
  const auto sealed = aead_encrypt_raw(CipherMethod::Aes256Gcm, short_key, Nonce{}, {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().to_string(), "decryption failed: Invalid Length");
  EXPECT_EQ(aead_decrypt_raw(CipherMethod::ChaCha20IetfPoly1305, short_key, Nonce{},
                             std::vector<std::uint8_t>(16))
                .error()
                .to_string(),
            "decryption failed: Invalid Length");
}

TEST(ShadowsocksCrypto, StandardChunkSizes) {
  const std::vector<std::uint8_t> key(16, 3);
  const auto empty = encrypt_chunk_standard(CipherMethod::Aes128Gcm, key, Nonce{}, {});
  ASSERT_TRUE(empty);
  // An empty payload gives 34 bytes: an 18-byte length block, which opens to {0, 0}, plus 16 bytes
  // for the sealed empty payload.
  EXPECT_EQ(empty->size(), 34u);
  EXPECT_EQ(*aead_decrypt_raw(CipherMethod::Aes128Gcm, key, Nonce{}, std::span(*empty).first(18)),
            (std::vector<std::uint8_t>{0, 0}));
  const std::vector<std::uint8_t> max(65535, 1), over(65536, 1);
  const auto big = encrypt_chunk_standard(CipherMethod::Aes128Gcm, key, Nonce{}, max);
  ASSERT_TRUE(big);
  // 65535 payload bytes plus the same 34 bytes give 65569; one byte more is refused.
  EXPECT_EQ(big->size(), 65569u);
  const auto too_big = encrypt_chunk_standard(CipherMethod::Aes128Gcm, key, Nonce{}, over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(),
            "payload too large for standard AEAD chunk: 65536 bytes (max 65535)");
}

TEST(ShadowsocksCrypto, ErrorTexts) {
  using Kind = ShadowsocksError::Kind;
  // Each fixed kind has its own text; other() passes its text through unchanged.
  EXPECT_EQ(ShadowsocksError::of(Kind::SsrUnsupported).to_string(),
            "ShadowsocksR (SSR) is not supported; SSR protocol, obfs, and legacy features are "
            "intentionally excluded");
  EXPECT_EQ(ShadowsocksError::of(Kind::FrameTooLarge).to_string(), "frame too large");
  EXPECT_EQ(ShadowsocksError::of(Kind::InvalidKeyLength).to_string(), "invalid key length");
  EXPECT_EQ(ShadowsocksError::of(Kind::PasswordTooLong).to_string(), "password too long");
  EXPECT_EQ(ShadowsocksError::other("x").to_string(), "x");
  // The debug form shows the kind with the detail quoted.
  EXPECT_EQ(ShadowsocksError::invalid_address("empty data").debug(),
            "InvalidAddress(\"empty data\")");
  // I/O errors are shown with an "IO error: " prefix.
  EXPECT_EQ(ShadowsocksError::io(base::IoError::other("boom")).to_string(), "IO error: boom");
}

}  // namespace
}  // namespace wayvane::protocol::shadowsocks
