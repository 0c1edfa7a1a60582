// Plain HTTP forwarding: one client connection, any number of requests, each
// routed and opened anew and sent to its origin in origin form.
#include <fmt/format.h>

#include "wayvane/base/events.h"
#include "wayvane/protocol/http/forward_server.h"
#include "wayvane/protocol/http/read_ahead.h"
#include "wayvane/server/execute.h"
#include "wayvane/server/reply.h"

namespace wayvane::server {

namespace {

using base::Task;
namespace http = protocol::http;

constexpr std::string_view kTarget = "wayvane_server::execute";

// What the report says about the most recently opened route.
struct RouteFields {
  std::string description;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  std::optional<routing::SelectionReason> selection_reason;
};

SessionReport forward_report(const RouteFields& route, const std::string& target, std::uint64_t up,
                             std::uint64_t down, SessionOutcome outcome,
                             std::optional<FailureCategory> failure) {
  SessionReport report;
  report.route = route.description;
  report.target = target;
  report.rule = route.rule;
  report.upstream_group = route.upstream_group;
  report.upstream = route.upstream;
  report.selection_reason = route.selection_reason;
  report.bytes_upstream = up;
  report.bytes_downstream = down;
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

// Error replies are best effort: the report says what happened.
Task<void> reply_error(base::AsyncStream& client, std::string_view reply) {
  (void)co_await base::write_all(client, base::as_bytes(reply));
}

Task<base::IoResult<void>> send_head(base::AsyncStream& upstream, const std::string& head) {
  if (auto w = co_await base::write_all(upstream, base::as_bytes(head)); !w) co_return w;
  co_return co_await upstream.flush();
}

// HTTP/1.1 keeps the connection unless the client says close; HTTP/1.0 only
// when the client asks for keep-alive (RFC 9112 section 9.3).
bool client_keeps_alive(const http::ForwardRequest& request) {
  if (request.connection_close) return false;
  return request.version == "HTTP/1.1" ||
         http::connection_tokens(request.headers).contains("keep-alive");
}

}  // namespace

Task<SessionReport> execute_http_forward(const ConnectionConfig& config, PeerAddr peer,
                                         PendingHttpForward pending, const base::Span* span) {
  if (base::event_enabled(base::Level::Info)) {
    base::info(kTarget, fmt::format("forward proxy to {}", pending.target.to_string()), {}, span);
  }
  std::optional<routing::ClientAddress> client_address;
  if (peer) client_address = routing::ClientAddress{peer->address(), peer->port()};
  base::StreamPtr client = std::move(pending.stream);
  const core::ClientIdentity identity = std::move(pending.identity);
  http::ForwardRequest request = std::move(pending.request);
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  RouteFields route;
  std::string target_text;
  // The upstream of the request being served, held until the next request
  // has been read (or the session ends).
  base::StreamPtr upstream;
  std::optional<routing::EstablishedLease> lease;

  for (;;) {
    const core::TargetAddr target = request.target;
    target_text = target.to_string();
    const routing::RouteRequest route_request{
        target,   config.listener_name,        core::ProtocolId::Http, client_address,
        identity, routing::RouteTransport::Tcp};
    auto opened = co_await open_route(config, route_request);
    if (!opened) {
      co_await reply_error(*client, http_failure_reply(opened.error().kind()));
      if (opened.error().kind() == SessionOpenError::Kind::PolicyDenied) {
        co_return SessionReport::rejected(std::nullopt, std::move(target_text), "reject");
      }
      co_return open_failed_report(opened.error(), std::nullopt, std::move(target_text), "error");
    }
    route = RouteFields{std::move(opened->description), std::move(opened->rule),
                        std::move(opened->upstream_group), std::move(opened->upstream),
                        opened->selection_reason};
    // The response head is parsed one byte per read: read ahead from the
    // origin in chunks (the body that follows stays in the wrapper and is
    // relayed from there).
    upstream = std::make_unique<http::ReadAheadStream>(std::move(opened->stream));
    lease = std::move(opened->lease);

    const std::string head = http::build_origin_request(request);
    if (auto sent = co_await send_head(*upstream, head); !sent) {
      co_await reply_error(*client, kHttpBadGateway);
      co_return forward_report(route, target_text, up + head.size(), down,
                               SessionOutcome::RelayFailed, FailureCategory::Relay);
    }
    auto body = co_await http::relay_request_body(*client, *upstream, request, http::BodyLimits{});
    if (!body) {
      co_return forward_report(route, target_text, up + head.size(), down,
                               SessionOutcome::ClientProtocolError, FailureCategory::Protocol);
    }
    up += head.size() + *body;

    auto response = co_await http::read_response_head(*upstream);
    // Interim responses (100 Continue) go on as they are; the final one
    // follows on the same connection.
    while (response && http::is_interim(*response)) {
      auto interim = co_await http::write_interim_response(*client, *response);
      if (!interim) {
        co_return forward_report(route, target_text, up, down, SessionOutcome::RelayFailed,
                                 FailureCategory::Relay);
      }
      down += *interim;
      response = co_await http::read_response_head(*upstream);
    }
    if (!response) {
      co_return forward_report(route, target_text, up, down, SessionOutcome::RelayFailed,
                               FailureCategory::Relay);
    }
    auto forwarded =
        co_await http::forward_response(*upstream, *client, *response, request.method == "HEAD");
    if (!forwarded) {
      // A response whose length cannot be trusted is not passed on at all.
      if (http::is_ambiguous_framing(forwarded.error())) {
        co_await reply_error(*client, kHttpBadGateway);
      }
      co_return forward_report(route, target_text, up, down, SessionOutcome::RelayFailed,
                               FailureCategory::Relay);
    }
    down += forwarded->bytes_written;
    if (!client_keeps_alive(request) || !forwarded->keep_alive) break;

    auto next = co_await http::read_forward_request(*client);
    if (!next) {
      if (http::is_ambiguous_framing(next.error())) co_await reply_error(*client, kHttpBadRequest);
      break;
    }
    lease.reset();
    upstream.reset();
    request = std::move(*next);
  }
  co_return forward_report(route, target_text, up, down, SessionOutcome::Completed, std::nullopt);
}

}  // namespace wayvane::server
