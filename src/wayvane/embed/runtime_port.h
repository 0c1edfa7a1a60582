// What the embedding layer needs from the service runtime: a supervisor that
// has been started (configuration loaded, state built, nothing running yet)
// and the state it shares with every holder. The start and handle logic work
// only through these two interfaces; runtime_launcher.cpp adapts the
// runtime's ServiceSupervisor and RuntimeState to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wayvane/config/address.h"
#include "wayvane/config/compile.h"

namespace wayvane::embed {

// One compiled listener of the current snapshot, as the status shows it.
struct SnapshotListener {
  std::string name;
  std::string bind;                             // as configured
  std::vector<std::string> protocols;           // protocol names, configuration order
  bool udp_enabled = false;                     // compiled UDP settings present and enabled
  std::optional<std::string> unix_socket_path;  // a Unix-socket listener's path
};

// The parts of the current snapshot the handle reads; copied out whole, so a
// reload that swaps the snapshot meanwhile never tears it.
struct SnapshotInfo {
  std::uint64_t generation = 0;
  std::vector<SnapshotListener> listeners;  // configuration order
  std::size_t upstream_count = 0;
};

// The addresses the main task recorded after binding.
struct RecordedAddresses {
  // One entry per compiled listener at its index; may be shorter (not bound
  // yet) or hold empty entries (not recorded).
  std::vector<std::optional<config::SocketAddress>> listeners;
  std::optional<config::SocketAddress> admin;
};

struct ReloadOutcome {
  std::uint64_t generation = 0;
  std::size_t upstream_count = 0;
  // Changes that apply only after a restart (a running listener keeps its
  // settings), one sentence each; empty when none.
  std::vector<std::string> warnings;
  friend bool operator==(const ReloadOutcome&, const ReloadOutcome&) = default;
};

// The shared state of one service. Lives as long as its last holder and
// keeps answering after the service has stopped. Every member may be called
// from any thread; none calls back into the embedding layer.
class ServiceState {
 public:
  virtual ~ServiceState() = default;

  // The ready flag: set when start-up completed, cleared first in a stop.
  virtual bool ready() const = 0;
  // The sockets the listeners bound are closed (the stop got past them, or
  // the run ended). A state that cannot tell answers false: its run's end
  // tells then.
  virtual bool listeners_closed() const { return false; }
  // A lock-free load of the current snapshot, copied out.
  virtual SnapshotInfo current_snapshot() const = 0;
  // listener_addrs then admin_addr, locked in that order, copied out.
  virtual RecordedAddresses recorded_addresses() const = 0;
  virtual std::uint64_t active_connections() const = 0;
  // The live association value of the service's UDP counters.
  virtual std::uint64_t udp_associations_active() const = 0;
  virtual std::chrono::steady_clock::time_point started_at() const = 0;
  // The metrics registry's text rendering.
  virtual std::string metrics_text() const = 0;

  // Why this build would refuse to start `config` (a feature it does not
  // have yet), if it would; a reload refuses the same configurations.
  virtual std::optional<std::string> refusal(const config::RuntimeConfig& config) const = 0;

  // The service-wide reload lock. Every path that replaces the snapshot
  // (this layer's reload and the runtime's SIGHUP reload) holds it from
  // reading the previous snapshot until the new one and its router are
  // installed, so generations never repeat and router and snapshot always
  // come from the same configuration.
  virtual std::mutex& reload_mutex() = 0;
  // With reload_mutex() held by the caller: the file that a SIGHUP reloads
  // from now on (raw bytes). Until it is called, the file the supervisor
  // was started from.
  virtual void set_reload_source(const std::string& path) = 0;
  // With reload_mutex() held by the caller: compiles the next snapshot with
  // the current one as previous, stores it, swaps the routing service's
  // router, sets the configuration-generation gauge and counts one reload.
  // On failure nothing changed; the error is the snapshot compiler's text.
  virtual std::expected<ReloadOutcome, std::string> install(config::RuntimeConfig config) = 0;
};

// A supervisor after a successful start, before its run.
class StartedSupervisor {
 public:
  virtual ~StartedSupervisor() = default;

  virtual std::shared_ptr<ServiceState> state() const = 0;
  // A function that asks the service to stop (cancels a clone of its
  // shutdown token). Callable from any thread, any number of times, before,
  // during and after run().
  virtual std::function<void()> shutdown_trigger() const = 0;
  // Runs the service until it stops. Blocks the calling thread. On failure
  // the runtime error's display text.
  virtual std::expected<void, std::string> run() = 0;
};

// Starts a supervisor from a configuration file path (raw bytes). On failure
// the runtime error's display text ("configuration error: {}", "listener
// bind error on {}: {}", ...). Blocking; binds nothing, starts no thread.
using SupervisorLauncher =
    std::function<std::expected<std::unique_ptr<StartedSupervisor>, std::string>(
        const std::string& config_path)>;

// The launcher over the service runtime (runtime_launcher.cpp).
SupervisorLauncher runtime_supervisor_launcher();

}  // namespace wayvane::embed
