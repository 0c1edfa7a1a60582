/*
 * Reloads the configuration file on a signal: the file is loaded and compiled on a blocking
 * thread, checked against the running listeners, and installed as a new snapshot with its router,
 * metrics and health probes. classify_listeners rejects any change a running listener cannot take
 * without a restart, while warn_listener_settings_kept only warns about changes that will be
 * ignored. The state's reload_mutex guards the reload source, its change counter and the
 * check-and-install step; every failure bumps both reload counters and leaves the snapshot in
 * force.
 */
#include "wayvane/runtime/reload.h"

#include <fmt/format.h>

#include <exception>

#include "wayvane/base/blocking.h"
#include "wayvane/base/events.h"
#include "wayvane/config/address.h"
#include "wayvane/config/load.h"
#include "wayvane/routing/health_manager.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::runtime {

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Compares by config::path_components rather than by text, so two spellings that split into the
// same components count as the same path.
bool same_path(std::string_view a, std::string_view b) {
  return config::path_components(a) == config::path_components(b);
}

// Checks run in a fixed order and the first difference found is the reason returned; a pair that
// passes every check may still differ in settings the reload keeps.
std::optional<std::string> classify_pair(const config::ListenerConfig& old,
                                         const config::ListenerConfig& next) {
  if (old.name != next.name) {
    return fmt::format("listener name changed ('{}' -> '{}'); restart required", old.name,
                       next.name);
  }
  const auto& name = old.name;
  if (old.bind != next.bind) {
    return fmt::format("listener bind address changed for '{}': '{}' -> '{}'; restart required",
                       name, old.bind, next.bind);
  }
  // A UDP bind change matters only when both configurations have a UDP section.
  if (old.udp && next.udp && old.udp->bind != next.udp->bind) {
    return fmt::format("UDP bind address changed for '{}': '{}' -> '{}'; restart required", name,
                       old.udp->bind.to_string(), next.udp->bind.to_string());
  }
  // An added UDP section needs a restart only when it binds a specific address; one on an
  // unspecified address passes.
  if (!old.udp && next.udp && !next.udp->bind.ip.is_unspecified()) {
    return fmt::format("UDP bind address added for '{}': '{}'; restart required", name,
                       next.udp->bind.to_string());
  }
  if (old.transparent && next.transparent &&
      old.transparent->enabled != next.transparent->enabled) {
    return fmt::format("transparent config changed for '{}': enabled {} -> {}; restart required",
                       name, flag(old.transparent->enabled), flag(next.transparent->enabled));
  }
  // A transparent section added as disabled passes; only one that turns the proxy on is rejected.
  if (!old.transparent && next.transparent && next.transparent->enabled) {
    return fmt::format("transparent proxy enabled for '{}'; restart required", name);
  }
  if (old.unix && !next.unix) {
    return fmt::format("unix socket removed for '{}'; restart required", name);
  }
  if (old.unix && next.unix && !same_path(old.unix->path, next.unix->path)) {
    return fmt::format("unix socket path changed for '{}': '{}' -> '{}'; restart required", name,
                       old.unix->path, next.unix->path);
  }
  if (!old.unix && next.unix) {
    return fmt::format("unix socket added for '{}'; restart required", name);
  }
  // No reason: the listener can stay running under the new configuration.
  return std::nullopt;
}

// A reload never rebinds or restarts a listener, so a changed password, TLS
// file, protocol list or connection limit would otherwise stay unnoticed
// until a restart. Each such listener gets a WARN; the texts are returned.
std::vector<std::string> warn_listener_settings_kept(
    const std::vector<config::ListenerConfig>& current,
    const std::vector<config::ListenerConfig>& next) {
  std::vector<std::string> warnings;
  // Listeners are paired by position; after classify_listeners has passed, both lists have the
  // same length.
  const std::size_t n = std::min(current.size(), next.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Renamed pairs are skipped, since classify_listeners already rejects them, as are identical
    // ones.
    if (current[i].name != next[i].name || current[i] == next[i]) continue;
    warnings.push_back(
        fmt::format("listener '{}' settings changed; the running listener keeps its "
                    "previous settings until the service is restarted",
                    next[i].name));
    base::warn(kSupervisorTarget, warnings.back(), {{"listener", next[i].name}});
  }
  return warnings;
}

// A failed reload is counted both as a reload and as a failure.
void count_failure(const RuntimeState& state) {
  state.metrics->increment(metrics::Family::ReloadTotal);
  state.metrics->increment(metrics::Family::ReloadFailuresTotal);
}

// changes is the counter of source replacements, used to notice that the path was swapped during a
// load.
struct ReloadSource {
  std::filesystem::path path;
  std::uint64_t changes = 0;
};

// Path and counter are copied together under the lock so they always describe the same source.
ReloadSource reload_source(RuntimeState& state) {
  std::lock_guard lock(state.reload_mutex);
  return ReloadSource{state.reload_source, state.reload_source_changes};
}

}  // namespace

// A count change is reported before any per-listener difference; otherwise the first differing
// pair by position decides.
std::optional<std::string> classify_listeners(const std::vector<config::ListenerConfig>& current,
                                              const std::vector<config::ListenerConfig>& next) {
  if (current.size() != next.size()) {
    return fmt::format("listener count changed ({} -> {}); restart required", current.size(),
                       next.size());
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (auto reason = classify_pair(current[i], next[i])) return reason;
  }
  return std::nullopt;
}

std::expected<InstalledGeneration, SnapshotError> install_runtime_config(
    RuntimeState& state, const config::RuntimeConfig& config) {
  const SnapshotPtr previous = state.current_snapshot();
  // The new snapshot is compiled against the one in force; on failure nothing is stored or counted
  // here.
  auto next = compile_runtime_snapshot(config, previous.get());
  if (!next) return std::unexpected(std::move(next.error()));
  const SnapshotPtr snapshot = std::move(*next);
  // Computed before the store, so the old listeners are still the previous snapshot's.
  std::vector<std::string> warnings =
      warn_listener_settings_kept(previous->listeners, snapshot->listeners);
  // The snapshot is published first, then the router and metrics follow; the reload counter rises
  // only on success here.
  state.snapshot.store(snapshot);
  state.routing->swap_arc(snapshot->router);
  state.metrics->set_config_generation(snapshot->generation);
  state.metrics->increment(metrics::Family::ReloadTotal);
  return InstalledGeneration{snapshot->generation, snapshot->upstreams.size(), std::move(warnings)};
}

HealthSlot::HealthSlot() = default;
HealthSlot::~HealthSlot() = default;

void restart_health_probes(HealthSlot& health, const RuntimeState& state,
                           const base::Executor& executor, const base::CancellationToken& token) {
  // The slot's mutex keeps two restarts from running managers side by side.
  std::lock_guard lock(health.mu);
  if (health.manager) health.manager->stop_all();
  const auto snapshot = state.current_snapshot();
  std::vector<routing::UpstreamPtr> upstreams;
  upstreams.reserve(snapshot->upstreams.size());
  for (const auto& [id, runtime] : snapshot->upstreams) upstreams.push_back(runtime);
  // With no upstreams no manager is kept, so the old, stopped one is dropped rather than left in
  // the slot.
  if (upstreams.empty()) {
    health.manager.reset();
    return;
  }
  auto manager = std::make_unique<routing::HealthManager>(executor, token);
  manager->start_probes(upstreams);
  health.manager = std::move(manager);
}

// The loop repeats only when the reload source was replaced during the load; each other outcome
// ends the task after one install or one logged failure.
base::Task<void> reload_config_file(std::shared_ptr<RuntimeState> state,
                                    std::shared_ptr<HealthSlot> health, base::Executor executor,
                                    base::CancellationToken health_token) {
  auto source = reload_source(*state);
  base::info(kSupervisorTarget,
             fmt::format("reload signal received, reloading config from {}", source.path.string()));
  std::optional<InstalledGeneration> installed;
  while (!installed) {
    auto load = [path = source.path] { return config::load_and_compile(path); };
    std::optional<std::expected<config::RuntimeConfig, config::ConfigError>> loaded;
    std::string panic;
    try {
      // Loading blocks on file I/O, so it runs off the executor; an exception from it is kept as
      // the panic text.
      loaded.emplace(co_await base::spawn_blocking(std::move(load)));
    } catch (const std::exception& e) {
      panic = e.what();
    }

    // The lock spans the listener check and the installation, so a reload
    // from text in between can neither give two snapshots one generation nor
    // pair a router with another configuration's snapshot.
    std::lock_guard lock(state->reload_mutex);
    // Whatever the load gave, a replaced source is read anew: the reload
    // from text that replaced it may have removed the old file meanwhile.
    if (state->reload_source_changes != source.changes) {
      // The counter mismatch means another reload installed a new source; the stale result is
      // discarded and the new path loaded on the next pass.
      source = ReloadSource{state->reload_source, state->reload_source_changes};
      base::debug(kSupervisorTarget, fmt::format("reload source replaced meanwhile; reading {}",
                                                 source.path.string()));
      continue;
    }
    // No value means the load threw; the panic text says why.
    if (!loaded) {
      count_failure(*state);
      base::error(kSupervisorTarget, fmt::format("reload task panicked: {}", panic));
      co_return;
    }
    if (!*loaded) {
      count_failure(*state);
      base::error(kSupervisorTarget,
                  fmt::format("reload failed (config load): {}", loaded->error().to_string()));
      co_return;
    }
    const auto current = state->current_snapshot();
    // The check uses the snapshot in force under the lock, not the one read when the signal
    // arrived.
    if (auto reason = classify_listeners(current->listeners, (*loaded)->listeners)) {
      base::error(kSupervisorTarget, fmt::format("reload rejected: {}", *reason));
      count_failure(*state);
      co_return;
    }
    auto result = install_runtime_config(*state, **loaded);
    if (!result) {
      count_failure(*state);
      base::error(kSupervisorTarget,
                  fmt::format("reload failed (snapshot build): {}", result.error().to_string()));
      co_return;
    }
    installed = *result;
    // Probes are restarted only after a successful install and while the reload lock is still
    // held, so they see the snapshot just stored.
    restart_health_probes(*health, *state, executor, health_token);
  }
  // Reached only after an install, since every failure path returns inside the loop.
  base::info(kSupervisorTarget, "config reloaded successfully",
             {{"generation", installed->generation}, {"upstreams", installed->upstreams}});
}

}  // namespace wayvane::runtime
