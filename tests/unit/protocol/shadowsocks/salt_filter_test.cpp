// The filter of recent salts: what it remembers, for how long, in how much
// memory, and that two threads never both get one salt in; the registry that
// hands one filter to every user of a key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"

namespace wayvane::protocol::shadowsocks {
namespace {

// Salt number `n`, `length` bytes.
std::vector<std::uint8_t> salt(std::uint32_t n, std::size_t length = 32) {
  std::vector<std::uint8_t> out(length, 0xA5);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

TEST(SaltFilter, RefusesWhatItHolds) {
  SaltFilter filter;
  EXPECT_TRUE(filter.insert(salt(1)));
  EXPECT_FALSE(filter.insert(salt(1)));
  EXPECT_FALSE(filter.insert(salt(1)));
  // Another salt, and the same bytes at another length, are new.
  EXPECT_TRUE(filter.insert(salt(2)));
  EXPECT_TRUE(filter.insert(salt(1, 16)));
  EXPECT_FALSE(filter.insert(salt(1, 16)));
}

TEST(SaltFilter, AlwaysHoldsTheLastGenerationAndForgetsOlderOnes) {
  constexpr std::uint32_t kGeneration = 4096;
  SaltFilter filter(kGeneration);
  ASSERT_EQ(filter.generation(), kGeneration);
  // Two full generations: every salt is new, and all of them are held.
  for (std::uint32_t n = 0; n < 2 * kGeneration; ++n) ASSERT_TRUE(filter.insert(salt(n))) << n;
  for (std::uint32_t n = 0; n < 2 * kGeneration; ++n) ASSERT_FALSE(filter.insert(salt(n))) << n;
  // One more starts a third generation: the first is forgotten, the second
  // (the last kGeneration salts before it) is still held.
  ASSERT_TRUE(filter.insert(salt(2 * kGeneration)));
  for (std::uint32_t n = kGeneration; n <= 2 * kGeneration; ++n) {
    ASSERT_FALSE(filter.insert(salt(n))) << n;
  }
  EXPECT_TRUE(filter.insert(salt(0)));
  EXPECT_TRUE(filter.insert(salt(kGeneration - 1)));
}

TEST(SaltFilter, MemoryStaysWithinItsBound) {
  constexpr std::size_t kGeneration = 4096;
  const std::size_t bound = 2 * 2 * kGeneration * sizeof(std::uint64_t);
  SaltFilter filter(kGeneration);
  EXPECT_EQ(filter.memory_bytes(), 0u);
  filter.insert(salt(0));
  // A quiet filter holds one small table.
  EXPECT_LE(filter.memory_bytes(), 1024 * sizeof(std::uint64_t));
  for (std::uint32_t n = 1; n < 10 * kGeneration; ++n) {
    filter.insert(salt(n));
    if (n % 997 == 0) {
      ASSERT_LE(filter.memory_bytes(), bound) << n;
    }
  }
  EXPECT_EQ(filter.memory_bytes(), bound);
  // The default: 4 MiB at most.
  EXPECT_EQ(SaltFilter().generation(), std::size_t{1} << 17);
}

TEST(SaltFilter, ConcurrentInsertsOfOneSaltAdmitOne) {
  SaltFilter filter;
  constexpr std::uint32_t kSalts = 2000;
  std::atomic<std::uint32_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t n = 0; n < kSalts; ++n) {
        if (filter.insert(salt(n))) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kSalts);
}

TEST(SaltFilters, OneFilterPerMethodAndKeyWhileInUse) {
  SaltFilters filters;
  const auto password = base::as_bytes("pw");
  auto first = filters.filter_for(CipherMethod::Aes256Gcm, password);
  // Spelled as configured: the same method and password, the same filter.
  EXPECT_EQ(filters.filter_for("AES-256-GCM", "pw"), first);
  // Another password, or another method (chacha20-ietf-poly1305 derives the
  // same 32-byte master key), is another key.
  EXPECT_NE(filters.filter_for(CipherMethod::Aes256Gcm, base::as_bytes("pw2")), first);
  EXPECT_NE(filters.filter_for(CipherMethod::ChaCha20IetfPoly1305, password), first);
  // A method no session can use shares with nothing.
  EXPECT_NE(filters.filter_for("aes-192-gcm", "pw"), filters.filter_for("aes-192-gcm", "pw"));

  ASSERT_TRUE(first->insert(salt(7)));
  EXPECT_FALSE(filters.filter_for(CipherMethod::Aes256Gcm, password)->insert(salt(7)));
  // Once no user holds it, the next user starts afresh.
  first.reset();
  EXPECT_TRUE(filters.filter_for(CipherMethod::Aes256Gcm, password)->insert(salt(7)));
}

}  // namespace
}  // namespace wayvane::protocol::shadowsocks
