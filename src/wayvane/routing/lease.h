// In-flight leases: a selection is counted as pending on its upstream until
// the session reaches the upstream, then as active until the session ends.
#pragma once

#include <memory>

#include "wayvane/routing/upstream.h"

namespace wayvane::routing {

class EstablishedLease;

// The claim of one selection on one upstream. Creating it raises the
// upstream's pending count; settling it (`established`) or destroying it
// unsettled lowers it again. Move-only.
class PendingLease {
 public:
  // Raises `upstream`'s pending count by one.
  explicit PendingLease(UpstreamPtr upstream);
  PendingLease(PendingLease&& other) noexcept = default;
  PendingLease& operator=(PendingLease&& other) noexcept;
  PendingLease(const PendingLease&) = delete;
  PendingLease& operator=(const PendingLease&) = delete;
  ~PendingLease() { release(); }

  // The session reached the upstream: pending - 1, active + 1. The returned
  // lease lowers active again when destroyed (the session's end).
  // Precondition: the lease was not moved from.
  EstablishedLease established() &&;

  const UpstreamPtr& upstream() const { return upstream_; }

 private:
  void release();
  UpstreamPtr upstream_;
};

// A running session's hold on its upstream: keeps the shared runtime alive
// and counts the session as active until destroyed. Move-only.
class EstablishedLease {
 public:
  EstablishedLease() = default;
  EstablishedLease(EstablishedLease&& other) noexcept = default;
  EstablishedLease& operator=(EstablishedLease&& other) noexcept;
  EstablishedLease(const EstablishedLease&) = delete;
  EstablishedLease& operator=(const EstablishedLease&) = delete;
  ~EstablishedLease() { release(); }

  const UpstreamPtr& upstream() const { return upstream_; }
  // Ends the session's count early (idempotent).
  void release();

 private:
  friend class PendingLease;
  explicit EstablishedLease(UpstreamPtr upstream) : upstream_(std::move(upstream)) {}
  UpstreamPtr upstream_;
};

}  // namespace wayvane::routing
