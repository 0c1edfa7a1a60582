// Group scheduling policies: which member of a group serves the next session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wayvane/routing/request.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::routing {

using Candidates = std::span<const UpstreamPtr>;

// Contract: both operations return one of `candidates` (a new shared
// reference) or nullptr, and consider only candidates that are eligible at
// the time they look (`is_eligible`), even though callers normally pass an
// already filtered list. `select` may advance the scheduler's own state;
// `preview` never changes anything and returns what `select` would return
// absent concurrent selections (for randomised policies: a choice of the same
// distribution). Both may be called from any number of threads at once; they
// take no lock other than a candidate's health read lock and do not allocate.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual UpstreamPtr select(const UpstreamGroup& group, Candidates candidates,
                             const RouteRequest& request) = 0;
  virtual UpstreamPtr preview(const UpstreamGroup& group, Candidates candidates,
                              const RouteRequest& request) const = 0;
};

// A source of uniformly distributed indices.
class RandomIndex {
 public:
  virtual ~RandomIndex() = default;
  // Precondition: n >= 1. Returns a value in [0, n).
  virtual std::size_t index(std::size_t n) const = 0;
};

// A fast per-thread generator (not cryptographic), seeded once per thread.
class FastRandom final : public RandomIndex {
 public:
  std::size_t index(std::size_t n) const override;
};

// A uniform number in [0, 1) from the calling thread's fast generator.
double fast_random_unit();

class FirstAvailableScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroup& group, Candidates candidates,
                     const RouteRequest& request) override;
  UpstreamPtr preview(const UpstreamGroup& group, Candidates candidates,
                      const RouteRequest& request) const override;
};

// Scans from the shared cursor modulo the candidate count and advances the
// cursor by one per successful selection (one compare-and-swap attempt: when
// a concurrent selection moved it first, both may pick the same member and
// the cursor advances once).
class RoundRobinScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroup& group, Candidates candidates,
                     const RouteRequest& request) override;
  UpstreamPtr preview(const UpstreamGroup& group, Candidates candidates,
                      const RouteRequest& request) const override;
  std::uint64_t cursor() const { return cursor_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> cursor_{0};
};

// Starts at a random candidate and takes the first eligible one from there.
class RandomScheduler final : public Scheduler {
 public:
  explicit RandomScheduler(
      std::shared_ptr<const RandomIndex> random = std::make_shared<FastRandom>())
      : random_(std::move(random)) {}
  UpstreamPtr select(const UpstreamGroup& group, Candidates candidates,
                     const RouteRequest& request) override;
  UpstreamPtr preview(const UpstreamGroup& group, Candidates candidates,
                      const RouteRequest& request) const override;

 private:
  std::shared_ptr<const RandomIndex> random_;
};

// The eligible candidate with the fewest active + pending sessions; on a tie
// the earlier one.
class LeastConnectionsScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroup& group, Candidates candidates,
                     const RouteRequest& request) override;
  UpstreamPtr preview(const UpstreamGroup& group, Candidates candidates,
                      const RouteRequest& request) const override;
};

// A new scheduler for a code: 1 round-robin (cursor 0), 2 random, 3
// least-connections, 0 and every other code first-available.
std::shared_ptr<Scheduler> resolve_scheduler(std::uint8_t code);

}  // namespace wayvane::routing
