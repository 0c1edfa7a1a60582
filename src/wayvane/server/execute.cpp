/*
 * Carries an accepted session from the accept stage to its final report. `execute` dispatches on
 * the session variant: HTTP forwarding and UDP ASSOCIATE run their own stages with the report
 * boxed on the heap, and a tunnel runs through open_tunnel and then relay_tunnel. open_tunnel
 * routes and opens the upstream, answers the client, and converts any early end into a report.
 * relay_tunnel either hands the two open streams to the caller or relays them and completes the
 * report through `relayed`. The UDP stage creates an association, answers the client and watches
 * the TCP control connection until it closes or the association is cancelled.
 */
#include "wayvane/server/execute.h"

#include <fmt/format.h>

#include <array>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/relay.h"
#include "wayvane/protocol/socks/socks5_server.h"
#include "wayvane/server/reply.h"
#include "wayvane/udp/error.h"
#include "wayvane/udp/flow.h"
#include "wayvane/udp/registry.h"

namespace wayvane::server {

namespace {

using base::Task;

constexpr std::string_view kTarget = "wayvane_server::execute";

// Without a known peer, the route request carries no client address.
std::optional<routing::ClientAddress> client_address(const PeerAddr& peer) {
  if (!peer) return std::nullopt;
  return routing::ClientAddress{peer->address(), peer->port()};
}

using Opening = std::expected<OpenTunnel, std::unique_ptr<SessionReport>>;

// Routes and opens the tunnel's route and answers the client. A session that
// ends here comes back as its report. Its own frame, which takes the pending
// tunnel, so that nothing of the opening stays in memory while the tunnel
// relays.
Task<Opening> open_tunnel(PendingTunnel tunnel, const ConnectionConfig& config, PeerAddr peer,
                          const base::Span* span, base::TaskStop* stop) {
  // Both strings are made before the route opens because every report below needs them, whether
  // the session fails or succeeds.
  std::string protocol(core::to_string(tunnel.protocol));
  std::string target = tunnel.target.to_string();
  if (base::event_enabled(base::Level::Info)) {
    base::info(kTarget, fmt::format("connecting to {}", target), {}, span);
  }

  const routing::RouteRequest request{tunnel.target,   config.listener_name,
                                      tunnel.protocol, client_address(peer),
                                      tunnel.identity, routing::RouteTransport::Tcp};
  auto opened = co_await open_route(config, request, stop);
  if (!opened) {
    (void)co_await send_tunnel_failure(tunnel, opened.error());
    // A policy denial reports as rejected with "reject". Any other open error becomes an
    // open-failure report with "error".
    if (opened.error().kind() == SessionOpenError::Kind::PolicyDenied) {
      co_return std::unexpected(std::make_unique<SessionReport>(
          SessionReport::rejected(std::move(protocol), std::move(target), "reject")));
    }
    co_return std::unexpected(std::make_unique<SessionReport>(
        open_failed_report(opened.error(), std::move(protocol), std::move(target), "error")));
  }

  OpenTunnel open;
  // The report lives on the heap, so this reference stays valid while the owning pointer is moved
  // out.
  open.report = std::make_unique<SessionReport>();
  SessionReport& report = *open.report;
  report.route = std::move(opened->description);
  report.protocol = std::move(protocol);
  report.target = std::move(target);
  report.rule = std::move(opened->rule);
  report.upstream_group = std::move(opened->upstream_group);
  report.upstream = std::move(opened->upstream);
  report.selection_reason = opened->selection_reason;
  open.upstream = std::move(opened->stream);
  open.lease = std::move(opened->lease);
  // The success reply goes out only after the route has opened, while the client stream still sits
  // in the pending tunnel.
  if (auto sent = co_await send_tunnel_success(tunnel); !sent) {
    base::debug(kTarget, fmt::format("failed to send success reply: {}", sent.error()), {}, span);
    report.outcome = SessionOutcome::ClientProtocolError;
    report.failure = FailureCategory::Protocol;
    co_return std::unexpected(std::move(open.report));  // releases the lease, closes both streams
  }
  // The client stream leaves the pending tunnel only after its success reply has been sent.
  open.client = std::move(tunnel.stream);
  co_return std::move(open);
}

// Waits for the opening and relays the open tunnel, or hands it over.
// Every local here lives in the frame while the tunnel relays: keep them few
// and small.
Task<std::unique_ptr<SessionReport>> relay_tunnel(Task<Opening> opening, const base::Span* span,
                                                  OpenTunnel* hand_over) {
  // A failed opening arrives here as its finished report and is returned unchanged.
  auto open = co_await std::move(opening);
  if (!open) co_return std::move(open.error());
  // Hand-over happens only when the caller passed a slot and both streams qualify. The caller then
  // owns the tunnel and receives null.
  if (hand_over && core::relays_on_handlers(*open->client, *open->upstream)) {
    *hand_over = std::move(*open);
    co_return nullptr;
  }
  const core::RelayResult relayed_result =
      co_await core::relay(std::move(open->client), std::move(open->upstream));
  co_return relayed(*open, relayed_result, span);
}

// The report of a session served by a stage that returns it by value (plain
// HTTP forwarding, UDP ASSOCIATE), on the heap like a tunnel's.
Task<std::unique_ptr<SessionReport>> boxed(Task<SessionReport> stage) {
  // Awaits the stage's report by value and moves it onto the heap.
  co_return std::make_unique<SessionReport>(co_await std::move(stage));
}

}  // namespace

std::unique_ptr<SessionReport> relayed(OpenTunnel& tunnel, const core::RelayResult& result,
                                       const base::Span* span) {
  if (base::event_enabled(base::Level::Debug)) {
    base::debug(
        kTarget,
        fmt::format("relay complete: upstream={}B downstream={}B reason={}", result.bytes_upstream,
                    result.bytes_downstream, core::debug_name(result.reason)),
        {}, span);
  }
  // The lease is released before the report is completed, so the upstream no longer counts this
  // session as active.
  tunnel.lease.reset();
  SessionReport& report = *tunnel.report;
  report.bytes_upstream = result.bytes_upstream;
  report.bytes_downstream = result.bytes_downstream;
  // Only an error ending changes the outcome. Any other termination leaves the report's outcome as
  // it was.
  if (result.reason == core::TerminationReason::Error) {
    report.outcome = SessionOutcome::RelayFailed;
    report.failure = FailureCategory::Relay;
  }
  return std::move(tunnel.report);
}

// Not a coroutine: the session goes straight to the stage that serves it,
// and no frame of this dispatch stays alive beside it.
Task<std::unique_ptr<SessionReport>> execute(AcceptedSession&& session,
                                             const ConnectionConfig& config, PeerAddr peer,
                                             const base::Span* span, OpenTunnel* hand_over,
                                             base::TaskStop* stop) {
  // A session that is neither HTTP forwarding nor UDP ASSOCIATE is taken as a pending tunnel.
  if (auto* forward = std::get_if<PendingHttpForward>(&session)) {
    return boxed(execute_http_forward(config, std::move(peer), std::move(*forward), span));
  }
  if (auto* udp = std::get_if<PendingUdpAssociate>(&session)) {
    return boxed(execute_udp_associate(std::move(*udp), config, std::move(peer), span));
  }
  return relay_tunnel(
      open_tunnel(std::move(std::get<PendingTunnel>(session)), config, std::move(peer), span, stop),
      span, hand_over);
}

namespace {

// UDP reports always carry protocol "socks5" and never a target.
SessionReport udp_associate_report(std::string route, SessionOutcome outcome,
                                   std::optional<FailureCategory> failure) {
  SessionReport report;
  report.route = std::move(route);
  report.protocol = "socks5";
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

// Encodes the relay endpoint as the SOCKS address for the reply's bound-address field.
protocol::socks::SocksAddr relay_socks_addr(const boost::asio::ip::udp::endpoint& relay) {
  return udp::target_to_socks_addr(core::TargetAddr::from_ip(relay.address(), relay.port()));
}

// Cancels the association's token on every exit from the stage, including destruction of the
// coroutine frame when the stage itself is cancelled.
struct EndsAssociation {
  base::CancellationToken token;
  ~EndsAssociation() { token.cancel(); }
};

// What ended the watch of the control connection.
enum class ControlEnd : std::uint8_t { Cancelled, Closed, ReadFailed };

// Waits for a single read on the control connection. A read error reports as ReadFailed, and any
// successful read as Closed.
Task<ControlEnd> read_control(base::AsyncStream* stream) {
  std::array<std::uint8_t, 1> byte{};
  auto read = co_await stream->read_some(byte);
  // End of stream and a byte alike end the association: nothing is
  // interpreted on the control connection.
  co_return read ? ControlEnd::Closed : ControlEnd::ReadFailed;
}

}  // namespace

Task<SessionReport> execute_udp_associate(PendingUdpAssociate pending,
                                          const ConnectionConfig& config, PeerAddr peer,
                                          const base::Span* span) {
  const protocol::socks::SocksAddr failure_address =
      pending.declared ? target_to_socks_addr(*pending.declared)
                       : protocol::socks::SocksAddr::ipv4({0, 0, 0, 0}, 0);
  if (!config.udp_service || !config.udp_service->is_enabled()) {
    base::debug(kTarget, "UDP ASSOCIATE rejected: UDP service not available", {}, span);
    (void)co_await protocol::socks::send_connect_reply(*pending.stream, 0x02, failure_address);
    co_return udp_associate_report("udp_associate_disabled", SessionOutcome::RouteFailed,
                                   FailureCategory::Protocol);
  }

  // A missing peer is stood in for by loopback port 0 when the association is created.
  const boost::asio::ip::tcp::endpoint client =
      peer.value_or(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto creation = config.udp_service->create_association(
      config.listener_name, client, pending.declared, pending.identity, config.generation);
  // The outer result is empty when the connect timeout ran out. The inner expected carries the
  // service's own error.
  auto created = co_await base::with_timeout(config.connect_timeout, std::move(creation));
  if (!created) {
    base::debug(kTarget, "UDP ASSOCIATE failed: timeout", {}, span);
    (void)co_await protocol::socks::send_connect_reply(*pending.stream, 0x01, failure_address);
    co_return udp_associate_report("udp_associate_timeout", SessionOutcome::HandshakeTimedOut,
                                   FailureCategory::RouteTimeout);
  }
  if (!*created) {
    const auto& error = created->error();
    base::debug(kTarget, fmt::format("UDP ASSOCIATE failed: {}", error.to_string()), {}, span);
    // A relay that cannot serve the client's address family: REP 0x08
    // (address type not supported); any other failure REP 0x01.
    const std::uint8_t rep =
        error.kind() == udp::UdpError::Kind::ClientFamilyNotServed ? 0x08 : 0x01;
    (void)co_await protocol::socks::send_connect_reply(*pending.stream, rep, failure_address);
    co_return udp_associate_report("udp_associate_failed", SessionOutcome::RouteFailed,
                                   FailureCategory::Protocol);
  }
  const UdpAssociationHandle handle = std::move(**created);
  const std::string id_text = udp::association_id_debug(handle.id);
  // The association lives no longer than this session, also when the
  // session itself is cancelled (the service's drain ran out).
  const EndsAssociation ends_association{handle.cancel_token};

  const protocol::socks::SocksAddr bound = relay_socks_addr(handle.relay_addr);
  // REP 0x00 carries the relay's address, which is where the client must send its datagrams.
  if (auto sent = co_await protocol::socks::send_connect_reply(*pending.stream, 0x00, bound);
      !sent) {
    base::debug(kTarget, fmt::format("failed to send UDP ASSOCIATE reply: {}", sent.error()), {},
                span);
    // Ends the association right away instead of leaving it until the guard is destroyed.
    handle.cancel_token.cancel();
    co_return udp_associate_report("udp_associate_reply_failed",
                                   SessionOutcome::ClientProtocolError, FailureCategory::Protocol);
  }
  base::info(
      kTarget, "UDP ASSOCIATE established, keeping TCP control connection alive",
      {{"association_id", id_text},
       {"relay_addr", fmt::format("{}", core::TargetAddr::from_ip(handle.relay_addr.address(),
                                                                  handle.relay_addr.port())
                                            .to_string())}},
      span);

  auto watch = read_control(pending.stream.get());
  // An empty result means the token was cancelled before the control read finished, which is
  // treated as Cancelled.
  const auto ended = co_await base::until_cancelled(handle.cancel_token, std::move(watch));
  const ControlEnd end = ended ? *ended : ControlEnd::Cancelled;
  switch (end) {
    case ControlEnd::Cancelled:
      base::debug(kTarget, "UDP association cancelled", {{"association_id", id_text}}, span);
      break;
    case ControlEnd::Closed:
      base::debug(kTarget, "TCP control connection closed by client", {{"association_id", id_text}},
                  span);
      break;
    case ControlEnd::ReadFailed:
      base::debug(kTarget, "TCP control connection read failed", {{"association_id", id_text}},
                  span);
      break;
  }
  // Ends the association however the watch ended, before the report is returned.
  handle.cancel_token.cancel();
  // Every path that reached the success reply reports Completed with no failure category.
  co_return udp_associate_report("udp_associate", SessionOutcome::Completed, std::nullopt);
}

}  // namespace wayvane::server
