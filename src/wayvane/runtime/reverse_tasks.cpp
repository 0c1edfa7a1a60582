/*
 * Turns compiled reverse-tunnel entries into running protocol servers and clients. Each entry is
 * converted to the protocol's config, with the shared handshake timeout in whole milliseconds. It
 * gets the state's reverse metrics and is spawned as one task on its own strand, tracked by the
 * context's background tasks. Each client gets a RouteEngineTargetResolver that asks the state's
 * routing service about its default target. Server tasks end on the servers' token; client tasks
 * end on the shutdown token or their stop token.
 */
#include "wayvane/runtime/reverse_tasks.h"

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <limits>

#include "wayvane/admin/reverse.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/reverse/client.h"
#include "wayvane/protocol/reverse/server.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/supervisor.h"

namespace wayvane::runtime {

namespace reverse = protocol::reverse;
using base::Task;

namespace {

// Log target of the resolver's rejection warnings only; server errors go to the supervisor's
// target.
constexpr std::string_view kReverseTarget = "wayvane_runtime::reverse";

reverse::Endpoint to_endpoint(const config::SocketAddress& address) {
  return reverse::Endpoint(address.ip, address.port);
}

// Truncates toward zero, and zero or negative durations give 0: 1,999,999 ns gives 1, and -5 ms
// gives 0.
std::uint64_t whole_ms_saturating(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

reverse::ReverseServerConfig server_config(const config::CompiledReverseServerConfig& compiled,
                                           std::uint64_t handshake_ms) {
  reverse::ReverseServerConfig config;
  config.auth_username = compiled.auth_username;
  config.auth_password = compiled.auth_password;
  // An absent list stays absent, while a present but empty one becomes an empty list, so the
  // difference survives the conversion.
  if (compiled.allow_bind) {
    config.allow_bind.emplace();
    for (const auto& address : *compiled.allow_bind) {
      config.allow_bind->push_back(to_endpoint(address));
    }
  }
  config.control_bind = to_endpoint(compiled.control_bind);
  config.external_bind = to_endpoint(compiled.external_bind);
  config.heartbeat_interval_ms = compiled.heartbeat_interval_ms;
  config.max_control_connections = compiled.max_control_connections;
  config.max_streams_per_listener = compiled.max_streams;
  config.max_pending_external = compiled.max_pending_external;
  config.handshake_timeout_ms = handshake_ms;
  return config;
}

// Every setting of the entry but the target connect timeout, which stays
// at the protocol's default.
reverse::ReverseClientConfig client_config(const config::CompiledReverseClientConfig& compiled,
                                           std::uint64_t handshake_ms) {
  auto config = reverse::ReverseClientConfig::default_config();
  config.auth_username = compiled.auth_username;
  config.auth_password = compiled.auth_password;
  config.default_target_host = compiled.default_target_host;
  config.server_addr = to_endpoint(compiled.server_addr);
  config.reconnect_initial_ms = compiled.reconnect_initial_ms;
  config.reconnect_max_ms = compiled.reconnect_max_ms;
  config.heartbeat_interval_ms = compiled.heartbeat_interval_ms;
  config.default_target_port = compiled.default_target_port;
  config.handshake_timeout_ms = handshake_ms;
  return config;
}

// Ends on the stop token (then the server's own token is cancelled,
// which ends its accept loops, without the drain) or when `run` returns.
Task<void> reverse_server_task(reverse::ReverseServer server, base::Executor executor,
                               base::CancellationToken shutdown) {
  // Taken before run starts, so the server can still be told to stop once until_cancelled has
  // abandoned the run branch.
  const auto token = server.cancel_token();
  auto outcome = co_await base::until_cancelled(shutdown, server.run(executor));
  // An empty outcome means the shutdown token fired first; otherwise it holds run's own result.
  if (!outcome) {
    token.cancel();
    co_return;
  }
  if (!*outcome) {
    base::error(kSupervisorTarget, "reverse server error",
                {{"error", outcome->error().to_string()}});
  }
}

Task<void> reverse_client_task(reverse::ReverseClient client, base::CancellationToken shutdown,
                               base::CancellationToken stop) {
  const auto token = client.cancel_token();
  // Kept in a local for the whole task: cancelling `stop` cancels the client's own token, which
  // ends run without the shutdown token.
  const auto stop_first = stop.on_cancel([token] { token.cancel(); });
  auto outcome = co_await base::until_cancelled(shutdown, client.run());
  // The client's loop never fails; only the shutdown ends it early.
  if (!outcome) token.cancel();
}

}  // namespace

RouteEngineTargetResolver::RouteEngineTargetResolver(
    reverse::Endpoint server, std::string host, std::uint16_t port,
    std::shared_ptr<routing::SharedRoutingService> routing,
    std::shared_ptr<const std::string> client_id)
    : server_(server),
      target_(core::TargetAddr::from_domain(std::move(host), port)),
      routing_(std::move(routing)),
      client_id_(std::move(client_id)) {}

std::expected<reverse::TargetResolution, std::string> RouteEngineTargetResolver::resolve() const {
  // A default identity, since the reverse request has no authenticated client; the server endpoint
  // stands in as the client address.
  const core::ClientIdentity identity;
  const routing::RouteRequest request{target_,
                                      *client_id_,
                                      core::ProtocolId::Reverse,
                                      routing::ClientAddress{server_.address(), server_.port()},
                                      identity,
                                      routing::RouteTransport::ReverseTcp};
  // Only a rejection is acted on; any other action still returns the configured target.
  const auto decision = routing_->decide(request);
  if (const auto* reject = decision.action.as_reject()) {
    const auto reason = core::debug_name(reject->reason);
    base::warn(kReverseTarget, "reverse route rejected by policy",
               {{"listener", *client_id_}, {"target", target_.to_string()}, {"reason", reason}});
    return std::unexpected(fmt::format("route rejected: {}", reason));
  }
  // target_ was built with from_domain, so domain() gives the host text as configured.
  return reverse::TargetResolution{target_.host.domain(), target_.port};
}

void start_reverse_servers(const std::vector<config::CompiledReverseServerConfig>& servers,
                           const ReverseTaskContext& ctx) {
  const auto handshake_ms = whole_ms_saturating(ctx.handshake_timeout);
  for (const auto& compiled : servers) {
    // Validation comes before registration, so a skipped server never appears in the
    // reverse-server list.
    reverse::ReverseServer server(server_config(compiled, handshake_ms));
    if (auto valid = server.config().validate(); !valid) {
      base::error(kSupervisorTarget, "reverse server configuration validation failed; skipping",
                  {{"server_id", compiled.id}, {"error", valid.error().to_string()}});
      continue;
    }
    server.set_metrics(ctx.state->reverse_metrics);
    // Registered before it listens: a server whose control bind fails
    // stays listed with its counters.
    ctx.state->reverse_registry->register_server(
        admin::ReverseServerEntry{admin::ReverseServerId::from(compiled.id),
                                  compiled.control_bind.to_string(), server.state()});
    ctx.background_tasks.spawn(
        boost::asio::make_strand(ctx.executor),
        reverse_server_task(std::move(server), ctx.executor, ctx.servers_token));
  }
}

void start_reverse_clients(const std::vector<config::CompiledReverseClientConfig>& clients,
                           const ReverseTaskContext& ctx) {
  const auto handshake_ms = whole_ms_saturating(ctx.handshake_timeout);
  for (const auto& compiled : clients) {
    // One id string shared by all parallel connections of the entry, used as the listener name in
    // route requests and logs.
    const auto id = std::make_shared<const std::string>(compiled.id);
    // Zero is raised to one: parallel_connections 0 gives one client, and 3 gives three.
    const auto count = std::max<std::uint32_t>(compiled.parallel_connections, 1);
    for (std::uint32_t conn = 0; conn < count; ++conn) {
      reverse::ReverseClient client(client_config(compiled, handshake_ms));
      client.set_metrics(ctx.state->reverse_metrics);
      client.set_resolver(std::make_shared<RouteEngineTargetResolver>(
          to_endpoint(compiled.server_addr),
          compiled.default_target_host.empty() ? std::string("127.0.0.1")
                                               : compiled.default_target_host,
          compiled.default_target_port.value_or(0), ctx.state->routing, id));
      // Clients end on the shutdown token or on clients_stop_token, which a stop cancels before
      // the servers' token.
      ctx.background_tasks.spawn(
          boost::asio::make_strand(ctx.executor),
          reverse_client_task(std::move(client), ctx.shutdown_token, ctx.clients_stop_token));
    }
  }
}

}  // namespace wayvane::runtime
