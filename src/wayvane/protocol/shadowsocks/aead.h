// The AEAD primitives: one-shot seal and open with a 12-byte nonce and no
// associated data (tag appended), the little-endian nonce counter, one
// standard TCP chunk, and `AeadCipher`, the reusable keyed context the
// stream seals and opens every chunk of one direction with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "wayvane/protocol/shadowsocks/error.h"
#include "wayvane/protocol/shadowsocks/method.h"

struct evp_cipher_ctx_st;

namespace wayvane::protocol::shadowsocks {

using Nonce = std::array<std::uint8_t, kNonceLength>;

// Ciphertext followed by the 16-byte tag. Every failure, a key of the wrong
// length ("Invalid Length") included, is DecryptionFailed.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> aead_encrypt_raw(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> plaintext);
// Verifies the tag at the end of `sealed` and returns the plaintext.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> aead_decrypt_raw(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> sealed);

// The nonce one higher (little-endian over at most the first eight bytes);
// "nonce increment overflow" when those bytes were all 0xFF (or the nonce is
// empty).
std::expected<std::vector<std::uint8_t>, ShadowsocksError> nonce_increment(
    std::span<const std::uint8_t> nonce);

// The nonce source of one direction: the counter of AEAD operations done, as
// the first eight bytes (little-endian) of a 12-byte nonce.
class NonceCounter {
 public:
  explicit NonceCounter(std::uint64_t counter = 0) : counter_(counter) {}
  Nonce current() const;
  std::uint64_t value() const { return counter_; }
  // "nonce counter overflow" (unchanged) at 2^64 - 1.
  std::expected<void, ShadowsocksError> advance();

 private:
  std::uint64_t counter_;
};

inline constexpr std::size_t kMaxChunkPayload = 65535;
inline constexpr std::size_t kLengthBlock = 2 + kTagLength;

// One complete chunk: the big-endian payload length sealed with `nonce`, then
// the payload sealed with the nonce after it. At most 65535 bytes of payload.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> encrypt_chunk_standard(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> payload);

// One keyed AEAD context, reused for every block of a direction: only the
// nonce changes between blocks, so nothing is allocated per block. `seal`
// and `open` may work in place (`out` equal to the input's start).
class AeadCipher {
 public:
  AeadCipher() = default;
  AeadCipher(AeadCipher&&) noexcept = default;
  AeadCipher& operator=(AeadCipher&&) noexcept = default;
  ~AeadCipher();

  // DecryptionFailed "Invalid Length" when the key does not fit the method.
  static std::expected<AeadCipher, ShadowsocksError> create(CipherMethod method,
                                                            std::span<const std::uint8_t> key,
                                                            bool encrypt);
  bool valid() const { return ctx_ != nullptr; }

  // Writes in.size() bytes of ciphertext and then the tag to `out`.
  bool seal(const Nonce& nonce, std::span<const std::uint8_t> in, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes of plaintext to `out`; false when the
  // tag does not verify (or `sealed` is shorter than a tag).
  bool open(const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

// The text after "decryption failed: " when a tag does not verify.
inline constexpr const char* kAeadFailure = "AEAD tag mismatch";

}  // namespace wayvane::protocol::shadowsocks
