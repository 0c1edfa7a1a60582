/*
 * Turns configured method names into CipherMethod values and derives keys with OpenSSL. A password
 * becomes a master key by iterated MD5. derive_key recomputes that master key on every call and
 * then expands it with HKDF-SHA1 under one salt. Name matching folds ASCII case only, while error
 * texts keep the name as it was given. random_bytes aborts the process rather than return output
 * from an unseeded generator.
 */
#include "wayvane/protocol/shadowsocks/method.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>

namespace wayvane::protocol::shadowsocks {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII A to Z are folded; every other byte, UTF-8 included, passes through unchanged.
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Stored in lower case because every lookup folds the name first.
constexpr std::array<std::string_view, 32> kLegacyNames = {
    "rc4",           "rc4-md5",          "rc4-md5-6",        "bf-cfb",
    "blowfish-cfb",  "des-cfb",          "rc2-cfb",          "seed-cfb",
    "idea-cfb",      "cast5-cfb",        "salsa20",          "xsalsa20",
    "xchacha20",     "chacha20-ietf",    "aes-128-ctr",      "aes-192-ctr",
    "aes-256-ctr",   "aes-128-cfb",      "aes-192-cfb",      "aes-256-cfb",
    "aes-128-cfb1",  "aes-192-cfb1",     "aes-256-cfb1",     "aes-128-cfb8",
    "aes-192-cfb8",  "aes-256-cfb8",     "aes-128-cfb11",    "aes-192-cfb11",
    "aes-256-cfb11", "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb",
};

// The HKDF implementation, fetched once.
EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

std::expected<CipherMethod, ShadowsocksError> parse_method(std::string_view name) {
  const std::string folded = lower(name);
  if (folded == "chacha20-ietf-poly1305") return CipherMethod::ChaCha20IetfPoly1305;
  if (folded == "aes-128-gcm") return CipherMethod::Aes128Gcm;
  if (folded == "aes-256-gcm") return CipherMethod::Aes256Gcm;
  // The legacy check gets the original name and folds it itself. The error keeps the name
  // untouched: "RC4-MD5" stays "RC4-MD5" and gives LegacyMethodUnsupported.
  const auto kind = is_legacy_method(name) ? ShadowsocksError::Kind::LegacyMethodUnsupported
                                           : ShadowsocksError::Kind::UnsupportedMethod;
  return std::unexpected(ShadowsocksError::of(kind, std::string(name)));
}

bool is_legacy_method(std::string_view name) {
  return std::ranges::find(kLegacyNames, lower(name)) != kLegacyNames.end();
}

std::string_view method_name(CipherMethod method) {
  switch (method) {
    case CipherMethod::Aes128Gcm:
      return "aes-128-gcm";
    case CipherMethod::Aes256Gcm:
      return "aes-256-gcm";
    case CipherMethod::ChaCha20IetfPoly1305:
      return "chacha20-ietf-poly1305";
  }
  // Reached only for a value outside the enum.
  return "aes-256-gcm";
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> master_key(
    CipherMethod method, std::span<const std::uint8_t> password) {
  const std::size_t length = key_length(method);
  // EVP_BytesToKey with MD5 and no salt: D1 = MD5(p), Di = MD5(D(i-1) || p).
  std::vector<std::uint8_t> master(length);
  std::array<std::uint8_t, 16> block{};
  // Each pass yields one 16-byte MD5 block: aes-128-gcm needs one pass, and the 32-byte methods
  // need two, at produced 0 and 16.
  for (std::size_t produced = 0; produced < length; produced += block.size()) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
    // From the second pass on, block still holds the previous digest, which is hashed ahead of the
    // password.
    if (ok && produced > 0) ok = EVP_DigestUpdate(md, block.data(), block.size()) == 1;
    if (ok) ok = EVP_DigestUpdate(md, password.data(), password.size()) == 1;
    unsigned int n = 0;
    if (ok) ok = EVP_DigestFinal_ex(md, block.data(), &n) == 1;
    // Freed before the result is checked, so a failing step does not leak the context.
    EVP_MD_CTX_free(md);
    if (!ok) return std::unexpected(ShadowsocksError::other("MD5 failed"));
    std::copy_n(block.begin(), std::min(block.size(), length - produced),
                master.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  return master;
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> derive_key(
    CipherMethod method, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t> salt) {
  const std::size_t length = key_length(method);
  auto master = master_key(method, password);
  if (!master) return std::unexpected(master.error());

  std::vector<std::uint8_t> subkey(length);
  // A null hkdf(), meaning the implementation could not be fetched, is reported the same way as a
  // failed context allocation.
  EVP_KDF_CTX* ctx = hkdf() ? EVP_KDF_CTX_new(hkdf()) : nullptr;
  if (ctx == nullptr) {
    return std::unexpected(ShadowsocksError::other("HKDF expand failed: HKDF unavailable"));
  }
  // Writable arrays because the OSSL_PARAM constructors take non-const pointers. They only need to
  // live until the derive call returns.
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  // An empty salt must still be passed: HKDF then uses a block of zeros.
  static const std::uint8_t kEmpty = 0;
  // A digest size of 0 lets OpenSSL measure the string itself. The info length excludes the
  // terminator, so exactly the 9 bytes of "ss-subkey" are used. No mode is given, so HKDF runs its
  // default extract-then-expand.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master->data(), length),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.empty() ? &kEmpty : salt.data()),
          salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  // The output size sets how much is expanded: 16 or 32 bytes, the method's key length.
  const int ok = EVP_KDF_derive(ctx, subkey.data(), subkey.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    return std::unexpected(ShadowsocksError::other("HKDF expand failed: derivation error"));
  }
  return subkey;
}

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes only fails when the generator cannot be seeded; a salt must
  // never be predictable, so that is fatal.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace wayvane::protocol::shadowsocks
