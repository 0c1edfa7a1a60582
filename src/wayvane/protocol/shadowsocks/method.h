// The three AEAD methods, their names and sizes, and the key schedule: the
// master key from the password (EVP_BytesToKey with MD5) and the per-salt
// subkey (HKDF-SHA1, info "ss-subkey").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "wayvane/protocol/shadowsocks/error.h"

namespace wayvane::protocol::shadowsocks {

enum class CipherMethod : std::uint8_t {
  Aes128Gcm = 0,
  Aes256Gcm = 1,
  ChaCha20IetfPoly1305 = 2,
};

inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kMaxSaltLength = 32;

// Case-insensitive "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305".
// Any other name fails, a legacy stream-cipher name with
// LegacyMethodUnsupported, everything else with UnsupportedMethod; both carry
// the name exactly as given (no trimming).
std::expected<CipherMethod, ShadowsocksError> parse_method(std::string_view name);
// One of the 32 legacy stream-cipher names, compared case-insensitively.
bool is_legacy_method(std::string_view name);
// The canonical lower-case name.
std::string_view method_name(CipherMethod method);

// 16 for Aes128Gcm, 32 for the others; the salt is as long as the key.
constexpr std::size_t key_length(CipherMethod method) {
  return method == CipherMethod::Aes128Gcm ? 16 : 32;
}
constexpr std::size_t salt_length(CipherMethod method) { return key_length(method); }

// The master key of a password: the first key-length bytes of MD5(p) ||
// MD5(MD5(p) || p) || ... (EVP_BytesToKey with MD5, no salt, one round).
std::expected<std::vector<std::uint8_t>, ShadowsocksError> master_key(
    CipherMethod method, std::span<const std::uint8_t> password);

// The subkey for one salt: HKDF-SHA1(salt, master key, "ss-subkey"), where
// the master key is `master_key`. The salt may have any length. Nothing is
// cached.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> derive_key(
    CipherMethod method, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> salt);

// Fills `out` from the cryptographic random generator.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace wayvane::protocol::shadowsocks
