#include "wayvane/embed/handle.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "wayvane/base/thread.h"
#include "wayvane/embed/config.h"
#include "wayvane/embed/service.h"

namespace wayvane::embed {

namespace {

config::SocketAddress unspecified_address() {
  return config::SocketAddress{core::IpAddress(boost::asio::ip::address_v4::any()), 0};
}

// The recorded address at `index`, else the bind text read as a socket
// address, else 0.0.0.0 port 0.
config::SocketAddress listener_address(const RecordedAddresses& recorded, std::size_t index,
                                       const std::string& bind) {
  if (index < recorded.listeners.size() && recorded.listeners[index]) {
    return *recorded.listeners[index];
  }
  if (auto parsed = config::parse_socket_address(bind)) return *parsed;
  return unspecified_address();
}

// What is left of a stop once the service has been told to stop.
struct PendingStop {
  std::thread run_thread;
  std::optional<std::string> temp_path;
};

// Waits for `run_thread`, then deletes the file at `temp_path`.
void finish_stop(std::thread run_thread, std::optional<std::string> temp_path) {
  if (run_thread.joinable()) run_thread.join();
  if (temp_path) remove_temp_config(*temp_path);
}

}  // namespace

void RunEnd::mark() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool RunEnd::wait(const Interrupt& interrupt) {
  std::unique_lock lock(mutex_);
  return wait_interruptibly(
      changed_, lock, [this] { return ended_; }, interrupt);
}

WayvaneHandle::WayvaneHandle(std::string temp_path, std::shared_ptr<ServiceState> state,
                             std::function<void()> shutdown, std::thread run_thread,
                             std::shared_ptr<RunEnd> run_end)
    : temp_path_(std::move(temp_path)),
      state_(std::move(state)),
      shutdown_(std::move(shutdown)),
      run_thread_(std::move(run_thread)),
      run_end_(std::move(run_end)),
      owner_pid_(::getpid()) {}

WayvaneHandle::WayvaneHandle(WayvaneHandle&& other) noexcept
    : temp_path_(std::exchange(other.temp_path_, std::nullopt)),
      state_(std::move(other.state_)),
      shutdown_(std::exchange(other.shutdown_, nullptr)),
      run_thread_(std::move(other.run_thread_)),
      run_end_(std::move(other.run_end_)),
      owner_pid_(other.owner_pid_) {}

WayvaneHandle::~WayvaneHandle() { shutdown_blocking(); }

ServiceStatus WayvaneHandle::status() const {
  const SnapshotInfo snapshot = state_->current_snapshot();
  const RecordedAddresses recorded = state_->recorded_addresses();
  ServiceStatus status;
  status.listeners.reserve(snapshot.listeners.size());
  for (std::size_t i = 0; i < snapshot.listeners.size(); ++i) {
    const SnapshotListener& listener = snapshot.listeners[i];
    status.listeners.push_back(ListenerStatus{
        .name = listener.name,
        .bind = listener.bind,
        .local_addr = listener_address(recorded, i, listener.bind),
        .protocols = listener.protocols,
        .udp_enabled = listener.udp_enabled,
        .unix_socket_path = listener.unix_socket_path,
    });
  }
  status.generation = snapshot.generation;
  status.readiness = state_->ready();
  status.active_connections = state_->active_connections();
  const auto elapsed = std::chrono::steady_clock::now() - state_->started_at();
  status.uptime_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  status.listener_count = snapshot.listeners.size();
  status.udp_associations_active = state_->udp_associations_active();
  status.upstream_count = snapshot.upstream_count;
  return status;
}

BoundAddresses WayvaneHandle::bound_addresses() const {
  const RecordedAddresses recorded = state_->recorded_addresses();
  const SnapshotInfo snapshot = state_->current_snapshot();
  BoundAddresses addresses;
  addresses.listeners.reserve(snapshot.listeners.size());
  for (std::size_t i = 0; i < snapshot.listeners.size(); ++i) {
    const SnapshotListener& listener = snapshot.listeners[i];
    addresses.listeners.push_back(ListenerAddress{
        listener.name, listener_address(recorded, i, listener.bind), listener.unix_socket_path});
  }
  addresses.admin = recorded.admin;
  return addresses;
}

std::expected<std::string, WayvaneError> WayvaneHandle::metrics_text() const {
  return state_->metrics_text();
}

std::expected<ReloadOutcome, WayvaneError> WayvaneHandle::reload_toml_str(
    std::string_view text) const {
  // Held from reading the current snapshot until the next one is installed;
  // the runtime's SIGHUP reload takes the same lock.
  std::unique_lock lock(state_->reload_mutex());
  auto compiled = compile_toml_text(text, WayvaneError::Kind::Reload);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // What a start would refuse, a reload refuses too.
  if (auto refused = state_->refusal(*compiled)) {
    return std::unexpected(WayvaneError::reload(std::move(*refused)));
  }

  const SnapshotInfo current = state_->current_snapshot();
  const auto& next = compiled->listeners;
  if (current.listeners.size() != next.size()) {
    return std::unexpected(
        WayvaneError::reload(fmt::format("listener count changed ({} -> {}); restart required",
                                         current.listeners.size(), next.size())));
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (current.listeners[i].name != next[i].name) {
      return std::unexpected(
          WayvaneError::reload(fmt::format("listener name changed ('{}' -> '{}'); restart required",
                                           current.listeners[i].name, next[i].name)));
    }
    if (current.listeners[i].bind != next[i].bind) {
      return std::unexpected(WayvaneError::reload(fmt::format(
          "listener bind changed for '{}'; restart required", current.listeners[i].name)));
    }
  }
  // Written before the installation, so that a configuration in force
  // always has its file for a later SIGHUP.
  auto written = write_temp_config(text);
  if (!written) return std::unexpected(WayvaneError::reload(written.error().message()));
  auto installed = state_->install(std::move(*compiled));
  if (!installed) {
    remove_temp_config(*written);
    return std::unexpected(
        WayvaneError::reload(fmt::format("snapshot build: {}", installed.error())));
  }
  state_->set_reload_source(*written);
  if (temp_path_) remove_temp_config(*temp_path_);
  temp_path_ = std::move(*written);
  return *installed;
}

std::optional<std::string> WayvaneHandle::temp_path() const {
  if (!state_) return temp_path_;
  std::lock_guard lock(state_->reload_mutex());
  return temp_path_;
}

void WayvaneHandle::abandon_inherited_copy() {
  // The run thread does not exist here, and the state describes the
  // parent's service (its locks may have been held by threads that did not
  // come along): nothing of it is touched or destroyed, only forgotten.
  struct Abandoned {
    std::shared_ptr<ServiceState> state;
    std::function<void()> shutdown;
    std::thread run_thread;
  };
  new Abandoned{std::move(state_), std::move(shutdown_), std::move(run_thread_)};
  shutdown_ = nullptr;
  temp_path_.reset();
}

bool WayvaneHandle::shutdown_blocking(const Interrupt& interrupt) {
  if (::getpid() != owner_pid_) {
    abandon_inherited_copy();
    return true;
  }
  if (shutdown_) {
    auto shutdown = std::move(shutdown_);
    shutdown_ = nullptr;
    shutdown();
  }
  if (run_thread_.joinable() && run_end_ && !run_end_->wait(interrupt)) {
    // The rest of the stop is left to a thread of its own; when none can be
    // made, it is waited for here after all.
    auto rest = std::make_shared<PendingStop>(
        PendingStop{std::move(run_thread_), std::exchange(temp_path_, std::nullopt)});
    try {
      std::thread([rest] {
        base::set_current_thread_name("wayvane-embed-end");
        finish_stop(std::move(rest->run_thread), std::move(rest->temp_path));
      }).detach();
      return false;
    } catch (const std::system_error&) {
      finish_stop(std::move(rest->run_thread), std::move(rest->temp_path));
      return true;
    }
  }
  finish_stop(std::move(run_thread_), std::exchange(temp_path_, std::nullopt));
  return true;
}

}  // namespace wayvane::embed
