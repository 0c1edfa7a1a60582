// The router: compiled rules in configuration order, the default action and
// the upstream groups by name. It decides (first matching rule), selects (a
// concrete route, with the group's scheduler and fallback) and explains a
// request without side effects. Immutable once built.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "wayvane/routing/ids.h"
#include "wayvane/routing/lease.h"
#include "wayvane/routing/request.h"
#include "wayvane/routing/rules.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::routing {

struct RouteDecision {
  RouteActionSpec action;
  RuleId rule;  // "default" when no rule matched
};

// Defined in core, where the session reports that carry it are.
using core::SelectionReason;

// A concrete route. The caller owns it; destroying an Upstream route whose
// lease was not settled gives the pending count back.
struct SelectedRoute {
  struct Direct {
    RouteDecision decision;  // still names the group for DirectFallback
    SelectionReason reason;
  };
  struct Upstream {
    UpstreamGroupId group;
    core::UpstreamId upstream;
    UpstreamRuntime::ChainPtr chain;
    RouteDecision decision;
    PendingLease lease;
    SelectionReason reason;
  };

  std::variant<Direct, Upstream> value;

  bool is_direct() const { return std::holds_alternative<Direct>(value); }
  Direct* as_direct() { return std::get_if<Direct>(&value); }
  Upstream* as_upstream() { return std::get_if<Upstream>(&value); }
  const Direct* as_direct() const { return std::get_if<Direct>(&value); }
  const Upstream* as_upstream() const { return std::get_if<Upstream>(&value); }
  const RouteDecision& decision() const;
  SelectionReason reason() const;
};

// Why selecting refused or failed. Every caller treats it as a policy denial.
class RouteError {
 public:
  enum class Kind : std::uint8_t { Rejected, NoEligibleUpstream, UnknownGroup };

  static RouteError rejected(core::RejectReason reason, RuleId rule) {
    return RouteError(Kind::Rejected, reason, std::move(rule), std::nullopt);
  }
  static RouteError no_eligible_upstream(UpstreamGroupId group) {
    return RouteError(Kind::NoEligibleUpstream, core::RejectReason::AccessDenied, std::nullopt,
                      std::move(group));
  }
  static RouteError unknown_group(UpstreamGroupId group) {
    return RouteError(Kind::UnknownGroup, core::RejectReason::AccessDenied, std::nullopt,
                      std::move(group));
  }

  Kind kind() const { return kind_; }
  // Rejected: the rule's reason (AccessDenied for the other kinds).
  core::RejectReason reason() const { return reason_; }
  // Rejected: the rule; nullptr otherwise.
  const RuleId* rule() const { return rule_ ? &*rule_ : nullptr; }
  // NoEligibleUpstream, UnknownGroup: the group; nullptr otherwise.
  const UpstreamGroupId* group() const { return group_ ? &*group_ : nullptr; }
  // Rejected { reason: Blocked, rule: "r" }, NoEligibleUpstream("g"),
  // UnknownGroup("g"): for logs.
  std::string debug() const;

 private:
  RouteError(Kind kind, core::RejectReason reason, std::optional<RuleId> rule,
             std::optional<UpstreamGroupId> group)
      : kind_(kind), reason_(reason), rule_(std::move(rule)), group_(std::move(group)) {}
  Kind kind_;
  core::RejectReason reason_;
  std::optional<RuleId> rule_;
  std::optional<UpstreamGroupId> group_;
};

// One group member as an explanation shows it.
struct UpstreamExplanation {
  std::string id;
  HealthState health = HealthState::Unknown;
  bool eligible = false;
  std::uint64_t active = 0;
  std::uint64_t in_flight = 0;
};

// The side-effect-free account of how a request would be routed.
struct RouteExplanation {
  std::string target;
  std::string listener;
  std::string protocol;
  std::string transport;
  std::optional<std::string> matched_rule;
  std::string action;
  std::optional<std::string> upstream_group;
  std::optional<std::string> scheduler;
  std::vector<UpstreamExplanation> eligible_upstreams;
  std::optional<std::string> selected_upstream;
  std::optional<std::string> chain;
  std::uint64_t generation = 0;

  // Compact JSON, members in the order above; invalid UTF-8 in any text is
  // replaced by U+FFFD rather than failing.
  std::string to_json() const;
};

class Router {
 public:
  using GroupPtr = std::shared_ptr<const UpstreamGroup>;

  // Groups with the same id: the later one replaces the earlier. A rule or
  // default naming a group that is not given fails only when selected.
  static Router with_groups(std::vector<CompiledRule> rules, RouteActionSpec default_action,
                            std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups);
  // The same with groups that are already shared (carried over a reload).
  static Router with_shared_groups(std::vector<CompiledRule> rules, RouteActionSpec default_action,
                                   std::vector<std::pair<UpstreamGroupId, GroupPtr>> groups);

  // The first rule whose expression matches, else the default action.
  RouteDecision decide(const RouteRequest& request) const;
  // On an Upstream result the chosen upstream's pending count is raised (held
  // by the result's lease) and a round-robin cursor advances.
  std::expected<SelectedRoute, RouteError> select(const RouteDecision& decision,
                                                  const RouteRequest& request) const;
  // No lease, no counter or scheduler state change.
  RouteExplanation explain(const RouteRequest& request, std::uint64_t generation) const;

  const std::vector<CompiledRule>& rules() const { return rules_; }
  const RouteActionSpec& default_action() const { return default_action_; }
  // nullptr when the router holds no such group.
  const UpstreamGroup* group(std::string_view id) const;
  // Every group, in no particular order.
  std::vector<GroupPtr> groups() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Consecutive rules [begin, end) that each test only a host regular
  // expression (the lines of a rules file), searched together.
  struct RegexRun {
    std::size_t begin;
    std::size_t end;
    std::shared_ptr<const HostRegexSet> set;
  };

  Router(std::vector<CompiledRule> rules, RouteActionSpec default_action);

  std::vector<CompiledRule> rules_;
  RouteActionSpec default_action_;
  std::unordered_map<std::string, GroupPtr, StringHash, std::equal_to<>> groups_;
  std::vector<RegexRun> regex_runs_;  // in rule order
};

}  // namespace wayvane::routing
