// Opening a session's route: routing, the route-decision and upstream
// metrics, and the direct connect or upstream chain under the connect
// timeout.
#include <fmt/format.h>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/connector.h"
#include "wayvane/routing/service.h"
#include "wayvane/server/execute.h"
#include "wayvane/server/hop_handlers.h"
#include "wayvane/transport/tls/client.h"

namespace wayvane::server {

namespace {

using base::Task;
using OpenResult = std::expected<base::StreamPtr, SessionOpenError>;

constexpr std::string_view kTarget = "wayvane_server::execute";

// A client configuration from the built-in roots, with `alpn` when given.
// Building one is costly (every root is parsed into a store) and the result
// never differs, so each variant is built once per process and shared.
std::expected<std::shared_ptr<const transport::tls::ClientConfig>, transport::tls::TlsError>
build_default_config(std::vector<std::string> alpn) {
  auto builder = transport::tls::TlsClientConfigBuilder{}.with_system_roots();
  if (!builder) return std::unexpected(std::move(builder.error()));
  if (!alpn.empty()) return std::move(*builder).with_alpn(std::move(alpn)).build();
  return std::move(*builder).build();
}

const std::expected<std::shared_ptr<const transport::tls::ClientConfig>, transport::tls::TlsError>&
default_config(bool with_h2_alpn) {
  static const auto plain = build_default_config({});
  static const auto h2 = build_default_config({"h2", "http/1.1"});
  return with_h2_alpn ? h2 : plain;
}

Task<std::expected<base::StreamPtr, std::string>> wrap_tls(
    std::shared_ptr<const transport::tls::ClientConfig> captured, base::StreamPtr stream,
    std::string sni, std::optional<std::vector<std::string>> alpn) {
  std::shared_ptr<const transport::tls::ClientConfig> config = std::move(captured);
  if (!config) {
    const bool h2 = alpn && !alpn->empty();
    if (h2 && *alpn != std::vector<std::string>{"h2", "http/1.1"}) {
      auto built = build_default_config(std::move(*alpn));
      if (!built) co_return std::unexpected(built.error().to_string());
      config = std::move(*built);
    } else {
      const auto& cached = default_config(h2);
      if (!cached) co_return std::unexpected(cached.error().to_string());
      config = *cached;
    }
  }
  auto tls =
      co_await transport::tls::tls_connect(std::move(stream), std::move(config), std::move(sni));
  if (!tls) co_return std::unexpected(tls.error().to_string());
  co_return std::move(*tls);
}

// The handlers of one executor. The stateless ones are shared by every
// chain; the Shadowsocks handler holds the service's counters and the
// Trojan handler the TLS client configuration, so those two are made per
// executor.
std::vector<core::HopHandlerPtr> registered_handlers(
    std::shared_ptr<const transport::tls::ClientConfig> tls,
    std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics) {
  // Registration order decides which handler serves a hop listing several
  // protocols: HTTP, SOCKS5, SOCKS4, Shadowsocks, Trojan, WebSocket, raw,
  // HTTP/2.
  static const auto http = std::make_shared<HttpHopHandler>();
  static const auto socks5 = std::make_shared<Socks5HopHandler>();
  static const auto socks4 = std::make_shared<Socks4HopHandler>();
  static const auto websocket = std::make_shared<WebSocketHopHandler>();
  static const auto raw = std::make_shared<RawHopHandler>();
  static const auto h2 = std::make_shared<H2HopHandler>();
  return {
      http,
      socks5,
      socks4,
      std::make_shared<ShadowsocksHopHandler>(std::move(shadowsocks_metrics)),
      std::make_shared<TrojanHopHandler>(std::move(tls)),
      websocket,
      raw,
      h2,
  };
}

// The executor of a connection's upstream chain. Every upstream connection
// of a service gets the same one, so each worker thread builds it once for
// the settings it holds (the TLS client configuration and the Shadowsocks
// counters) and keeps it while they stay the same. The entry holds both, so
// no other object can take their addresses while it lives. One built without
// a shared TLS configuration is not kept: its warning stays one per use.
std::shared_ptr<const core::ChainExecutor> chain_executor_for(const ConnectionConfig& config) {
  struct Entry {
    std::shared_ptr<const transport::tls::ClientConfig> tls;
    std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
    std::shared_ptr<const core::ChainExecutor> executor;
  };
  thread_local Entry cached;
  if (cached.executor && cached.tls == config.tls_client_config &&
      cached.shadowsocks_metrics == config.shadowsocks_metrics) {
    return cached.executor;
  }
  auto executor = std::make_shared<const core::ChainExecutor>(
      build_chain_executor(config.tls_client_config, config.shadowsocks_metrics));
  if (executor->shared_tls_config()) {
    cached = Entry{config.tls_client_config, config.shadowsocks_metrics, executor};
  }
  return executor;
}

Task<OpenResult> open_upstream(const ConnectionConfig& config, const uri::ProxyChainSpec& chain,
                               const core::ChainSettings& settings,
                               const core::TargetAddr& target) {
  const std::shared_ptr<const core::ChainExecutor> executor = chain_executor_for(config);
  auto stream = co_await executor->execute(chain.hops, target, settings);
  if (!stream) co_return std::unexpected(SessionOpenError::from(stream.error()));
  co_return std::move(*stream);
}

Task<OpenResult> open_direct(const core::TargetAddr& target) {
  auto stream = co_await core::DirectConnector().connect(target);
  if (!stream) co_return std::unexpected(SessionOpenError::from(stream.error()));
  co_return std::move(*stream);
}

Task<OpenResult> finish_direct(core::PendingConnect pending) {
  auto stream = co_await core::finish_connect(std::move(pending));
  if (!stream) co_return std::unexpected(SessionOpenError::from(stream.error()));
  co_return std::move(*stream);
}

}  // namespace

std::string route_description(const routing::SelectedRoute& route) {
  if (const auto* upstream = route.as_upstream()) {
    return fmt::format("upstream({}/{})", upstream->group.str(), upstream->upstream.str());
  }
  return route.reason() == routing::SelectionReason::DirectFallback ? "direct(fallback)" : "direct";
}

RouteMetadata route_metadata(const routing::SelectedRoute& route) {
  RouteMetadata metadata;
  metadata.rule = route.decision().rule.str();
  if (const auto* upstream = route.as_upstream()) {
    metadata.upstream_group = upstream->group.str();
    metadata.upstream = upstream->upstream.str();
  }
  metadata.selection_reason = route.reason();
  return metadata;
}

std::string_view protocol_label(const uri::ProxyChainSpec& chain) {
  if (chain.hops.empty() || chain.hops[0].protocols.empty()) return "unknown";
  switch (chain.hops[0].protocols[0]) {
    case uri::ProtocolSpec::Http:
      return "http";
    case uri::ProtocolSpec::Socks4:
      return "socks4";
    case uri::ProtocolSpec::Socks5:
      return "socks5";
    case uri::ProtocolSpec::Shadowsocks:
      return "shadowsocks";
    case uri::ProtocolSpec::Trojan:
      return "trojan";
    case uri::ProtocolSpec::Http2:
      return "h2";
    case uri::ProtocolSpec::WebSocket:
      return "websocket";
    case uri::ProtocolSpec::Raw:
      return "raw";
  }
  return "unknown";
}

core::ChainExecutor build_chain_executor(
    std::shared_ptr<const transport::tls::ClientConfig> tls,
    std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics) {
  std::shared_ptr<const transport::tls::ClientConfig> shared = tls;
  if (!shared) {
    const auto& built = default_config(false);
    if (built) {
      shared = *built;
    } else {
      base::warn(kTarget, fmt::format("failed to build shared TLS config: {}", built.error()));
    }
  }
  // The wrapper keeps `tls` as given: without it each handshake uses the
  // built-in roots with the hop's ALPN list.
  core::TlsWrapper wrapper = [tls](base::StreamPtr stream, std::string sni,
                                   std::optional<std::vector<std::string>> alpn) {
    return wrap_tls(tls, std::move(stream), std::move(sni), std::move(alpn));
  };
  return core::ChainExecutor(registered_handlers(shared, std::move(shadowsocks_metrics)))
      .with_tls_wrapper(std::move(wrapper))
      .with_shared_tls_config(std::move(shared));
}

namespace {

// A selected route described, its selection counted.
OpenedRoute describe(const routing::SelectedRoute& selected, SessionMetrics* metrics) {
  OpenedRoute opened;
  opened.description = route_description(selected);
  RouteMetadata metadata = route_metadata(selected);
  opened.rule = std::move(metadata.rule);
  opened.upstream_group = std::move(metadata.upstream_group);
  opened.upstream = std::move(metadata.upstream);
  opened.selection_reason = metadata.selection_reason;
  if (metrics) {
    metrics->record_route_decision(selected.decision().rule.str(),
                                   selected.as_upstream() ? "upstream" : "direct", "selected");
  }
  return opened;
}

// Starts opening the route: the task that must wait, or none when `result`
// is known at once (a literal address connected without a task where
// connect(2) needs no wait, or failed to start).
std::optional<Task<OpenResult>> start_open(const ConnectionConfig& config,
                                           const routing::SelectedRoute& selected,
                                           const core::TargetAddr& target, const base::Executor& ex,
                                           std::expected<OpenResult, base::Elapsed>& result) {
  if (const auto* upstream = selected.as_upstream()) {
    return open_upstream(config, *upstream->chain, upstream->lease.upstream()->chain_settings(),
                         target);
  }
  if (!target.host.is_ip()) return open_direct(target);
  auto started =
      core::start_connect(ex, boost::asio::ip::tcp::endpoint(target.host.ip(), target.port));
  if (!started) {
    result = OpenResult(std::unexpected(SessionOpenError::from(started.error())));
  } else if (auto* pending = std::get_if<core::PendingConnect>(&*started)) {
    return finish_direct(std::move(*pending));
  } else {
    result = OpenResult(std::move(std::get<base::StreamPtr>(*started)));
  }
  return std::nullopt;
}

}  // namespace

// The work that needs no wait is done in plain functions: a coroutine's frame
// holds every local of its own body, each in a place of its own.
Task<std::expected<OpenedRoute, SessionOpenError>> open_route(const ConnectionConfig& config,
                                                              const routing::RouteRequest& request,
                                                              base::TaskStop* stop) {
  if (!config.routing)
    co_return std::unexpected(SessionOpenError(SessionOpenError::Kind::PolicyDenied));
  auto selected = config.routing->route(request);
  if (!selected) {
    co_return std::unexpected(SessionOpenError(SessionOpenError::Kind::PolicyDenied));
  }
  SessionMetrics* metrics = config.metrics.get();
  OpenedRoute opened = describe(*selected, metrics);
  auto* upstream = selected->as_upstream();
  // Upstream metrics carry the chain's first protocol; direct routes have none.
  std::optional<std::string_view> label;
  if (upstream) label = protocol_label(*upstream->chain);

  // What waits runs under the connect timeout, awaited at one place (each
  // place of a frame holds its own copy of the result).
  std::expected<OpenResult, base::Elapsed> result;
  auto waits = start_open(config, *selected, request.target,
                          co_await boost::asio::this_coro::executor, result);
  if (waits) {
    result = co_await base::with_deadline(stop, config.connect_timeout, std::move(*waits));
  }
  if (!result) {
    if (label && metrics) metrics->record_upstream_failure(*label, "timeout");
    co_return std::unexpected(SessionOpenError(SessionOpenError::Kind::Timeout));
  }
  if (!*result) {
    if (label && metrics) metrics->record_upstream_failure(*label, result->error().reason_label());
    co_return std::unexpected(std::move(result->error()));
  }
  if (label && metrics) metrics->record_upstream_open(*label, "success");
  opened.stream = std::move(**result);
  if (upstream) opened.lease = std::move(upstream->lease).established();
  co_return std::move(opened);
}

}  // namespace wayvane::server
