#include "wayvane/routing/service.h"

namespace wayvane::routing {

void SharedRoutingService::swap_arc(std::shared_ptr<const Router> router) {
  // The old router is released here, outside any reader's critical section;
  // readers that still use it hold their own references.
  auto previous = current_.exchange(std::move(router), std::memory_order_acq_rel);
}

std::shared_ptr<const Router> SharedRoutingService::current() const {
  return current_.load(std::memory_order_acquire);
}

RouteDecision SharedRoutingService::decide(const RouteRequest& request) const {
  return current()->decide(request);
}

std::expected<SelectedRoute, RouteError> SharedRoutingService::select(
    const RouteDecision& decision, const RouteRequest& request) const {
  return current()->select(decision, request);
}

std::expected<SelectedRoute, RouteError> SharedRoutingService::route(
    const RouteRequest& request) const {
  // One snapshot for both steps: a reload in between cannot pair a decision
  // of one configuration with the groups of another.
  auto router = current();
  return router->select(router->decide(request), request);
}

}  // namespace wayvane::routing
