// The grip of a program on one running service: status, bound addresses,
// metrics, reload from text, and stop. Everything read lives in the
// service's shared state, which the handle keeps alive, so a handle answers
// also after its service stopped by a signal. Dropping a handle that was not
// shut down stops the service and blocks until it has stopped.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wayvane/config/address.h"
#include "wayvane/embed/error.h"
#include "wayvane/embed/interrupt.h"
#include "wayvane/embed/runtime_port.h"

namespace wayvane::embed {

struct ListenerStatus {
  std::string name;
  std::string bind;
  // Recorded address, else the bind text read as a socket address, else
  // 0.0.0.0 port 0. Means nothing for a Unix-socket listener.
  config::SocketAddress local_addr;
  std::vector<std::string> protocols;
  bool udp_enabled = false;
  // Where a Unix-socket listener accepts instead.
  std::optional<std::string> unix_socket_path;
};

struct ServiceStatus {
  std::vector<ListenerStatus> listeners;
  std::uint64_t generation = 0;
  bool readiness = false;
  std::uint64_t active_connections = 0;
  std::uint64_t uptime_secs = 0;
  std::size_t listener_count = 0;
  std::uint64_t udp_associations_active = 0;
  std::size_t upstream_count = 0;
};

struct ListenerAddress {
  std::string name;
  config::SocketAddress addr;                   // same fallback as ListenerStatus::local_addr
  std::optional<std::string> unix_socket_path;  // as in ListenerStatus
};

struct BoundAddresses {
  std::vector<ListenerAddress> listeners;
  std::optional<config::SocketAddress> admin;
};

// The end of a service's run thread, marked by the thread as its last act:
// lets a wait for it give up midway, which a join cannot.
class RunEnd {
 public:
  void mark();
  // Waits until marked; false when `interrupt` asked to stop first.
  bool wait(const Interrupt& interrupt);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

class WayvaneHandle {
 public:
  // Built by the service start once the service is ready. `run_end` is
  // marked by `run_thread` when it is about to end.
  WayvaneHandle(std::string temp_path, std::shared_ptr<ServiceState> state,
                std::function<void()> shutdown, std::thread run_thread,
                std::shared_ptr<RunEnd> run_end);
  // The moved-from handle holds nothing and stops nothing.
  WayvaneHandle(WayvaneHandle&& other) noexcept;
  WayvaneHandle& operator=(WayvaneHandle&&) = delete;
  WayvaneHandle(const WayvaneHandle&) = delete;
  // Stops the service as shutdown_blocking does; blocks until it stopped.
  ~WayvaneHandle();

  // Never fail; any thread.
  ServiceStatus status() const;
  BoundAddresses bound_addresses() const;
  std::expected<std::string, WayvaneError> metrics_text() const;

  // Replaces the configuration from text: the checks of a new configuration
  // (as the Reload case), then the listener set must be unchanged (count,
  // then names and bind texts in order), then the text goes to a fresh
  // private temporary file ("failed to write temp config: {}" when it
  // cannot), then the next snapshot is installed. Once installed, that file
  // replaces the handle's temporary file and is what a SIGHUP reloads from
  // then on (also for a service started from a file of the user's), so a
  // SIGHUP never brings back a configuration this reload replaced. Reloads
  // of one service run one at a time.
  std::expected<ReloadOutcome, WayvaneError> reload_toml_str(std::string_view text) const;

  // Cancels the service, waits for its run thread and deletes the temporary
  // configuration file; true then. Repeated calls do nothing. In a process
  // forked from the one that started the service, the handle is only a copy:
  // it lets go of everything and leaves the service (which runs in the
  // parent) and its file alone.
  //
  // When `interrupt` asks to stop before the service has stopped, the handle
  // lets go of it and returns false: the stop that has begun goes on in the
  // background, and a thread of its own waits for the run thread and then
  // deletes the file.
  bool shutdown_blocking(const Interrupt& interrupt = {});

  // The temporary configuration file while the handle holds it: the start's
  // copy, or the file of the last reload from text.
  std::optional<std::string> temp_path() const;

 private:
  void abandon_inherited_copy();

  // Replaced by reload_toml_str under the service's reload lock.
  mutable std::optional<std::string> temp_path_;
  std::shared_ptr<ServiceState> state_;
  std::function<void()> shutdown_;
  std::thread run_thread_;
  std::shared_ptr<RunEnd> run_end_;
  pid_t owner_pid_;  // the process whose threads run the service
};

}  // namespace wayvane::embed
