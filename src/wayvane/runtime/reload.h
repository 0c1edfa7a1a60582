// Replacing a running service's configuration: the listener rule that decides
// whether a new configuration may replace the running one without a restart,
// the installation every reload shares (SIGHUP and the embedding layer's
// reload from text), and the SIGHUP reload of the configuration file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/runtime/snapshot.h"

namespace wayvane::routing {
class HealthManager;
}

namespace wayvane::runtime {

struct RuntimeState;

// Nothing when `next` may replace `current` (the running snapshot's
// listeners) without a restart; else why not, ending in "; restart
// required". Position by position: count, name, bind text, UDP bind, the
// transparent flag and the Unix socket path (compared component by
// component). Anything else may change.
std::optional<std::string> classify_listeners(const std::vector<config::ListenerConfig>& current,
                                              const std::vector<config::ListenerConfig>& next);

struct InstalledGeneration {
  std::uint64_t generation = 0;
  std::size_t upstreams = 0;
  // What the reload changed that applies only after a restart, one text
  // each (the texts of the WARN events).
  std::vector<std::string> warnings;
};

// With `state.reload_mutex` held by the caller: compiles the next snapshot
// with the current one as previous (generation + 1, unchanged upstreams keep
// their runtimes), stores it, hands its router to the routing service, sets
// the generation gauge and counts one reload. Running listeners keep the
// settings they started with, so a listener whose settings changed gets a
// WARN saying they apply after a restart, also listed in the result. On
// failure nothing changed.
std::expected<InstalledGeneration, SnapshotError> install_runtime_config(
    RuntimeState& state, const config::RuntimeConfig& config);

// The health probes of the service: the slot is empty when none run.
struct HealthSlot {
  std::mutex mu;
  std::unique_ptr<routing::HealthManager> manager;
  HealthSlot();
  ~HealthSlot();
};

// Stops the slot's probes and starts a new manager on the current
// snapshot's upstreams (none: the slot is left empty).
void restart_health_probes(HealthSlot& health, const RuntimeState& state,
                           const base::Executor& executor, const base::CancellationToken& token);

// The reload on SIGHUP: loads the state's `reload_source` on the blocking
// pool, then, under the service's reload lock, applies the listener rule,
// installs the new snapshot and restarts the health probes. When the source
// was replaced while it was read (a reload from text in between), the new
// source is read instead, so a SIGHUP never brings back a configuration
// that a later reload replaced. Every attempt counts once in
// wayvane_reload_total, every failed one also in
// wayvane_reload_failures_total; a failure changes nothing else. Never fails.
base::Task<void> reload_config_file(std::shared_ptr<RuntimeState> state,
                                    std::shared_ptr<HealthSlot> health, base::Executor executor,
                                    base::CancellationToken health_token);

}  // namespace wayvane::runtime
