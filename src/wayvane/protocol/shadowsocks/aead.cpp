/*
 * Wraps OpenSSL's EVP AEAD interface for the three Shadowsocks methods. AeadCipher::create keys
 * one context per direction, and seal or open then re-initialise only its nonce, so a stream can
 * reuse the context for every chunk. The one-shot raw functions and encrypt_chunk_standard build a
 * fresh context on each call. NonceCounter and nonce_increment both treat the first eight nonce
 * bytes as a little-endian counter. Cipher failures are reported as DecryptionFailed, and counter
 * exhaustion as Other.
 */
#include "wayvane/protocol/shadowsocks/aead.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <climits>

namespace wayvane::protocol::shadowsocks {

namespace {

const EVP_CIPHER* cipher_of(CipherMethod method) {
  // Fetched once: an implicit fetch per initialisation costs a lookup.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (method) {
    case CipherMethod::Aes128Gcm:
      return aes128;
    case CipherMethod::Aes256Gcm:
      return aes256;
    case CipherMethod::ChaCha20IetfPoly1305:
      return chacha;
  }
  // Reached only for a value outside the enum; create turns the resulting nullptr into an AEAD
  // failure.
  return nullptr;
}

ShadowsocksError aead_failure() { return ShadowsocksError::decryption_failed(kAeadFailure); }

}  // namespace

void AeadCipher::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AeadCipher::~AeadCipher() = default;

std::expected<AeadCipher, ShadowsocksError> AeadCipher::create(CipherMethod method,
                                                               std::span<const std::uint8_t> key,
                                                               bool encrypt) {
  // The length is checked before any context is allocated: 16 bytes for Aes128Gcm, 32 for the
  // others.
  if (key.size() != key_length(method)) {
    return std::unexpected(ShadowsocksError::decryption_failed("Invalid Length"));
  }
  AeadCipher cipher;
  cipher.ctx_.reset(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* type = cipher_of(method);
  // The key is set here with no IV; each seal or open supplies the nonce later, using the cipher's
  // default 12-byte IV length, which matches Nonce.
  if (!cipher.ctx_ || type == nullptr ||
      EVP_CipherInit_ex(cipher.ctx_.get(), type, nullptr, key.data(), nullptr, encrypt ? 1 : 0) !=
          1) {
    return std::unexpected(aead_failure());
  }
  return cipher;
}

bool AeadCipher::seal(const Nonce& nonce, std::span<const std::uint8_t> in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int n = 0;
  int tail = 0;
  if (in.size() > INT_MAX) return false;
  // Passing only the IV restarts the message under the key already set, so moving to the next
  // chunk is only a nonce change.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // Update is skipped for empty input, so an empty plaintext yields the 16-byte tag alone.
  if (!in.empty() && EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, out + n, &tail) != 1) return false;
  // GCM and ChaCha20-Poly1305 emit no bytes at Final, so the ciphertext ends at in.size() and the
  // tag goes there; out must hold in.size() + 16 bytes.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                             out + in.size()) == 1;
}

bool AeadCipher::open(const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  // Example: an 18-byte sealed length block gives length 2, so two bytes of plaintext, and bytes 2
  // to 17 are the tag.
  if (sealed.size() < kTagLength || sealed.size() > INT_MAX) return false;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const std::size_t length = sealed.size() - kTagLength;
  // The tag is copied out first: opening in place overwrites nothing after
  // the ciphertext, but the library wants a writable tag buffer.
  std::array<std::uint8_t, kTagLength> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  int n = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (length > 0 && EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(length)) != 1) {
    return false;
  }
  // The expected tag must be set before Final, which is where verification happens. On a mismatch
  // Final fails and open returns false, but out already holds the unverified plaintext, so callers
  // must discard it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), tag.data()) !=
      1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> aead_encrypt_raw(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> plaintext) {
  auto cipher = AeadCipher::create(method, key, true);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  std::vector<std::uint8_t> out(plaintext.size() + kTagLength);
  if (!cipher->seal(nonce, plaintext, out.data())) return std::unexpected(aead_failure());
  return out;
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> aead_decrypt_raw(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> sealed) {
  auto cipher = AeadCipher::create(method, key, false);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // Checked here too, so the subtraction below cannot wrap before open gets to reject the input.
  if (sealed.size() < kTagLength) return std::unexpected(aead_failure());
  std::vector<std::uint8_t> out(sealed.size() - kTagLength);
  if (!cipher->open(nonce, sealed, out.data())) return std::unexpected(aead_failure());
  return out;
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> nonce_increment(
    std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  const std::size_t counted = std::min<std::size_t>(8, out.size());
  for (std::size_t i = 0; i < counted; ++i) {
    // The carry stops at the first byte that does not wrap to zero: {0xFF, 0x00, ...} becomes
    // {0x00, 0x01, ...}. Bytes past the eighth are copied unchanged.
    if (++out[i] != 0) return out;
  }
  return std::unexpected(ShadowsocksError::other("nonce increment overflow"));
}

Nonce NonceCounter::current() const {
  Nonce nonce{};
  // Little-endian: counter 258 gives bytes 0x02, 0x01 and then ten zeros.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  return nonce;
}

std::expected<void, ShadowsocksError> NonceCounter::advance() {
  // Refusing at the maximum keeps the counter from wrapping to zero, which would repeat the first
  // nonce under the same key.
  if (counter_ == UINT64_MAX) {
    return std::unexpected(ShadowsocksError::other("nonce counter overflow"));
  }
  ++counter_;
  return {};
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> encrypt_chunk_standard(
    CipherMethod method, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxChunkPayload) {
    return std::unexpected(
        ShadowsocksError::other(fmt::format("payload too large for standard AEAD chunk: {} bytes "
                                            "(max {})",
                                            payload.size(), kMaxChunkPayload)));
  }
  auto cipher = AeadCipher::create(method, key, true);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // A chunk consumes two consecutive nonces: nonce for the length and the next one for the
  // payload.
  auto next = nonce_increment(nonce);
  if (!next) return std::unexpected(std::move(next.error()));
  Nonce second{};
  std::copy(next->begin(), next->end(), second.begin());

  // For a 100-byte payload the chunk is 2 + 16 bytes for the sealed length, then 100 + 16, so 134
  // bytes in all. The length bytes are 0x00, 0x64.
  std::vector<std::uint8_t> out(kLengthBlock + payload.size() + kTagLength);
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                                  static_cast<std::uint8_t>(payload.size())};
  if (!cipher->seal(nonce, length, out.data()) ||
      !cipher->seal(second, payload, out.data() + kLengthBlock)) {
    return std::unexpected(aead_failure());
  }
  return out;
}

}  // namespace wayvane::protocol::shadowsocks
