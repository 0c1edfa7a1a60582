// `SaltFilter`: the salts of recent Shadowsocks sessions (or UDP packets) of
// one listener, so that a replayed one is refused. A recorded connection sent
// again opens as well as the first time, since it was sealed with the
// password; only its salt, which an honest client draws afresh every time,
// tells it apart.
//
// Callers insert a salt only once its first chunk (or its packet) has opened:
// bytes without the password cannot flush the filter.
//
// Bounded: two generations of at most `generation` salts each. When the
// current generation is full it becomes the previous one and the older
// generation is forgotten, so the last `generation` salts are always
// remembered (and up to twice as many). A salt is held as a 64-bit
// fingerprint, OpenSSL's SipHash-2-4 under a key drawn per filter, in an open-addressing
// table at most half full: with the default generation of 131,072 salts the
// two tables take at most 2 x 2^18 slots x 8 bytes = 4 MiB. Tables start at
// 1,024 slots and double as they fill, so a quiet listener holds little. A
// fresh salt is taken for a remembered one only when its fingerprint equals
// one of the at most 2^18 held: a chance below 2^-46 per salt.
//
// Safe to share between threads: one short lock per insert.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "wayvane/protocol/shadowsocks/method.h"

struct evp_mac_ctx_st;

namespace wayvane::protocol::shadowsocks {

// The text after "decryption failed: " when a salt is refused as seen.
inline constexpr const char* kRepeatedSalt = "repeated salt";

class SaltFilter {
 public:
  static constexpr std::size_t kDefaultGeneration = std::size_t{1} << 17;

  SaltFilter() : SaltFilter(kDefaultGeneration) {}
  // `generation` salts per generation, rounded up to a power of two.
  explicit SaltFilter(std::size_t generation);
  SaltFilter(const SaltFilter&) = delete;
  SaltFilter& operator=(const SaltFilter&) = delete;

  // Remembers `salt` and answers true; false (and nothing changes) when it
  // is remembered already.
  bool insert(std::span<const std::uint8_t> salt);

  std::size_t generation() const { return generation_; }
  // The bytes the tables hold now; never more than 2 x 2 x generation x 8.
  std::size_t memory_bytes() const;

 private:
  // Open addressing with linear probing; 0 marks an empty slot.
  class Table {
   public:
    bool contains(std::uint64_t fingerprint) const;
    // `fingerprint` is not held yet; grows the slots up to `max_slots`.
    void add(std::uint64_t fingerprint, std::size_t max_slots);
    // Forgets every fingerprint and keeps the slots.
    void clear();
    std::size_t size() const { return count_; }
    std::size_t slots() const { return slots_.size(); }

   private:
    void place(std::uint64_t fingerprint);
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
  };

  // Under `mu_`: the MAC context is one object.
  std::uint64_t fingerprint(std::span<const std::uint8_t> salt);

  struct MacFree {
    void operator()(evp_mac_ctx_st* ctx) const;
  };

  const std::size_t generation_;
  mutable std::mutex mu_;
  std::unique_ptr<evp_mac_ctx_st, MacFree> mac_;
  Table current_;
  Table previous_;
};

// The salt filters of one service: one per method and master key, so that
// every listener and standalone relay that takes the same sealed bytes (the
// same method and password) refuses a salt any of them has seen. A recording
// made at one of them cannot be replayed at another. Each filter keeps its
// own bound; the service holds as many as it has distinct keys in use.
//
// The registry holds its filters weakly: a filter lives as long as a
// listener or relay uses it, and is handed to every user that asks for its
// key meanwhile. Safe to share between threads.
class SaltFilters {
 public:
  // The filter of (`method`, master key of `password`), made on first use.
  std::shared_ptr<SaltFilter> filter_for(CipherMethod method,
                                         std::span<const std::uint8_t> password);
  // The same for a method name as configured; a name that `parse_method`
  // refuses gets a filter of its own (no session opens under it anyway).
  std::shared_ptr<SaltFilter> filter_for(std::string_view method, std::string_view password);

 private:
  using Key = std::pair<CipherMethod, std::vector<std::uint8_t>>;
  std::mutex mu_;
  std::map<Key, std::weak_ptr<SaltFilter>> filters_;
};

}  // namespace wayvane::protocol::shadowsocks
