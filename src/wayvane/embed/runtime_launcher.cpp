// The embedding layer's view of the service runtime: ServiceSupervisor and
// its RuntimeState behind the two interfaces of runtime_port.h.
#include <utility>

#include "wayvane/core/types.h"
#include "wayvane/embed/runtime_port.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/metrics/registry.h"
#include "wayvane/runtime/reload.h"
#include "wayvane/runtime/snapshot.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::embed {

namespace {

std::optional<config::SocketAddress> to_socket_address(
    const std::optional<boost::asio::ip::tcp::endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return config::SocketAddress{endpoint->address(), endpoint->port()};
}

// Answers every ServiceState query from the runtime's shared RuntimeState. It holds its own
// reference to that state, so the answers keep coming after the supervisor is gone.
class RuntimeServiceState final : public ServiceState {
 public:
  explicit RuntimeServiceState(std::shared_ptr<runtime::RuntimeState> state)
      : state_(std::move(state)) {}

  bool ready() const override { return state_->ready.load(); }
  bool listeners_closed() const override { return state_->listeners_closed.load(); }

  // The snapshot pointer is loaded once, so generation, upstream count and listeners all come from
  // one snapshot even if a reload swaps it during the copy.
  SnapshotInfo current_snapshot() const override {
    const runtime::SnapshotPtr snapshot = state_->current_snapshot();
    SnapshotInfo info;
    info.generation = snapshot->generation;
    info.upstream_count = snapshot->upstreams.size();
    info.listeners.reserve(snapshot->listeners.size());
    for (const config::ListenerConfig& listener : snapshot->listeners) {
      SnapshotListener view;
      view.name = listener.name;
      view.bind = listener.bind;
      for (const core::ProtocolId protocol : listener.protocols) {
        view.protocols.emplace_back(core::to_string(protocol));
      }
      // False both when the listener has no compiled UDP settings and when they are present but
      // disabled.
      view.udp_enabled = listener.udp && listener.udp->enabled;
      if (listener.unix) view.unix_socket_path = listener.unix->path;
      info.listeners.push_back(std::move(view));
    }
    return info;
  }

  RecordedAddresses recorded_addresses() const override {
    RecordedAddresses recorded;
    // An endpoint that was not recorded becomes an empty entry rather than being skipped, so each
    // entry stays at its listener's index.
    for (const auto& endpoint : state_->listener_addrs()) {
      recorded.listeners.push_back(to_socket_address(endpoint));
    }
    recorded.admin = to_socket_address(state_->admin_addr());
    return recorded;
  }

  std::uint64_t active_connections() const override { return state_->active_connections.load(); }

  std::uint64_t udp_associations_active() const override {
    // A service without UDP counters reports 0 associations.
    return state_->udp_metrics ? state_->udp_metrics->associations_active.load() : 0;
  }

  std::chrono::steady_clock::time_point started_at() const override { return state_->started_at; }

  std::string metrics_text() const override { return state_->metrics->render_prometheus(); }

  std::optional<std::string> refusal(const config::RuntimeConfig& config) const override {
    return runtime::unavailable_feature(config);
  }

  // The runtime's own lock, so a SIGHUP reload and a reload from text
  // exclude each other.
  std::mutex& reload_mutex() override { return state_->reload_mutex; }

  // The caller already holds reload_mutex(), so the path and its change count are updated
  // together, with no reload in between.
  void set_reload_source(const std::string& path) override {
    state_->reload_source = path;
    ++state_->reload_source_changes;
  }

  // The installation the SIGHUP reload uses too.
  std::expected<ReloadOutcome, std::string> install(config::RuntimeConfig config) override {
    // On failure the error text is returned before anything else happens. Probes are restarted
    // only after a successful install, and only when the runtime provided a restart callback.
    auto installed = runtime::install_runtime_config(*state_, config);
    if (!installed) return std::unexpected(installed.error().to_string());
    if (state_->restart_probes) state_->restart_probes();
    return ReloadOutcome{installed->generation, installed->upstreams,
                         std::move(installed->warnings)};
  }

 private:
  std::shared_ptr<runtime::RuntimeState> state_;
};

class RuntimeSupervisor final : public StartedSupervisor {
 public:
  // supervisor_ is declared before state_, so it is already moved in when state_'s initializer
  // calls supervisor_.state(). Reversing the two declarations would make that call on a supervisor
  // that has not been constructed yet.
  explicit RuntimeSupervisor(runtime::ServiceSupervisor supervisor)
      : supervisor_(std::move(supervisor)),
        state_(std::make_shared<RuntimeServiceState>(supervisor_.state())) {}

  std::shared_ptr<ServiceState> state() const override { return state_; }

  std::function<void()> shutdown_trigger() const override {
    // The lambda captures the token by value, not `this`, so the returned function can still be
    // called after this object is destroyed.
    return [token = supervisor_.shutdown_token()] { token.cancel(); };
  }

  std::expected<void, std::string> run() override {
    auto result = supervisor_.run();
    if (!result) return std::unexpected(result.error().to_string());
    return {};
  }

 private:
  runtime::ServiceSupervisor supervisor_;
  std::shared_ptr<RuntimeServiceState> state_;
};

}  // namespace

// Each call of the returned launcher starts one runtime supervisor from the given path. A start
// error is turned into its display text, and a success is wrapped in the adapter above.
SupervisorLauncher runtime_supervisor_launcher() {
  return [](const std::string& path)
             -> std::expected<std::unique_ptr<StartedSupervisor>, std::string> {
    auto supervisor = runtime::ServiceSupervisor::start(std::filesystem::path(path));
    if (!supervisor) return std::unexpected(supervisor.error().to_string());
    return std::make_unique<RuntimeSupervisor>(std::move(*supervisor));
  };
}

}  // namespace wayvane::embed
