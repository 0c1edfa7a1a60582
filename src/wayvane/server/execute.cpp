#include "wayvane/server/execute.h"

#include <fmt/format.h>

#include "wayvane/base/events.h"
#include "wayvane/core/relay.h"
#include "wayvane/protocol/socks/socks5_server.h"
#include "wayvane/server/reply.h"

namespace wayvane::server {

namespace {

using base::Task;

constexpr std::string_view kTarget = "wayvane_server::execute";

std::optional<routing::ClientAddress> client_address(const ConnectionConfig& config) {
  if (!config.peer_addr) return std::nullopt;
  return routing::ClientAddress{config.peer_addr->address(), config.peer_addr->port()};
}

SessionReport opened_report(const OpenedRoute& route, std::string protocol, std::string target) {
  SessionReport report;
  report.route = route.description;
  report.protocol = std::move(protocol);
  report.target = std::move(target);
  report.rule = route.rule;
  report.upstream_group = route.upstream_group;
  report.upstream = route.upstream;
  report.selection_reason = route.selection_reason;
  return report;
}

Task<SessionReport> execute_tunnel(PendingTunnel tunnel, const ConnectionConfig& config) {
  std::string protocol(core::to_string(tunnel.protocol));
  std::string target = tunnel.target.to_string();
  base::info(kTarget, fmt::format("connecting to {}", target));

  const routing::RouteRequest request{tunnel.target,   config.listener_name,
                                      tunnel.protocol, client_address(config),
                                      tunnel.identity, routing::RouteTransport::Tcp};
  auto opened = co_await open_route(config, request);
  if (!opened) {
    (void)co_await send_tunnel_failure(tunnel, opened.error());
    if (opened.error().kind() == SessionOpenError::Kind::PolicyDenied) {
      co_return SessionReport::rejected(std::move(protocol), std::move(target), "reject");
    }
    co_return SessionReport::open_failed(opened.error(), std::move(protocol), std::move(target),
                                         "error");
  }

  SessionReport report = opened_report(*opened, std::move(protocol), std::move(target));
  if (auto sent = co_await send_tunnel_success(tunnel); !sent) {
    base::debug(kTarget, fmt::format("failed to send success reply: {}", sent.error()));
    opened->lease.reset();
    report.outcome = SessionOutcome::ClientProtocolError;
    report.failure = FailureCategory::Protocol;
    co_return report;
  }

  const core::RelayResult relayed =
      co_await core::relay(std::move(tunnel.stream), std::move(opened->stream));
  base::debug(kTarget, fmt::format("relay complete: upstream={}B downstream={}B reason={}",
                                   relayed.bytes_upstream, relayed.bytes_downstream,
                                   core::debug_name(relayed.reason)));
  opened->lease.reset();
  report.bytes_upstream = relayed.bytes_upstream;
  report.bytes_downstream = relayed.bytes_downstream;
  if (relayed.reason == core::TerminationReason::Error) {
    report.outcome = SessionOutcome::RelayFailed;
    report.failure = FailureCategory::Relay;
  }
  co_return report;
}

}  // namespace

Task<SessionReport> execute(AcceptedSession session, const ConnectionConfig& config) {
  if (auto* forward = std::get_if<PendingHttpForward>(&session)) {
    co_return co_await execute_http_forward(config, std::move(*forward));
  }
  if (auto* udp = std::get_if<PendingUdpAssociate>(&session)) {
    co_return co_await execute_udp_associate(std::move(*udp), config);
  }
  co_return co_await execute_tunnel(std::move(std::get<PendingTunnel>(session)), config);
}

Task<SessionReport> execute_udp_associate(PendingUdpAssociate pending,
                                          const ConnectionConfig& config) {
  // Until the UDP relay exists no listener can create associations: every
  // request gets the answer of a listener without UDP.
  (void)config;
  const protocol::socks::SocksAddr reply_address =
      pending.declared ? target_to_socks_addr(*pending.declared)
                       : protocol::socks::SocksAddr::ipv4({0, 0, 0, 0}, 0);
  base::debug(kTarget, "UDP ASSOCIATE rejected: UDP service not available");
  (void)co_await protocol::socks::send_connect_reply(*pending.stream, 0x02, reply_address);
  SessionReport report;
  report.route = "udp_associate_disabled";
  report.protocol = "socks5";
  report.outcome = SessionOutcome::RouteFailed;
  report.failure = FailureCategory::Protocol;
  co_return report;
}

}  // namespace wayvane::server
