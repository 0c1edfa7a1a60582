// The routing service of one running proxy: the current router behind an
// atomically swappable pointer, so that a reload publishes a new router while
// sessions keep routing without any lock.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "wayvane/routing/router.h"

namespace wayvane::routing {

// How the rest of the system routes.
//
// Contract: `route` decides and selects on one and the same router snapshot;
// `decide` followed by a separate `select` may see two snapshots. Every
// operation may be called from any number of threads, concurrently with
// reloads, and never blocks.
class RouteService {
 public:
  virtual ~RouteService() = default;
  virtual RouteDecision decide(const RouteRequest& request) const = 0;
  virtual std::expected<SelectedRoute, RouteError> select(const RouteDecision& decision,
                                                          const RouteRequest& request) const = 0;
  virtual std::expected<SelectedRoute, RouteError> route(const RouteRequest& request) const = 0;
};

class SharedRoutingService final : public RouteService {
 public:
  explicit SharedRoutingService(std::shared_ptr<const Router> router)
      : current_(std::move(router)) {}
  static std::shared_ptr<SharedRoutingService> new_arc(std::shared_ptr<const Router> router) {
    return std::make_shared<SharedRoutingService>(std::move(router));
  }

  // Publishes `router` for every routing call that starts afterwards. The
  // previous router is freed when its last running call (or result holding
  // it) lets go. Concurrent swaps: the last one wins.
  void swap_arc(std::shared_ptr<const Router> router);
  // The current router (for the admin API's views and explanations).
  std::shared_ptr<const Router> current() const;

  RouteDecision decide(const RouteRequest& request) const override;
  std::expected<SelectedRoute, RouteError> select(const RouteDecision& decision,
                                                  const RouteRequest& request) const override;
  std::expected<SelectedRoute, RouteError> route(const RouteRequest& request) const override;

 private:
  std::atomic<std::shared_ptr<const Router>> current_;
};

}  // namespace wayvane::routing
