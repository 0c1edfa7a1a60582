// Upstream runtimes (one shared record per configured upstream, with its
// health cell and session counters), upstream groups, and the check of
// upstream names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/core/chain.h"
#include "wayvane/core/types.h"
#include "wayvane/routing/health.h"
#include "wayvane/routing/ids.h"
#include "wayvane/uri/uri.h"

namespace wayvane::routing {

class Scheduler;

// Where a health probe connects and how long it may take.
struct ProbeTarget {
  core::IpAddress ip;
  std::uint16_t port = 0;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
};

// A probe target for `chain`: hop 0's endpoint when its host is an IPv4
// literal; none when the chain is empty or hop 0 is given by name or as an
// IPv6 literal (such upstreams keep their health state unprobed).
std::optional<ProbeTarget> literal_probe_target(const uri::ProxyChainSpec& chain,
                                                std::chrono::nanoseconds timeout);

// One upstream, shared by the groups that list it, the routers holding those
// groups, its probe task and every session routed through it.
//
// `with_health_config`, `set_probe_target` and `with_chain_settings`
// configure a runtime that has not been shared yet; everything else may be
// called from any thread.
class UpstreamRuntime {
 public:
  using ChainPtr = std::shared_ptr<const uri::ProxyChainSpec>;

  // Default health and chain settings, state Unknown, counters 0, enabled,
  // no probe target.
  UpstreamRuntime(core::UpstreamId id, ChainPtr chain);
  static std::shared_ptr<UpstreamRuntime> create(core::UpstreamId id, ChainPtr chain) {
    return std::make_shared<UpstreamRuntime>(std::move(id), std::move(chain));
  }
  UpstreamRuntime(const UpstreamRuntime&) = delete;
  UpstreamRuntime& operator=(const UpstreamRuntime&) = delete;

  // Takes `config` and resets the health record to its initial state.
  UpstreamRuntime& with_health_config(HealthConfig config);
  UpstreamRuntime& set_probe_target(std::optional<ProbeTarget> target);
  // What the chain's handlers read beyond the hops (the `h2` table).
  UpstreamRuntime& with_chain_settings(core::ChainSettings settings);

  const core::UpstreamId& id() const { return id_; }
  const ChainPtr& chain() const { return chain_; }
  const core::ChainSettings& chain_settings() const { return chain_settings_; }
  const HealthConfig& health_config() const { return health_config_; }
  const std::optional<ProbeTarget>& probe_target() const { return probe_target_; }
  HealthCell& health() { return health_; }
  const HealthCell& health() const { return health_; }

  bool is_enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Not used by routing itself; lets an operator (or a test) take an
  // upstream out of every group.
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }

  // Sessions that reached the upstream and are running.
  std::uint64_t active() const { return active_.load(std::memory_order_relaxed); }
  // Selections not yet settled.
  std::uint64_t pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  friend class PendingLease;
  friend class EstablishedLease;

  core::UpstreamId id_;
  ChainPtr chain_;
  core::ChainSettings chain_settings_;
  HealthConfig health_config_;
  std::optional<ProbeTarget> probe_target_;
  HealthCell health_;
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> enabled_{true};
};

using UpstreamPtr = std::shared_ptr<UpstreamRuntime>;

// Enabled, and in state Unknown, Healthy, Suspect or Recovering. The one
// eligibility rule of schedulers, router filters and admin views.
bool is_eligible(const UpstreamRuntime& upstream);

// The codes are part of the configuration model.
enum class SchedulerKind : std::uint8_t {
  FirstAvailable = 0,
  RoundRobin = 1,
  Random = 2,
  LeastConnections = 3,
};
// "first-available", "round-robin", "random", "least-connections".
std::string_view to_string(SchedulerKind kind);
std::optional<SchedulerKind> scheduler_kind_from_text(std::string_view text);

// What a group does when none of its members is eligible.
enum class GroupFallback : std::uint8_t {
  Reject = 0,        // routing error
  Direct = 1,        // connect directly
  UseUnhealthy = 2,  // choose among the enabled members that are not Disabled
};
// "reject", "direct", "use-unhealthy".
std::string_view to_string(GroupFallback fallback);
std::optional<GroupFallback> group_fallback_from_text(std::string_view text);

using MemberList = std::shared_ptr<const std::vector<UpstreamPtr>>;

// A named, ordered set of upstreams with the scheduler that picks one member
// per session. Immutable; its scheduler keeps its own state (a round-robin
// cursor), so every group owns a separate scheduler.
class UpstreamGroup {
 public:
  // A scheduler code outside 0..3 gives first-available; a fallback code
  // outside 0..2 gives reject.
  UpstreamGroup(UpstreamGroupId id, std::uint8_t scheduler_code, MemberList members,
                std::uint8_t fallback_code);
  UpstreamGroup(UpstreamGroupId id, SchedulerKind scheduler, MemberList members,
                GroupFallback fallback)
      : UpstreamGroup(std::move(id), static_cast<std::uint8_t>(scheduler), std::move(members),
                      static_cast<std::uint8_t>(fallback)) {}

  const UpstreamGroupId& id() const { return id_; }
  std::span<const UpstreamPtr> members() const { return *members_; }
  const MemberList& member_list() const { return members_; }
  SchedulerKind scheduler_kind() const { return kind_; }
  Scheduler& scheduler() const { return *scheduler_; }
  GroupFallback fallback() const { return fallback_; }

 private:
  UpstreamGroupId id_;
  MemberList members_;
  SchedulerKind kind_;
  std::shared_ptr<Scheduler> scheduler_;
  GroupFallback fallback_;
};

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"
inline constexpr std::string_view UPSTREAM_ID_PATTERN = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// Fails with "upstream ID '{}' must match {}" (the name, the pattern).
std::expected<void, std::string> validate_upstream_id(std::string_view name);

}  // namespace wayvane::routing
