/*
 * Builds the admin JSON views (status, config, routes, upstreams, UDP, reverse) as text from the
 * per-request `AdminSnapshot` and the shared live handles in `AdminState`. Each view fills an
 * `ordered_json` document, which keeps insertion order, so every object is filled in ascending key
 * order to fix its output layout. All views except the upstreams one serialize through `dump`,
 * which replaces invalid UTF-8 rather than throwing. Counters are read at call time, configuration
 * only from the snapshot, and no view refreshes the metrics registry.
 */
#include "wayvane/admin/views.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "wayvane/admin/reverse.h"
#include "wayvane/core/capability.h"
#include "wayvane/routing/health.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::admin {

namespace {

using Json = nlohmann::ordered_json;

// Sent verbatim as the status view's "version" field.
constexpr std::string_view kVersion = "1.0.1";

// Texts from the configuration are valid UTF-8; anything else is replaced
// rather than failing a document that has no error answer of its own.
std::string dump(const Json& doc) {
  // Indent -1 gives one compact line; ensure_ascii false keeps valid UTF-8 bytes as they are, and
  // `replace` turns each invalid sequence into U+FFFD instead of throwing.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Relaxed load: the count is read on its own, with nothing else ordered against it, so it may
// trail concurrent updates slightly.
std::uint64_t active_connections(const AdminState& state) {
  return state.active_connections ? state.active_connections->load(std::memory_order_relaxed) : 0;
}

std::uint64_t uptime_seconds(const AdminState& state) {
  const auto elapsed = std::chrono::steady_clock::now() - state.started_at;
  // The clamp keeps a `started_at` later than now from wrapping: -1 s cast straight to uint64
  // would read as 18446744073709551615.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
}

// Keys in ascending byte order; the optional ones only when set.
Json listener_entry(const ListenerInfo& info) {
  // Assignment order is output order (ordered_json), so a new key must go in its sorted place.
  Json entry;
  entry["bind"] = info.bind;
  if (info.capability_status) entry["capability_status"] = *info.capability_status;
  if (info.mode) entry["mode"] = *info.mode;
  entry["name"] = info.name;
  if (info.original_dst_support) entry["original_dst_support"] = *info.original_dst_support;
  entry["protocols"] = info.protocols;
  entry["udp_enabled"] = info.udp_enabled;
  if (info.unix_socket_path) entry["unix_socket_path"] = *info.unix_socket_path;
  if (info.unix_socket_unlink_existing) {
    entry["unix_socket_unlink_existing"] = *info.unix_socket_unlink_existing;
  }
  return entry;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 0x7F would be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Json upstream_entry(const routing::UpstreamRuntime& upstream) {
  // Protocols of all hops are flattened in hop order: two hops with one protocol each give a
  // two-entry list, with no marker of where one hop ends.
  const auto& hops = upstream.chain()->hops;
  Json protocols = Json::array();
  for (const auto& hop : hops) {
    for (const auto protocol : hop.protocols) protocols.push_back(lower(uri::debug_name(protocol)));
  }
  // Classified from the whole chain, so one hop lacking UDP can make "udp_associate" read
  // "unsupported" for the upstream.
  const auto capabilities = core::classify_upstream_chain(hops);
  Json entry;
  entry["active"] = upstream.active();
  entry["eligible"] = routing::is_eligible(upstream);
  entry["enabled"] = upstream.is_enabled();
  entry["health"] = std::string(routing::debug_name(upstream.health().state()));
  entry["id"] = upstream.id().str();
  entry["in_flight"] = upstream.pending();
  entry["protocols"] = std::move(protocols);
  entry["tcp_connect"] = capabilities.is_tcp_supported() ? "supported" : "unsupported";
  entry["udp_associate"] = capabilities.is_udp_supported() ? "supported" : "unsupported";
  return entry;
}

}  // namespace

std::string status_document(const AdminState& state, const AdminSnapshot& snapshot) {
  Json listeners = Json::array();
  for (const auto& info : snapshot.listeners) listeners.push_back(listener_entry(info));
  Json doc;
  doc["active_connections"] = active_connections(state);
  doc["generation"] = snapshot.generation;
  doc["listeners"] = std::move(listeners);
  doc["uptime_seconds"] = uptime_seconds(state);
  doc["version"] = kVersion;
  return dump(doc);
}

std::string config_document(const AdminState& state, const AdminSnapshot& snapshot) {
  const auto& router = *snapshot.router;
  Json names = Json::array();
  for (const auto& info : snapshot.listeners) names.push_back(info.name);
  Json doc;
  doc["active_connections"] = active_connections(state);
  doc["default_action"] = router.default_action().debug();
  doc["generation"] = snapshot.generation;
  doc["has_pac"] = snapshot.pac.has_value();
  // Always true: the snapshot's router is never null.
  doc["has_router"] = true;
  doc["listeners"] = std::move(names);
  // Counts and group totals come from the snapshot's router, so they match the rules it routes
  // with, not a later reload.
  doc["rule_count"] = router.rules().size();
  doc["static_routes_count"] = snapshot.static_routes.size();
  doc["upstream_group_count"] = router.groups().size();
  doc["uptime_seconds"] = uptime_seconds(state);
  return dump(doc);
}

std::string routes_document(const AdminSnapshot& snapshot) {
  const auto& router = *snapshot.router;
  Json rules = Json::array();
  for (const auto& rule : router.rules()) {
    Json entry;
    entry["action"] = rule.action.debug();
    entry["id"] = rule.id.str();
    rules.push_back(std::move(entry));
  }
  Json doc;
  doc["default_action"] = router.default_action().debug();
  // Taken before `rules` is moved into the document below.
  doc["rule_count"] = rules.size();
  doc["rules"] = std::move(rules);
  return dump(doc);
}

std::string upstreams_document(const AdminSnapshot& snapshot) {
  Json groups = Json::array();
  for (const auto& group : snapshot.router->groups()) {
    Json members = Json::array();
    for (const auto& member : group->members()) members.push_back(upstream_entry(*member));
    Json entry;
    entry["group_id"] = group->id().str();
    // Equals the length of `members`, which holds one entry per member in group order.
    entry["member_count"] = group->members().size();
    entry["members"] = std::move(members);
    entry["scheduler"] = std::string(routing::to_string(group->scheduler_kind()));
    groups.push_back(std::move(entry));
  }
  // The one document with an error answer of its own (500).
  return groups.dump();
}

std::string udp_document(const AdminState& state, const AdminSnapshot& snapshot) {
  Json listeners = Json::array();
  for (const auto& info : snapshot.listeners) {
    Json entry;
    // Zero when no counter is attached, which is the same number a listener with no associations
    // reports.
    entry["active_associations"] =
        state.udp_associations ? state.udp_associations->active_count_for_listener(info.name) : 0;
    entry["name"] = info.name;
    entry["udp_enabled"] = info.udp_enabled;
    listeners.push_back(std::move(entry));
  }
  // The totals are the gauges of the last metrics rendering (0 before it):
  // the views never refresh the registry themselves.
  const auto& metrics = *state.metrics;
  Json doc;
  // These gauges may disagree with the per-listener counts above, which the relay reports live.
  doc["associations_active"] = metrics.udp_associations_active_gauge();
  doc["listeners"] = std::move(listeners);
  doc["target_flows_active"] = metrics.udp_target_flows_active_gauge();
  doc["upstream_flows_active"] = metrics.udp_upstream_associations_active_gauge();
  return dump(doc);
}

std::string reverse_document(const AdminState& state) {
  Json servers = Json::array();
  for (const auto& server : state.reverse->snapshot()) {
    Json entry;
    entry["active_control"] = server.state.active_control;
    entry["active_streams"] = server.state.active_streams;
    entry["control_bind"] = server.control_bind;
    entry["denied_bind"] = server.state.denied_bind;
    entry["dropped_pending_limit"] = server.state.dropped_pending_limit;
    entry["dropped_stream_limit"] = server.state.dropped_stream_limit;
    entry["id"] = server.id;
    entry["pending_external"] = server.state.pending_external;
    servers.push_back(std::move(entry));
  }
  // Counted before `servers` is moved into the document.
  const auto count = servers.size();
  Json doc;
  doc["servers"] = std::move(servers);
  doc["totals"]["server_count"] = count;
  return dump(doc);
}

}  // namespace wayvane::admin
