/*
 * Sets up the shared per-upstream record, converts scheduler kinds and group fallbacks to and from
 * their configuration text, builds groups, and checks upstream names. The three configuration
 * setters return `*this`, so they can be chained on a fresh runtime before it is shared. Each
 * `*_from_text` parser loops over the enumerators and compares against `to_string`, so each text
 * form is written only once.
 */
#include "wayvane/routing/upstream.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio/ip/address_v4.hpp>

#include "wayvane/routing/scheduler.h"

namespace wayvane::routing {

std::optional<ProbeTarget> literal_probe_target(const uri::ProxyChainSpec& chain,
                                                std::chrono::nanoseconds timeout) {
  if (chain.hops.empty()) return std::nullopt;
  const auto& hop = chain.hops.front();
  // "{host}:{port}" must read as a socket address: an IPv4 literal. An IPv6
  // host is kept without brackets, so it never reads as one.
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(hop.host, ec);
  if (ec) return std::nullopt;
  return ProbeTarget{core::IpAddress(v4), hop.port, timeout};
}

UpstreamRuntime::UpstreamRuntime(core::UpstreamId id, ChainPtr chain)
    : id_(std::move(id)), chain_(std::move(chain)) {
  // A null chain becomes an empty spec, so `chain()` never hands out null, and
  // `literal_probe_target` on it returns none.
  if (!chain_) chain_ = std::make_shared<const uri::ProxyChainSpec>();
}

UpstreamRuntime& UpstreamRuntime::with_health_config(HealthConfig config) {
  health_config_ = config;
  // The record restarts from the config's initial state, so it never carries a state judged under
  // older thresholds.
  health_.reset(config.initial_state);
  return *this;
}

UpstreamRuntime& UpstreamRuntime::set_probe_target(std::optional<ProbeTarget> target) {
  probe_target_ = std::move(target);
  return *this;
}

UpstreamRuntime& UpstreamRuntime::with_chain_settings(core::ChainSettings settings) {
  chain_settings_ = std::move(settings);
  return *this;
}

// Both conditions are needed: an upstream that is disabled is ineligible even when Healthy.
bool is_eligible(const UpstreamRuntime& upstream) {
  return upstream.is_enabled() && is_eligible_state(upstream.health().state());
}

std::string_view to_string(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::FirstAvailable:
      return "first-available";
    case SchedulerKind::RoundRobin:
      return "round-robin";
    case SchedulerKind::Random:
      return "random";
    case SchedulerKind::LeastConnections:
      return "least-connections";
  }
  // Reached only by a value outside the enumerators, for example one cast from an unchecked code.
  return "first-available";
}

std::optional<SchedulerKind> scheduler_kind_from_text(std::string_view text) {
  // Matching is exact and case-sensitive: "round-robin" gives RoundRobin, while "Round-Robin"
  // gives none.
  for (auto kind : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                    SchedulerKind::LeastConnections}) {
    if (to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view to_string(GroupFallback fallback) {
  switch (fallback) {
    case GroupFallback::Reject:
      return "reject";
    case GroupFallback::Direct:
      return "direct";
    case GroupFallback::UseUnhealthy:
      return "use-unhealthy";
  }
  return "reject";
}

std::optional<GroupFallback> group_fallback_from_text(std::string_view text) {
  for (auto fallback :
       {GroupFallback::Reject, GroupFallback::Direct, GroupFallback::UseUnhealthy}) {
    if (to_string(fallback) == text) return fallback;
  }
  return std::nullopt;
}

// Out-of-range codes are clamped in `kind_` and `fallback_`: scheduler code 7 gives FirstAvailable
// and fallback code 5 gives Reject. A null member list becomes an empty one, so `members()` can
// always dereference.
UpstreamGroup::UpstreamGroup(UpstreamGroupId id, std::uint8_t scheduler_code, MemberList members,
                             std::uint8_t fallback_code)
    : id_(std::move(id)),
      members_(members ? std::move(members) : std::make_shared<const std::vector<UpstreamPtr>>()),
      kind_(scheduler_code <= 3 ? static_cast<SchedulerKind>(scheduler_code)
                                : SchedulerKind::FirstAvailable),
      scheduler_(resolve_scheduler(scheduler_code)),
      fallback_(fallback_code <= 2 ? static_cast<GroupFallback>(fallback_code)
                                   : GroupFallback::Reject) {}

std::expected<void, std::string> validate_upstream_id(std::string_view name) {
  // The regex is compiled once, on first use; static-local initialisation is thread-safe in C++.
  static const RE2 UPSTREAM_ID_RE = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(re2::StringPiece(UPSTREAM_ID_PATTERN.data(), UPSTREAM_ID_PATTERN.size()), options);
  }();
  // Because the pattern is anchored with ^ and $, PartialMatch matches the whole name. "edge-1"
  // passes, "-edge" fails on its first character, and a 65-character name fails.
  if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), UPSTREAM_ID_RE)) return {};
  return std::unexpected(fmt::format("upstream ID '{}' must match {}", name, UPSTREAM_ID_PATTERN));
}

}  // namespace wayvane::routing
