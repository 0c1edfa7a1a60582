#include "wayvane/protocol/shadowsocks/salt_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wayvane/protocol/shadowsocks/method.h"

namespace wayvane::protocol::shadowsocks {

namespace {

constexpr std::size_t kFirstSlots = 1024;

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

// SipHash-2-4 (Aumasson and Bernstein): a keyed hash whose outputs cannot be
// steered without the key, so nobody can crowd one region of a table.
std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key,
                        std::span<const std::uint8_t> data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) absorb(load_le(data.data() + at, 8));
  absorb((std::uint64_t{data.size()} << 56) | load_le(data.data() + whole, data.size() - whole));
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

SaltFilter::SaltFilter(std::size_t generation)
    : generation_(std::bit_ceil(std::max<std::size_t>(generation, 1))) {
  std::array<std::uint8_t, 16> key{};
  random_bytes(key);
  key_ = {load_le(key.data(), 8), load_le(key.data() + 8, 8)};
}

std::uint64_t SaltFilter::fingerprint(std::span<const std::uint8_t> salt) const {
  const std::uint64_t hash = siphash24(key_, salt);
  return hash == 0 ? 1 : hash;
}

bool SaltFilter::insert(std::span<const std::uint8_t> salt) {
  const std::uint64_t print = fingerprint(salt);
  std::lock_guard lock(mu_);
  if (current_.contains(print) || previous_.contains(print)) return false;
  if (current_.size() == generation_) {
    std::swap(current_, previous_);
    current_.clear();
  }
  current_.add(print, 2 * generation_);
  return true;
}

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

}  // namespace wayvane::protocol::shadowsocks
