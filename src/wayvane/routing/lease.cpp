/*
 * Counts sessions against an upstream's pending_ and active_ counters through move-only leases. A
 * PendingLease adds to pending_ when made and takes it back on release. established() moves that
 * claim into an EstablishedLease, which takes back active_ on release. A null upstream gives an
 * empty lease that never touches a counter.
 */
#include "wayvane/routing/lease.h"

namespace wayvane::routing {

PendingLease::PendingLease(UpstreamPtr upstream) : upstream_(std::move(upstream)) {
  if (upstream_) upstream_->pending_.fetch_add(1, std::memory_order_relaxed);
}

// Drops this lease's own claim before taking over the other's, so no count is lost or doubled; the
// other lease is left empty.
PendingLease& PendingLease::operator=(PendingLease&& other) noexcept {
  if (this != &other) {
    release();
    upstream_ = std::move(other.upstream_);
  }
  return *this;
}

void PendingLease::release() {
  if (upstream_) {
    upstream_->pending_.fetch_sub(1, std::memory_order_relaxed);
    upstream_.reset();
  }
}

// Callable only on an rvalue; this lease ends empty, so its later release changes nothing.
EstablishedLease PendingLease::established() && {
  UpstreamPtr upstream = std::move(upstream_);
  if (!upstream) return EstablishedLease();
  // Active first, so a least-connections reader never sees the session in
  // neither count.
  upstream->active_.fetch_add(1, std::memory_order_relaxed);
  upstream->pending_.fetch_sub(1, std::memory_order_relaxed);
  return EstablishedLease(std::move(upstream));
}

EstablishedLease& EstablishedLease::operator=(EstablishedLease&& other) noexcept {
  if (this != &other) {
    release();
    upstream_ = std::move(other.upstream_);
  }
  return *this;
}

// upstream_ is reset after the decrement, so a second release does nothing.
void EstablishedLease::release() {
  if (upstream_) {
    upstream_->active_.fetch_sub(1, std::memory_order_relaxed);
    upstream_.reset();
  }
}

}  // namespace wayvane::routing
