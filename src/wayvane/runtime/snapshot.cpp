/*
 * Compiles a runtime configuration into a snapshot. Upstream runtimes are reused from the previous
 * snapshot when unchanged, or created fresh. Groups are resolved to those runtimes, rules are
 * checked against the group ids, and a router is built from both. Listener, admin and reverse
 * settings are copied as given. Any error returns before a snapshot exists, and reused runtimes
 * are not modified, so the previous snapshot stays as it was.
 */
#include "wayvane/runtime/snapshot.h"

#include <fmt/format.h>

#include <unordered_set>

namespace wayvane::runtime {

namespace {

// All three must match: hops, health settings and chain settings. A change to any one gives a new
// runtime, and so a fresh health record.
bool reusable(const routing::UpstreamRuntime& previous, const config::UpstreamConfig& upstream,
              const routing::HealthConfig& health) {
  return *previous.chain() == upstream.hops && previous.health_config() == health &&
         previous.chain_settings() == upstream.chain_settings();
}

routing::UpstreamPtr new_runtime(const config::UpstreamConfig& upstream,
                                 const routing::HealthConfig& health) {
  auto runtime = routing::UpstreamRuntime::create(
      core::UpstreamId(upstream.id), std::make_shared<const uri::ProxyChainSpec>(upstream.hops));
  runtime->with_health_config(health);
  runtime->with_chain_settings(upstream.chain_settings());
  runtime->set_probe_target(routing::literal_probe_target(upstream.hops, health.timeout));
  return runtime;
}

}  // namespace

std::expected<SnapshotPtr, SnapshotError> compile_runtime_snapshot(
    const config::RuntimeConfig& config, const CompiledRuntimeSnapshot* previous) {
  auto snapshot = std::make_shared<CompiledRuntimeSnapshot>();

  for (const auto& upstream : config.upstreams) {
    const auto health = upstream.health.to_health_config();
    routing::UpstreamPtr runtime;
    // Without a previous snapshot, or with one that has no upstreams, every upstream gets a new
    // runtime.
    if (previous != nullptr && !previous->upstreams.empty()) {
      auto it = previous->upstreams.find(upstream.id);
      if (it != previous->upstreams.end() && reusable(*it->second, upstream, health)) {
        runtime = it->second;
      }
    }
    if (!runtime) runtime = new_runtime(upstream, health);
    // A repeated upstream id overwrites the earlier entry in the map.
    snapshot->upstreams[upstream.id] = std::move(runtime);
  }

  // Collected from every group first, so a rule may name any group whatever the order.
  std::unordered_set<std::string> group_ids;
  for (const auto& group : config.upstream_groups) group_ids.insert(group.id.str());

  std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroup>> groups;
  for (const auto& group : config.upstream_groups) {
    std::vector<routing::UpstreamPtr> members;
    for (const auto& name : group.members) {
      // Members resolve against this snapshot's map, so a group holds the same reused or new
      // runtime that the map holds.
      auto it = snapshot->upstreams.find(name);
      if (it == snapshot->upstreams.end()) {
        return std::unexpected(SnapshotError{
            fmt::format("group '{}' references unknown upstream '{}'", group.id.str(), name)});
      }
      members.push_back(it->second);
    }
    // Reached only when the group lists no members, since an unknown name already returned above.
    if (members.empty()) {
      return std::unexpected(
          SnapshotError{fmt::format("group '{}' has no valid members", group.id.str())});
    }
    auto member_list =
        std::make_shared<const std::vector<routing::UpstreamPtr>>(std::move(members));
    groups.emplace_back(group.id, routing::UpstreamGroup(group.id, group.scheduler,
                                                         std::move(member_list), group.fallback));
  }

  std::vector<routing::CompiledRule> rules;
  rules.reserve(config.rules.size());
  for (const auto& rule : config.rules) {
    // Only group actions are checked; other actions pass unchanged.
    if (const auto* target = rule.action.as_group()) {
      if (!group_ids.contains(target->group.str())) {
        return std::unexpected(SnapshotError{fmt::format("rule '{}' references unknown group '{}'",
                                                         rule.id.str(), target->group.str())});
      }
    }
    rules.push_back(routing::CompiledRule{rule.id, rule.expression.clone(), rule.action});
  }

  snapshot->router = std::make_shared<const routing::Router>(
      routing::Router::with_groups(std::move(rules), config.default_action, std::move(groups)));
  // A previous generation of 4 gives 5; a first compile gives 0.
  snapshot->generation = previous != nullptr ? previous->generation + 1 : 0;
  snapshot->listeners = config.listeners;
  snapshot->admin = config.admin;
  snapshot->reverse_servers = config.reverse_servers;
  snapshot->reverse_clients = config.reverse_clients;
  return SnapshotPtr(std::move(snapshot));
}

}  // namespace wayvane::runtime
