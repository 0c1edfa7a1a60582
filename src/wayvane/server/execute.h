// Route execution: what happens to a session after the accept stage. A
// tunnel is routed, its route opened under the connect timeout, the client
// answered in its protocol and the two streams relayed; a plain HTTP request
// is forwarded request by request; a UDP ASSOCIATE is answered. Every path
// ends in the session's report.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/base/events.h"
#include "wayvane/base/io.h"
#include "wayvane/base/sync.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/relay.h"
#include "wayvane/routing/lease.h"
#include "wayvane/routing/request.h"
#include "wayvane/routing/router.h"
#include "wayvane/server/session.h"
#include "wayvane/uri/uri.h"

namespace wayvane::server {

// An opened route: the stream to the target (directly or through the
// upstream's chain) and what the report says about the route. The lease of
// an upstream route counts the session as active on its upstream until it is
// destroyed (or released).
struct OpenedRoute {
  std::string description;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  base::StreamPtr stream;
  std::optional<routing::EstablishedLease> lease;
  std::optional<routing::SelectionReason> selection_reason;
};

// "upstream({group}/{upstream})", "direct(fallback)" or "direct".
std::string route_description(const routing::SelectedRoute& route);

struct RouteMetadata {
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  routing::SelectionReason selection_reason = routing::SelectionReason::Normal;
};
RouteMetadata route_metadata(const routing::SelectedRoute& route);

// The label of an upstream's metrics: the text of the first protocol of its
// first hop ("http", "socks4", "socks5", "shadowsocks", "trojan", "h2",
// "websocket", "raw"), or "unknown" when there is none.
std::string_view protocol_label(const uri::ProxyChainSpec& chain);

// Routes `request` and opens the route under the connection's connect
// timeout, without retries. Any routing refusal or error is PolicyDenied and
// records nothing; a selected route records its decision, and an upstream
// route its open success or failure (labelled by protocol_label, reason
// "timeout" when the time ran out). `stop` is the calling task's own, when it
// has one (base::with_deadline).
base::Task<std::expected<OpenedRoute, SessionOpenError>> open_route(
    const ConnectionConfig& config, const routing::RouteRequest& request,
    base::TaskStop* stop = nullptr);

// The executor for upstream chains: hop handlers registered in the order
// HTTP, SOCKS5, SOCKS4, Shadowsocks, Trojan, (WebSocket: not in this build),
// raw, (HTTP/2: not in this build), and a TLS wrapper that uses `tls` when
// given and otherwise the built-in roots (with the hop's ALPN list). The
// shared client configuration is `tls` or one built from the built-in roots.
// Never fails.
core::ChainExecutor build_chain_executor(
    std::shared_ptr<const transport::tls::ClientConfig> tls,
    std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics);

// A tunnel whose route is open and whose client has its success reply: what
// it holds while it relays. Pointers and handles only.
struct OpenTunnel {
  std::unique_ptr<SessionReport> report;  // the route's fields filled in
  base::StreamPtr client;
  base::StreamPtr upstream;
  std::optional<routing::EstablishedLease> lease;
};

// Carries an accepted session to its end and returns its report (on the
// heap: the frames that wait on a tunnel hold a pointer, not a report). The
// session is moved from before this returns; the task owns what it needs.
// Events go to `span` when given (it must outlive the task). With
// `hand_over`, a tunnel between two plain TCP sockets
// (core::relays_on_handlers) is not relayed here: it is moved into
// *hand_over and the task returns null.
base::Task<std::unique_ptr<SessionReport>> execute(AcceptedSession&& session,
                                                   const ConnectionConfig& config, PeerAddr peer,
                                                   const base::Span* span = nullptr,
                                                   OpenTunnel* hand_over = nullptr,
                                                   base::TaskStop* stop = nullptr);

// What a tunnel's session does once its relay has ended (not stopped):
// logs the relay's end, releases the lease and completes the report with
// the relay's counts and outcome.
std::unique_ptr<SessionReport> relayed(OpenTunnel& tunnel, const core::RelayResult& result,
                                       const base::Span* span);

// A plain HTTP proxy session: every request is routed and opened anew and
// sent in origin form; the client connection is kept while both sides allow
// it. Reports carry no protocol.
base::Task<SessionReport> execute_http_forward(const ConnectionConfig& config, PeerAddr peer,
                                               PendingHttpForward pending,
                                               const base::Span* span = nullptr);

// UDP ASSOCIATE. The UDP relay is not part of this build, so every request
// is answered as on a listener without UDP: REP 02 with the address the
// client declared, report "udp_associate_disabled".
base::Task<SessionReport> execute_udp_associate(PendingUdpAssociate pending,
                                                const ConnectionConfig& config, PeerAddr peer,
                                                const base::Span* span = nullptr);

}  // namespace wayvane::server
