/*
 * Chooses a route for each request. decide walks the compiled rules in order and returns the first
 * one that matches, or the default action; runs of adjacent small host-regex rules are searched
 * with one HostRegexSet instead of rule by rule. select turns a decision into a direct route, a
 * rejection, or an upstream picked by the group's scheduler, which is then held by a PendingLease.
 * explain reports the same decision and each member's state without taking a lease, and
 * RouteExplanation::to_json writes that report.
 */
#include "wayvane/routing/router.h"

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "wayvane/base/text.h"
#include "wayvane/routing/scheduler.h"

namespace wayvane::routing {

const RouteDecision& SelectedRoute::decision() const {
  // Both alternatives carry decision and reason members, so one generic lambda reads either.
  return std::visit([](const auto& v) -> const RouteDecision& { return v.decision; }, value);
}

SelectionReason SelectedRoute::reason() const {
  return std::visit([](const auto& v) { return v.reason; }, value);
}

std::string RouteError::debug() const {
  switch (kind_) {
    case Kind::Rejected:
      return fmt::format("Rejected {{ reason: {}, rule: {} }}", core::debug_name(reason_),
                         base::debug_quote(rule_->str()));
    case Kind::NoEligibleUpstream:
      return fmt::format("NoEligibleUpstream({})", base::debug_quote(group_->str()));
    case Kind::UnknownGroup:
      return fmt::format("UnknownGroup({})", base::debug_quote(group_->str()));
  }
  // Reached only for a kind value outside the listed cases.
  return {};
}

// ---------------------------------------------------------------------------

namespace {
// A run this short is tested as fast rule by rule.
constexpr std::size_t kMinRegexRun = 2;
// Combining costs time when the router is built (a reload), growing faster
// than the programs combined. A set is therefore limited in size, and an
// expression with a large program (Unicode classes compile to a thousand
// instructions and more) is tested on its own.
constexpr std::size_t kMaxRegexRun = 1024;
// The limit on the summed program sizes of one run.
constexpr std::size_t kMaxRunProgram = 64 * 1024;
// The limit on the program size of one expression that joins a run.
constexpr std::size_t kMaxJoinedProgram = 256;

bool joins_a_run(const CompiledRule& rule) {
  // Only a rule whose whole expression is a HostRegex leaf joins; a regex inside All, Any or Not
  // is tested by the rule's own tree.
  return rule.expression.tag() == MatchExpr::Tag::HostRegex &&
         rule.expression.regex().program_size() <= kMaxJoinedProgram;
}
}  // namespace

Router::Router(std::vector<CompiledRule> rules, RouteActionSpec default_action)
    : rules_(std::move(rules)), default_action_(std::move(default_action)) {
  std::vector<const HostRegex*> regexes;
  std::size_t i = 0;
  while (i < rules_.size()) {
    if (!joins_a_run(rules_[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    std::size_t program = 0;
    regexes.clear();
    // Three small regex rules followed by an exact-host rule form the run [begin, begin + 3).
    while (i < rules_.size() && regexes.size() < kMaxRegexRun && joins_a_run(rules_[i])) {
      const HostRegex& regex = rules_[i].expression.regex();
      program += regex.program_size();
      // Breaks before adding: i is not advanced, so the rule that would overflow starts the next
      // run on the outer loop.
      if (program > kMaxRunProgram) break;
      regexes.push_back(&regex);
      ++i;
    }
    // A run of one is left for rule-by-rule testing; i has already moved past it.
    if (regexes.size() < kMinRegexRun) continue;
    // Without a set (the engine's budget was exceeded) the run is simply
    // tested rule by rule.
    if (auto set = HostRegexSet::build(regexes)) regex_runs_.push_back({begin, i, std::move(set)});
  }
}

Router Router::with_groups(std::vector<CompiledRule> rules, RouteActionSpec default_action,
                           std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups) {
  std::vector<std::pair<UpstreamGroupId, GroupPtr>> shared;
  shared.reserve(groups.size());
  for (auto& [id, group] : groups) {
    shared.emplace_back(std::move(id), std::make_shared<const UpstreamGroup>(std::move(group)));
  }
  return with_shared_groups(std::move(rules), std::move(default_action), std::move(shared));
}

Router Router::with_shared_groups(std::vector<CompiledRule> rules, RouteActionSpec default_action,
                                  std::vector<std::pair<UpstreamGroupId, GroupPtr>> groups) {
  Router router(std::move(rules), std::move(default_action));
  for (auto& [id, group] : groups) {
    // insert_or_assign keeps the last group given for a duplicate id.
    router.groups_.insert_or_assign(id.str(), std::move(group));
  }
  return router;
}

const UpstreamGroup* Router::group(std::string_view id) const {
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : it->second.get();
}

// Returns copies of the shared pointers, in the map's iteration order.
std::vector<Router::GroupPtr> Router::groups() const {
  std::vector<GroupPtr> out;
  out.reserve(groups_.size());
  for (const auto& [_, g] : groups_) out.push_back(g);
  return out;
}

namespace {
// The first expression of `set` found in the host text or in its normal form
// (as `MatchExpr::matches` searches each), size() when none is, nullopt when
// the engine ran out of memory.
std::optional<std::size_t> first_match(const HostRegexSet& set, const MatchInput& input) {
  // A failed search on either text fails the whole call; if the host text finds none (size 3) and
  // the normal form hits 1, the answer is 1.
  const auto given = set.first_match(input.host_text());
  if (!given || input.normalized_host() == input.host_text()) return given;
  const auto normalized = set.first_match(input.normalized_host());
  if (!normalized) return normalized;
  return std::min(*given, *normalized);
}
}  // namespace

RouteDecision Router::decide(const RouteRequest& request) const {
  // The host text and address bits are worked out once per request, not once
  // per rule.
  const MatchInput input(request);
  // The run iterator moves forward together with i, since runs are ordered by begin.
  auto run = regex_runs_.begin();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (run != regex_runs_.end() && run->begin == i) {
      const RegexRun& current = *run++;
      // On the engine running out of memory the run is tested rule by rule.
      if (const auto hit = first_match(*current.set, input)) {
        // The set index is an offset into the run, so rule i + hit is the earliest match in the
        // run.
        if (*hit < current.set->size()) {
          const CompiledRule& rule = rules_[i + *hit];
          return RouteDecision{rule.action, rule.id};
        }
        // Nothing in the run matched; setting i to end - 1 lets the loop's ++i land on the first
        // rule after the run.
        i = current.end - 1;
        continue;
      }
    }
    // After a failed set search, run has already advanced, so this rule and the rest of its run
    // are tested one by one on later iterations.
    const CompiledRule& rule = rules_[i];
    if (rule.expression.matches(input)) return RouteDecision{rule.action, rule.id};
  }
  return RouteDecision{default_action_, RuleId::default_rule()};
}

namespace {

// Members filtered by `keep`, without copying when every member passes (the
// common case: no reference-count traffic on the hot path).
class CandidateList {
 public:
  template <class Keep>
  CandidateList(std::span<const UpstreamPtr> members, Keep keep) {
    // While every member passes, the view borrows the members span and no pointer is copied.
    std::size_t i = 0;
    while (i < members.size() && keep(*members[i])) ++i;
    if (i == members.size()) {
      view_ = members;
      return;
    }
    // The passing prefix is copied as a block and the rest filtered one by one; up to 8 members
    // are stored inline.
    filtered_.assign(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i));
    for (++i; i < members.size(); ++i) {
      if (keep(*members[i])) filtered_.push_back(members[i]);
    }
    // The view points into filtered_, so a copy of the list would see the original's storage; each
    // list is used only where it is built.
    view_ = std::span<const UpstreamPtr>(filtered_.data(), filtered_.size());
  }
  Candidates view() const { return view_; }

 private:
  boost::container::small_vector<UpstreamPtr, 8> filtered_;
  Candidates view_;
};

}  // namespace

std::expected<SelectedRoute, RouteError> Router::select(const RouteDecision& decision,
                                                        const RouteRequest& request) const {
  if (decision.action.is_direct()) {
    return SelectedRoute{SelectedRoute::Direct{decision, SelectionReason::Normal}};
  }
  if (const auto* reject = decision.action.as_reject()) {
    return std::unexpected(RouteError::rejected(reject->reason, decision.rule));
  }
  // Anything that is neither direct nor reject is taken to be a group action.
  const UpstreamGroupId& group_id = decision.action.as_group()->group;
  const UpstreamGroup* group = this->group(group_id.str());
  if (group == nullptr) return std::unexpected(RouteError::unknown_group(group_id));

  // The id and chain are read before the pointer is moved into the lease, whose constructor raises
  // the upstream's pending count.
  auto make_upstream = [&](UpstreamPtr chosen, SelectionReason reason) {
    core::UpstreamId upstream_id = chosen->id();
    auto chain = chosen->chain();
    return SelectedRoute{SelectedRoute::Upstream{group_id, std::move(upstream_id), std::move(chain),
                                                 decision, PendingLease(std::move(chosen)),
                                                 reason}};
  };

  CandidateList eligible(group->members(), [](const UpstreamRuntime& u) { return is_eligible(u); });
  if (!eligible.view().empty()) {
    UpstreamPtr chosen = group->scheduler().select(*group, eligible.view(), request);
    // A null pick from the scheduler is reported as no eligible upstream.
    if (!chosen) return std::unexpected(RouteError::no_eligible_upstream(group_id));
    return make_upstream(std::move(chosen), SelectionReason::Normal);
  }

  // The fallback applies only when no member is eligible.
  switch (group->fallback()) {
    case GroupFallback::Reject:
      return std::unexpected(RouteError::no_eligible_upstream(group_id));
    case GroupFallback::Direct:
      return SelectedRoute{SelectedRoute::Direct{decision, SelectionReason::DirectFallback}};
    case GroupFallback::UseUnhealthy: {
      // An operator's Disabled is never overridden: only health is.
      CandidateList enabled(group->members(), [](const UpstreamRuntime& u) {
        // Members in other unhealthy states are allowed here; only Disabled and disabled members
        // are not.
        return u.is_enabled() && u.health().state() != HealthState::Disabled;
      });
      if (enabled.view().empty()) {
        return std::unexpected(RouteError::no_eligible_upstream(group_id));
      }
      UpstreamPtr chosen = group->scheduler().select(*group, enabled.view(), request);
      // A null pick falls back to the first enabled member.
      if (!chosen) chosen = enabled.view().front();
      return make_upstream(std::move(chosen), SelectionReason::UnhealthyFallback);
    }
  }
  return std::unexpected(RouteError::no_eligible_upstream(group_id));
}

RouteExplanation Router::explain(const RouteRequest& request, std::uint64_t generation) const {
  // Runs the same decide as routing, so the rule reported is the one a real request would match.
  RouteDecision decision = decide(request);
  RouteExplanation out;
  out.target = request.target.to_string();
  out.listener = std::string(request.listener);
  out.protocol = std::string(core::to_string(request.protocol));
  out.transport = std::string(to_string(request.transport));
  out.matched_rule = decision.rule.str();
  out.generation = generation;

  if (decision.action.is_direct()) {
    out.action = "direct";
    return out;
  }
  if (const auto* reject = decision.action.as_reject()) {
    out.action = fmt::format("reject({})", core::to_string(reject->reason));
    return out;
  }
  const UpstreamGroupId& group_id = decision.action.as_group()->group;
  out.action = fmt::format("upstream group {}", group_id.str());
  out.upstream_group = group_id.str();
  const UpstreamGroup* group = this->group(group_id.str());
  // For an unknown group the action and group are reported while the scheduler and selection stay
  // empty.
  if (group == nullptr) return out;

  out.scheduler = std::string(to_string(group->scheduler_kind()));
  // Every member is listed, each with its own eligible flag.
  for (const auto& member : group->members()) {
    const HealthState state = member->health().state();
    out.eligible_upstreams.push_back(UpstreamExplanation{
        member->id().str(), state, member->is_enabled() && is_eligible_state(state),
        member->active(), member->pending()});
  }
  CandidateList eligible(group->members(), [](const UpstreamRuntime& u) { return is_eligible(u); });
  // No group fallback is simulated: with no eligible member, no upstream is reported as selected.
  if (!eligible.view().empty()) {
    const Scheduler& scheduler = group->scheduler();
    // preview is used and no lease is created, so the members' pending counts do not change.
    if (UpstreamPtr chosen = scheduler.preview(*group, eligible.view(), request)) {
      out.selected_upstream = chosen->id().str();
      out.chain = uri::RedactedUri(*chosen->chain()).to_string();
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An empty optional is written as JSON null rather than an empty string.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string RouteExplanation::to_json() const {
  nlohmann::ordered_json upstreams = nlohmann::ordered_json::array();
  for (const auto& u : eligible_upstreams) {
    nlohmann::ordered_json item;
    item["id"] = u.id;
    item["health"] = std::string(debug_name(u.health));
    item["eligible"] = u.eligible;
    item["active"] = u.active;
    item["in_flight"] = u.in_flight;
    upstreams.push_back(std::move(item));
  }
  // ordered_json keeps insertion order, so the keys appear in the order they are written below.
  nlohmann::ordered_json doc;
  doc["target"] = target;
  doc["listener"] = listener;
  doc["protocol"] = protocol;
  doc["transport"] = transport;
  doc["matched_rule"] = optional_text(matched_rule);
  doc["action"] = action;
  doc["upstream_group"] = optional_text(upstream_group);
  doc["scheduler"] = optional_text(scheduler);
  doc["eligible_upstreams"] = std::move(upstreams);
  doc["selected_upstream"] = optional_text(selected_upstream);
  doc["chain"] = optional_text(chain);
  doc["generation"] = generation;
  // Compact one-line output; bytes that are not valid UTF-8 are replaced with U+FFFD instead of
  // throwing.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace wayvane::routing
