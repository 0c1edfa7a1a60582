// One proxy service from a configuration file: `ServiceSupervisor::start`
// loads and compiles the configuration and builds the state that lives as
// long as the service; `run` binds the listeners, serves until a stop request
// (the shutdown token, SIGTERM or Ctrl-C) and drains. `RuntimeState` is what
// the rest of the process reads of a running service.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wayvane/admin/reverse.h"
#include "wayvane/admin/state.h"
#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/metrics/registry.h"
#include "wayvane/protocol/reverse/types.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"
#include "wayvane/routing/service.h"
#include "wayvane/runtime/error.h"
#include "wayvane/runtime/snapshot.h"
#include "wayvane/udp/registry.h"

namespace wayvane::transport::tls {
class ClientConfig;
}

namespace wayvane::runtime {

// One started reverse-tunnel server: its id, its control bind address as
// text and its live counters.
// The shared state of one service. Plain shared data only: no socket, timer
// or executor (`restart_probes` reaches one only while the service runs), so
// it may outlive the service's runtime (the embedding layer keeps answering
// status and metrics from it after a stop).
struct RuntimeState {
  // The current generation; readers load it without a lock and keep what
  // they loaded alive for as long as they use it.
  std::atomic<SnapshotPtr> snapshot;
  std::shared_ptr<routing::SharedRoutingService> routing;
  std::shared_ptr<metrics::MetricsRegistry> metrics;
  // Set once start-up is complete, cleared first thing in a stop.
  std::atomic<bool> ready{false};
  // Set once the sockets the listeners bound (TCP, transparent and Unix
  // listeners, standalone UDP relays, reverse-tunnel servers) are closed: in
  // a stop after their tasks have ended, and when a run ends however it
  // ends. The admin endpoint closes later, with the end of the drain.
  std::atomic<bool> listeners_closed{false};
  // Raised by an accept loop before it spawns a connection task, lowered by
  // that task when it ends (also when it is cancelled or never ran).
  std::atomic<std::uint64_t> active_connections{0};
  // The next connection id; the first connection of a service is 1.
  std::atomic<std::uint64_t> next_connection_id{1};

  // The live UDP associations of every listener.
  std::shared_ptr<udp::UdpAssociationRegistry> udp_registry;
  std::shared_ptr<udp::UdpMetrics> udp_metrics;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
  // The Shadowsocks salt filters, one per method and password: shared by the
  // listeners and standalone relays of this service that use that key (and
  // by no other service), so a recording is refused at all of them. The
  // listeners' settings hold them, so they outlive every reload.
  std::shared_ptr<protocol::shadowsocks::SaltFilters> salt_filters =
      std::make_shared<protocol::shadowsocks::SaltFilters>();
  // The UDP association relay tasks.
  base::TaskTracker udp_tasks;
  // wayvane_transparent_connections_accepted_total and
  // wayvane_transparent_original_dst_failed_total.
  std::shared_ptr<std::atomic<std::uint64_t>> transparent_accepted;
  std::shared_ptr<std::atomic<std::uint64_t>> transparent_original_dst_failed;
  std::chrono::steady_clock::time_point started_at;
  // Shared by every reverse-tunnel server and client of the service.
  std::shared_ptr<protocol::reverse::ReverseMetrics> reverse_metrics;
  // Every reverse-tunnel server the main task started, for "/-/reverse".
  std::shared_ptr<admin::ReverseRegistry> reverse_registry;
  // The live UDP associations per listener, for "/-/udp": a view of
  // `udp_registry`.
  std::shared_ptr<const admin::UdpAssociationCounter> udp_associations;
  // Held by every reload (SIGHUP and the embedding layer's reload from text)
  // from reading the previous snapshot until the next snapshot and its
  // router are installed, so generations never repeat and the router always
  // belongs to the current snapshot. Never held across a co_await.
  std::mutex reload_mutex;
  // The file a SIGHUP reloads, guarded by `reload_mutex`: the start-up file
  // until the embedding layer names another (the user's own file for a
  // service made from one; the text of the last reload from text). Every
  // change raises `reload_source_changes`, so a SIGHUP reload whose file
  // was replaced while it read it reads the new one instead.
  std::filesystem::path reload_source;
  std::uint64_t reload_source_changes = 0;
  // Restarts the health probes over the current snapshot, as a SIGHUP reload
  // does, for a reload from text. Set by the main task once the probes have
  // started and cleared when the stop begins (it reaches the service's
  // executor, the one thing here that must not outlive the service); read
  // and changed only with `reload_mutex` held.
  std::function<void()> restart_probes;

  SnapshotPtr current_snapshot() const { return snapshot.load(); }

  // One entry per configured listener in configuration order: the bound
  // address, or none (Unix listeners, skipped listeners, before binding).
  std::vector<std::optional<boost::asio::ip::tcp::endpoint>> listener_addrs() const;
  void set_listener_addrs(std::vector<std::optional<boost::asio::ip::tcp::endpoint>> addrs);
  std::optional<boost::asio::ip::tcp::endpoint> admin_addr() const;
  void set_admin_addr(std::optional<boost::asio::ip::tcp::endpoint> addr);

 private:
  mutable std::mutex addrs_mu_;
  std::vector<std::optional<boost::asio::ip::tcp::endpoint>> listener_addrs_;
  mutable std::mutex admin_mu_;
  std::optional<boost::asio::ip::tcp::endpoint> admin_addr_;
};

class ServiceSupervisor {
 public:
  // Reads (at most 1 MiB), validates, reviews and compiles the configuration
  // at `path`, logs the review's warnings, checks every non-Unix listener's
  // bind text, refuses features this build does not have, and builds the
  // generation-0 snapshot and the service state. Binds nothing and starts no
  // thread; blocking (file reads).
  static std::expected<ServiceSupervisor, RuntimeError> start(const std::filesystem::path& path);

  ServiceSupervisor(ServiceSupervisor&&) noexcept;
  ServiceSupervisor& operator=(ServiceSupervisor&&) noexcept;
  ~ServiceSupervisor();

  // Cancelling it, from any thread and at any time (also before `run`),
  // stops the service.
  base::CancellationToken shutdown_token() const;
  std::shared_ptr<RuntimeState> state() const;
  const std::filesystem::path& config_path() const;

  // Runs the service on a multi-threaded runtime of its own and blocks until
  // it has stopped (or failed to start). Called from a thread that runs an
  // Asio context, the service runs on a new thread "wayvane-supervisor" and
  // the caller waits for it. Logs "wayvane stopped" or "wayvane stopped with
  // error". A supervisor runs once; a second call fails.
  std::expected<void, RuntimeError> run();

  // For measurements only: with `false`, connections run without a session
  // metrics sink, so a benchmark can show what recording costs. Call before
  // `run`.
  void set_session_recording(bool enabled);

  struct Fields;

 private:
  explicit ServiceSupervisor(std::unique_ptr<Fields> fields);
  std::unique_ptr<Fields> fields_;
};

// The features a configuration may ask for that this build cannot serve yet,
// as the text of the start error, or nothing when it asks for none of them.
std::optional<std::string> unavailable_feature(const config::RuntimeConfig& config);

}  // namespace wayvane::runtime
