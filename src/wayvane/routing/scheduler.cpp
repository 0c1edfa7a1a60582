/*
 * Provides a per-thread xoshiro256** generator, unbiased bounded draws from it, and candidate
 * scans shared by four scheduling policies. In each policy, select and preview run the same scan.
 * Round-robin starts from a shared atomic cursor and only select advances it; random starts at a
 * drawn position; least-connections compares active plus pending counts. resolve_scheduler turns a
 * configuration code into a fresh policy instance.
 */
#include "wayvane/routing/scheduler.h"

#include <limits>
#include <random>

namespace wayvane::routing {

namespace {

// xoshiro256** seeded from the OS once per thread.
struct ThreadRng {
  std::uint64_t s[4];

  ThreadRng() {
    std::random_device rd;
    for (auto& word : s) {
      // Two 32-bit draws fill the high and low halves of each state word.
      word = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
    // An all-zero xoshiro state only ever yields zeros, so one word is forced nonzero.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 0x9E3779B97F4A7C15ull;
  }

  // Callers pass k of 7 and 45; a k of 0 would shift by 64, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

ThreadRng& thread_rng() {
  // Each thread seeds its own generator on first use, so draws need no lock.
  thread_local ThreadRng rng;
  return rng;
}

// Uniform in [0, n) without modulo bias (Lemire's multiply-shift rejection).
std::uint64_t uniform_below(std::uint64_t n) {
  auto& rng = thread_rng();
  // The high 64 bits of the 128-bit product lie in [0, n). The low bits decide rejection. For n =
  // 3 the threshold is 2^64 mod 3 = 1, so only a low part of 0 is redrawn.
  unsigned __int128 m = static_cast<unsigned __int128>(rng.next()) * n;
  auto low = static_cast<std::uint64_t>(m);
  // The threshold is below n, so this cheap test skips the modulo for most draws.
  if (low < n) {
    // In unsigned arithmetic, (0 - n) % n equals 2^64 mod n.
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng.next()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

UpstreamPtr first_eligible(Candidates candidates) {
  for (const auto& c : candidates) {
    if (is_eligible(*c)) return c;
  }
  return nullptr;
}

// The first eligible candidate scanning n positions from `start` (mod n);
// its position through `index`.
const UpstreamPtr* scan_from(Candidates candidates, std::uint64_t start) {
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Wraps around: with n = 3 and start = 2, the scan visits 2, 0, 1.
    const auto& c = candidates[(start + i) % n];
    if (is_eligible(*c)) return &c;
  }
  return nullptr;
}

UpstreamPtr least_loaded(Candidates candidates) {
  const UpstreamPtr* best = nullptr;
  std::uint64_t best_load = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : candidates) {
    if (!is_eligible(*c)) continue;
    // Pending counts routes already selected but not yet connected, so a burst of selections
    // spreads out.
    const std::uint64_t load = c->active() + c->pending();
    // The strict comparison keeps the earlier candidate on a tie. The null test lets the first
    // eligible one win even at the maximum load.
    if (best == nullptr || load < best_load) {
      best = &c;
      best_load = load;
    }
  }
  return best ? *best : nullptr;
}

}  // namespace

std::size_t FastRandom::index(std::size_t n) const {
  // For n of 0 or 1 no draw is made and 0 is returned.
  return n <= 1 ? 0 : static_cast<std::size_t>(uniform_below(n));
}

double fast_random_unit() {
  // 53 random bits make every double in [0, 1) on the 2^-53 grid equally likely.
  return static_cast<double>(thread_rng().next() >> 11) * 0x1.0p-53;
}

UpstreamPtr FirstAvailableScheduler::select(const UpstreamGroup&, Candidates candidates,
                                            const RouteRequest&) {
  return first_eligible(candidates);
}

UpstreamPtr FirstAvailableScheduler::preview(const UpstreamGroup&, Candidates candidates,
                                             const RouteRequest&) const {
  return first_eligible(candidates);
}

UpstreamPtr RoundRobinScheduler::select(const UpstreamGroup&, Candidates candidates,
                                        const RouteRequest&) {
  if (candidates.empty()) return nullptr;
  // Relaxed ordering suffices because the cursor only spreads load and publishes no other data.
  std::uint64_t c = cursor_.load(std::memory_order_relaxed);
  // With cursor 7 and 3 candidates the scan starts at 1. If that one is ineligible, 2 is taken.
  const UpstreamPtr* chosen = scan_from(candidates, c % candidates.size());
  // With nothing eligible, the cursor stays where it is.
  if (chosen == nullptr) return nullptr;
  // One attempt only: a lost race means a concurrent selection already moved
  // the cursor on.
  cursor_.compare_exchange_strong(c, c + 1, std::memory_order_relaxed);
  return *chosen;
}

UpstreamPtr RoundRobinScheduler::preview(const UpstreamGroup&, Candidates candidates,
                                         const RouteRequest&) const {
  if (candidates.empty()) return nullptr;
  const std::uint64_t c = cursor_.load(std::memory_order_relaxed);
  const UpstreamPtr* chosen = scan_from(candidates, c % candidates.size());
  return chosen ? *chosen : nullptr;
}

UpstreamPtr RandomScheduler::select(const UpstreamGroup& group, Candidates candidates,
                                    const RouteRequest& request) {
  // Random selection keeps no state of its own, so select is exactly preview.
  return preview(group, candidates, request);
}

UpstreamPtr RandomScheduler::preview(const UpstreamGroup&, Candidates candidates,
                                     const RouteRequest&) const {
  if (candidates.empty()) return nullptr;
  // The extra modulo keeps the start in range whatever a RandomIndex returns.
  const std::size_t start = random_->index(candidates.size()) % candidates.size();
  const UpstreamPtr* chosen = scan_from(candidates, start);
  return chosen ? *chosen : nullptr;
}

UpstreamPtr LeastConnectionsScheduler::select(const UpstreamGroup&, Candidates candidates,
                                              const RouteRequest&) {
  return least_loaded(candidates);
}

UpstreamPtr LeastConnectionsScheduler::preview(const UpstreamGroup&, Candidates candidates,
                                               const RouteRequest&) const {
  return least_loaded(candidates);
}

// Each call builds a new instance, so groups never share a round-robin cursor.
std::shared_ptr<Scheduler> resolve_scheduler(std::uint8_t code) {
  switch (code) {
    case 1:
      return std::make_shared<RoundRobinScheduler>();
    case 2:
      return std::make_shared<RandomScheduler>();
    case 3:
      return std::make_shared<LeastConnectionsScheduler>();
    default:
      return std::make_shared<FirstAvailableScheduler>();
  }
}

}  // namespace wayvane::routing
