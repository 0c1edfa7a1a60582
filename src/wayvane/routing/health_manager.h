// Background health probes: one loop task per probed upstream, each probe a
// TCP connect to the upstream's first hop that feeds its health record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::routing {

// The probe tasks of one service.
//
// Contract: a probe loop waits one pause (the upstream's probe interval
// +/- 20 % jitter, whole milliseconds) before each probe, so the first probe
// comes one pause after `start_probes`. Probes run as detached tasks under a
// limit of 10 concurrent probes shared by the upstreams of one `start_probes`
// call; a probe that outlasts the pause overlaps the next one. Upstreams
// without a probe target are never probed. Cancelling the token ends the
// loops at their next step; `stop_all` and the destructor abort them; probes
// already running finish on their own (each bounded by its timeout).
class HealthManager {
 public:
  // Probe tasks run on `executor`.
  HealthManager(base::Executor executor, base::CancellationToken token);
  ~HealthManager();
  HealthManager(const HealthManager&) = delete;
  HealthManager& operator=(const HealthManager&) = delete;

  // Returns at once.
  void start_probes(std::span<const UpstreamPtr> upstreams);
  // Aborts every loop task; the token is not cancelled.
  void stop_all();
  // Loop tasks that have not ended yet (an aborted loop counts until its
  // cancellation has been delivered and it has unwound).
  std::size_t task_count() const;
  // Probes of this manager holding a permit right now (connecting).
  std::size_t running_probes() const { return running_->load(std::memory_order_relaxed); }

 private:
  base::Executor executor_;
  base::CancellationToken token_;
  base::TaskSet tasks_;
  std::shared_ptr<std::atomic<std::size_t>> running_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> loops_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The pause before a probe: interval I (whole milliseconds) plus
// j = trunc((2u - 1) * 0.2 * I) milliseconds, never negative. `u` in [0, 1).
std::chrono::milliseconds probe_pause(std::chrono::nanoseconds interval, double u);

}  // namespace wayvane::routing
