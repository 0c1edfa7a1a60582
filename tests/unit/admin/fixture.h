// A service state built from configuration text without running anything:
// the runtime's snapshot provider over it and the admin state the endpoint
// would get.
#pragma once

#include <fstream>
#include <string>

#include "support/peers.h"
#include "wayvane/admin/state.h"
#include "wayvane/config/load.h"
#include "wayvane/runtime/admin_endpoint.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::testing {

// Writes the configuration text to a file, loads and validates it, compiles the runtime snapshot,
// and fills the runtime state that the admin handlers read. A configuration or compile error is
// thrown as std::runtime_error, so a bad test config fails at construction.
struct AdminFixture {
  std::shared_ptr<runtime::RuntimeState> runtime_state;
  admin::AdminState state;

  explicit AdminFixture(const std::string& toml, bool metrics_enabled = true) {
    TempDir dir("wayvane-admin");
    const auto path = dir.path("service.toml");
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // loaded.
    std::ofstream(path) << toml;
    auto config = config::load_and_validate(path);
    if (!config) throw std::runtime_error(config.error().to_string());
    auto snapshot = runtime::compile_runtime_snapshot(*config, nullptr);
    if (!snapshot) throw std::runtime_error(snapshot.error().message);
    runtime_state = std::make_shared<runtime::RuntimeState>();
    runtime_state->snapshot.store(*snapshot);
    runtime_state->metrics = metrics::MetricsRegistry::create();
    runtime_state->reverse_registry = std::make_shared<admin::ReverseRegistry>();
    // Set at construction, so uptime reads 0 in the documents tests compare exactly.
    runtime_state->started_at = std::chrono::steady_clock::now();
    // metrics_enabled is passed through here, so a test can build admin state with metrics
    // switched off.
    state = runtime::admin_state(
        runtime_state, std::make_shared<runtime::RuntimeAdminListenerInfos>(runtime_state),
        metrics_enabled);
  }
};

}  // namespace wayvane::testing
