/*
 * Builds what the admin server reports about the running service, then binds and starts that
 * server. `RuntimeAdminListenerInfos::snapshot` reads the current configuration snapshot and the
 * bound listener addresses on every call. `admin_state` ties the admin view to the live shared
 * runtime state. `start_admin_endpoint` binds, records the bound address, and spawns `admin_task`
 * on the tracker. A bind failure is returned to the caller, while a later server failure is only
 * logged.
 */
#include "wayvane/runtime/admin_endpoint.h"

#include <fmt/format.h>

#include "wayvane/admin/server.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/platform.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::runtime {

namespace {

// Passed to `check_linux_netfilter_proc` to judge whether transparent listeners can read original
// destinations.
constexpr std::string_view kNetfilterNames = "/proc/net/ip_tables_names";

admin::ListenerInfo listener_info(const config::ListenerConfig& listener,
                                  const std::optional<boost::asio::ip::tcp::endpoint>& bound) {
  admin::ListenerInfo info;
  info.name = listener.name;
  info.bind = listener.bind;
  // Without a bound address, `local_addr` stays unset.
  if (bound) info.local_addr = endpoint_text(*bound);
  for (const auto protocol : listener.protocols) {
    info.protocols.emplace_back(core::to_string(protocol));
  }
  // UDP counts as enabled only when the section is present and switched on.
  info.udp_enabled = listener.udp && listener.udp->enabled;
  // From the configuration alone: a transparent listener that fell back to
  // plain TCP is still shown as transparent.
  if (listener.transparent && listener.transparent->enabled) {
    info.mode = "transparent";
    // The capability is checked live on each snapshot, not stored, so it follows changes on the
    // host.
    info.capability_status = std::string(status_text(check_linux_netfilter_proc(kNetfilterNames)));
    info.original_dst_support =
        check_linux_netfilter_proc(kNetfilterNames) == CapabilityStatus::Available;
  } else if (listener.unix) {
    info.mode = "unix";
  } else {
    info.mode = "standard";
  }
  // This is set apart from the mode, so a listener that enables both transparent and unix is shown
  // as transparent but still carries its socket path.
  if (listener.unix) {
    info.unix_socket_path = listener.unix->path;
    info.unix_socket_unlink_existing = listener.unix->unlink_existing;
  }
  return info;
}

base::Task<void> admin_task(admin::AdminServer server, admin::AdminState state) {
  // `run` takes the server by value. When it fails, the error is logged and the task simply ends.
  auto outcome = co_await admin::AdminServer::run(std::move(server), std::move(state));
  if (!outcome) {
    base::error(kSupervisorTarget,
                fmt::format("admin server error: {}", outcome.error().to_string()));
  }
}

}  // namespace

admin::AdminSnapshot RuntimeAdminListenerInfos::snapshot() const {
  const auto current = state_->current_snapshot();
  const auto addrs = state_->listener_addrs();
  admin::AdminSnapshot out;
  out.listeners.reserve(current->listeners.size());
  // Listeners and addresses are paired by index. With 3 listeners and 2 addresses, the third
  // listener gets `nullopt` and is shown without a local address.
  for (std::size_t i = 0; i < current->listeners.size(); ++i) {
    out.listeners.push_back(
        listener_info(current->listeners[i], i < addrs.size() ? addrs[i] : std::nullopt));
  }
  out.router = current->router;
  out.generation = current->generation;
  // PAC and static routes are filled in only when the snapshot has an admin section; otherwise
  // they keep their defaults.
  if (current->admin) {
    out.pac = current->admin->pac;
    out.static_routes = current->admin->static_routes;
  }
  return out;
}

admin::AdminState admin_state(const std::shared_ptr<RuntimeState>& state,
                              std::shared_ptr<const admin::AdminSnapshotProvider> provider,
                              bool metrics_enabled) {
  admin::AdminState out;
  out.started_at = state->started_at;
  out.metrics = state->metrics;
  // Aliases into the shared state: they keep it alive.
  out.ready = std::shared_ptr<const std::atomic<bool>>(state, &state->ready);
  out.active_connections =
      std::shared_ptr<const std::atomic<std::uint64_t>>(state, &state->active_connections);
  out.provider = std::move(provider);
  out.reverse = state->reverse_registry;
  out.udp_associations = state->udp_associations;
  out.metrics_enabled = metrics_enabled;
  return out;
}

std::expected<void, RuntimeError> start_admin_endpoint(const base::Executor& ex,
                                                       const std::shared_ptr<RuntimeState>& state,
                                                       const config::AdminConfig& config,
                                                       base::CancellationToken token,
                                                       const base::TaskTracker& tasks) {
  // The token is handed to the server; cancelling it ends the admin server.
  auto server = admin::AdminServer::bind(ex, config.bind, std::move(token));
  if (!server) {
    // The cause carries the admin error's own text ("bind error: ..."),
    // whatever made the bind fail.
    return std::unexpected(RuntimeError::admin_bind(
        config.bind,
        base::IoError::with_kind(base::IoError::Kind::AddrInUse, server.error().to_string())));
  }
  // A failed query leaves the address unset; nothing else depends on it.
  if (auto local = server->local_addr()) state->set_admin_addr(*local);
  // The provider holds `state`, so each request sees whichever snapshot is current at that moment.
  auto provider = std::make_shared<RuntimeAdminListenerInfos>(state);
  // On a strand: the accept loop's cancellation is decided on its executor.
  tasks.spawn(
      base::serial_executor(ex),
      admin_task(std::move(*server), admin_state(state, std::move(provider), config.metrics)));
  // Success means the server is bound and its task spawned; errors after this point reach only the
  // log.
  return {};
}

}  // namespace wayvane::runtime
