#include "wayvane/protocol/shadowsocks/salt_filter.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "wayvane/base/io.h"
#include "wayvane/protocol/shadowsocks/method.h"

namespace wayvane::protocol::shadowsocks {

namespace {

constexpr std::size_t kFirstSlots = 1024;

// OpenSSL's SipHash-2-4, 64-bit output: a keyed hash whose outputs cannot be
// steered without the key, so no client can crowd one region of a table. It
// is part of OpenSSL's default provider; a library without it, or a MAC that
// fails on a fixed context, is a broken installation, fatal like a
// generator that cannot be seeded.
EVP_MAC_CTX* new_siphash(std::span<const std::uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) std::abort();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  unsigned int size = sizeof(std::uint64_t);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    std::abort();
  }
  return ctx;
}

}  // namespace

SaltFilter::SaltFilter(std::size_t generation)
    : generation_(std::bit_ceil(std::max<std::size_t>(generation, 1))) {
  std::array<std::uint8_t, 16> key{};
  random_bytes(key);
  mac_.reset(new_siphash(key));
}

std::uint64_t SaltFilter::fingerprint(std::span<const std::uint8_t> salt) {
  // The key stays set: an init without one starts a new message under it.
  std::uint64_t hash = 0;
  std::size_t written = 0;
  if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_.get(), salt.data(), salt.size()) != 1 ||
      EVP_MAC_final(mac_.get(), reinterpret_cast<unsigned char*>(&hash), &written, sizeof hash) !=
          1 ||
      written != sizeof hash) {
    std::abort();
  }
  return hash == 0 ? 1 : hash;
}

bool SaltFilter::insert(std::span<const std::uint8_t> salt) {
  std::lock_guard lock(mu_);
  const std::uint64_t print = fingerprint(salt);
  if (current_.contains(print) || previous_.contains(print)) return false;
  if (current_.size() == generation_) {
    std::swap(current_, previous_);
    current_.clear();
  }
  current_.add(print, 2 * generation_);
  return true;
}

void SaltFilter::MacFree::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

std::size_t SaltFilter::memory_bytes() const {
  std::lock_guard lock(mu_);
  return (current_.slots() + previous_.slots()) * sizeof(std::uint64_t);
}

bool SaltFilter::Table::contains(std::uint64_t fingerprint) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = fingerprint & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if (slots_[i] == fingerprint) return true;
  }
  return false;
}

void SaltFilter::Table::add(std::uint64_t fingerprint, std::size_t max_slots) {
  // At most half full, so that a probe meets an empty slot soon.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<std::uint64_t> old(std::max(std::min(kFirstSlots, max_slots), 2 * slots_.size()));
    old.swap(slots_);
    for (std::uint64_t held : old) {
      if (held != 0) place(held);
    }
  }
  place(fingerprint);
  ++count_;
}

void SaltFilter::Table::place(std::uint64_t fingerprint) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = fingerprint & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = fingerprint;
}

void SaltFilter::Table::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  count_ = 0;
}

std::shared_ptr<SaltFilter> SaltFilters::filter_for(CipherMethod method,
                                                    std::span<const std::uint8_t> password) {
  // MD5 cannot fail on a working OpenSSL; a key that cannot be derived
  // would fail every session of its users anyway, so they share nothing.
  auto master = master_key(method, password);
  if (!master) return std::make_shared<SaltFilter>();
  std::lock_guard lock(mu_);
  std::erase_if(filters_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = filters_[Key{method, std::move(*master)}];
  auto filter = slot.lock();
  if (!filter) {
    filter = std::make_shared<SaltFilter>();
    slot = filter;
  }
  return filter;
}

std::shared_ptr<SaltFilter> SaltFilters::filter_for(std::string_view method,
                                                    std::string_view password) {
  auto parsed = parse_method(method);
  if (!parsed) return std::make_shared<SaltFilter>();
  return filter_for(*parsed, base::as_bytes(password));
}

}  // namespace wayvane::protocol::shadowsocks
