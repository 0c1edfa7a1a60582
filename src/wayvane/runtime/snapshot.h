// The compiled state of one configuration generation that a running service
// reads: listener, reverse-tunnel and admin settings, the upstream runtimes,
// the router and the generation number. Built whole, never changed, shared
// by reference count and replaced whole by a reload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wayvane/config/compile.h"
#include "wayvane/routing/router.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::runtime {

struct CompiledRuntimeSnapshot {
  std::vector<config::ListenerConfig> listeners;
  std::vector<config::CompiledReverseServerConfig> reverse_servers;
  std::vector<config::CompiledReverseClientConfig> reverse_clients;
  std::optional<config::AdminConfig> admin;
  // One runtime per configured upstream, grouped or not; no order.
  std::unordered_map<std::string, routing::UpstreamPtr> upstreams;
  std::shared_ptr<const routing::Router> router;
  std::uint64_t generation = 0;
};

using SnapshotPtr = std::shared_ptr<const CompiledRuntimeSnapshot>;

struct SnapshotError {
  // "group '{}' references unknown upstream '{}'", "group '{}' has no valid
  // members", "rule '{}' references unknown group '{}'".
  std::string message;
  const std::string& to_string() const { return message; }
};

// Generation 0 without `previous`, else previous + 1. An upstream whose hops
// and health settings equal those of the runtime of the same id in
// `previous` keeps that runtime (its health record and counters with it).
// A new runtime gets a probe target only when hop 0's host is an IPv4
// literal. Group errors are reported before rule errors, each the first in
// configuration order.
std::expected<SnapshotPtr, SnapshotError> compile_runtime_snapshot(
    const config::RuntimeConfig& config, const CompiledRuntimeSnapshot* previous);

}  // namespace wayvane::runtime
