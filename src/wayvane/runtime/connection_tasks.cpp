#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include <optional>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/text.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/server/lib.h"
#include "wayvane/transport/tls/server.h"

namespace wayvane::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;

namespace {

using TlsAccepted = std::expected<base::StreamPtr, transport::tls::TlsError>;

std::expected<std::shared_ptr<const transport::tls::ServerConfig>, transport::tls::TlsError>
build_server_config(const config::CompiledListenerTlsConfig& tls) {
  auto with_cert = transport::tls::TlsServerConfigBuilder{}.with_certificate_pem(tls.cert_pem);
  if (!with_cert) return std::unexpected(with_cert.error());
  auto with_key = std::move(*with_cert).with_key_pem(tls.key_pem);
  if (!with_key) return std::unexpected(with_key.error());
  auto builder = std::move(*with_key);
  if (!tls.alpn.empty()) builder = std::move(builder).with_alpn(tls.alpn);
  return std::move(builder).build();
}

transport::tls::TlsError tls_interrupted(std::string why) {
  return transport::tls::TlsError::io(
      base::IoError::with_kind(base::IoError::Kind::TimedOut, std::move(why)));
}

// The server handshake, bounded by the listener's handshake timeout and
// ended by the connection's token: an idle client must not hold a stop.
Task<TlsAccepted> bounded_tls_accept(std::shared_ptr<const transport::tls::ServerConfig> config,
                                     base::StreamPtr stream, std::chrono::nanoseconds limit,
                                     base::CancellationToken token) {
  auto handshake = transport::tls::tls_accept(std::move(config), std::move(stream));
  auto result = co_await base::until_cancelled(std::move(token),
                                               base::with_timeout(limit, std::move(handshake)));
  if (!result) co_return std::unexpected(tls_interrupted("connection cancelled"));
  auto& timed = *result;
  if (!timed) co_return std::unexpected(tls_interrupted("TLS handshake timed out"));
  co_return std::move(*timed);
}

// serve_connection reports every failure in its report; anything escaping it
// would otherwise leave the select waiting for the token alone.
Task<server::SessionReport> serve_reporting(base::StreamPtr stream, server::ConnectionConfig config,
                                            const base::Span* span) {
  try {
    co_return co_await server::serve_connection(std::move(stream), std::move(config), span);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    base::error(kSupervisorTarget, fmt::format("connection task failed: {}", e.what()));
  } catch (const std::exception& e) {
    base::error(kSupervisorTarget, fmt::format("connection task failed: {}", e.what()));
  }
  server::SessionReport report;
  report.route = "unknown";
  report.outcome = server::SessionOutcome::RelayFailed;
  report.failure = server::FailureCategory::Internal;
  co_return report;
}

server::SessionReport cancellation_report() {
  server::SessionReport report;
  report.outcome = server::SessionOutcome::Cancelled;
  report.failure = server::FailureCategory::Cancelled;
  return report;
}

server::ConnectionConfig connection_config(const ConnectionStart& start,
                                           const tcp::endpoint& peer) {
  const auto& settings = *start.settings;
  server::ConnectionConfig config;
  config.listener_name = settings.name;
  config.peer_addr = peer;
  config.generation = start.generation;
  config.auth = settings.auth;
  config.shadowsocks = settings.shadowsocks;
  config.trojan = settings.trojan;
  config.handshake_timeout = settings.handshake_timeout;
  config.connect_timeout = settings.connect_timeout;
  config.routing = start.state->routing;
  config.protocols = settings.protocols;
  if (start.record_sessions) config.metrics = start.state->metrics;
  // UDP ASSOCIATE gets its service with the UDP relay; until then a
  // configuration that enables UDP settings does not start.
  config.udp_service = nullptr;
  config.tls_client_config = start.tls_client_config;
  config.shadowsocks_metrics = start.state->shadowsocks_metrics;
  return config;
}

// The span of a connection's events.
base::Span connection_span(const ConnectionStart& start, std::string peer_text) {
  const auto& settings = *start.settings;
  base::Span span{"conn", {{"id", start.id}, {"peer", std::move(peer_text)}}};
  if (start.kind == ListenerKind::Transparent) {
    span.fields.emplace_back("original_dst",
                             start.original_dst ? endpoint_text(*start.original_dst) : "");
    span.fields.emplace_back("listener_type", "transparent");
    span.fields.emplace_back("listener", settings.name);
  } else if (start.kind == ListenerKind::Unix) {
    span.fields.emplace_back("listener_type", "unix");
    span.fields.emplace_back("listener", settings.name);
    span.fields.emplace_back("socket_path", settings.socket_path);
  }
  return span;
}

}  // namespace

Task<void> connection_task(base::StreamPtr stream, ConnectionStart start, ConnectionGuard guard) {
  const auto started = std::chrono::steady_clock::now();
  const auto& settings = *start.settings;
  const bool is_unix = start.kind == ListenerKind::Unix;
  const tcp::endpoint peer = is_unix ? tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)
                                     : start.peer.value_or(tcp::endpoint());
  // Texts for events only: nothing is formatted for a connection that
  // emits none, and nothing stays in this frame while the session runs.
  const auto peer_text = [&peer] { return endpoint_text(peer); };

  if (settings.tls) {
    auto server_config = build_server_config(*settings.tls);
    if (!server_config) {
      const std::string error = server_config.error().to_string();
      if (is_unix) {
        base::error(kSupervisorTarget,
                    fmt::format("TLS config error for unix connection: {}", error));
      } else {
        base::error(kSupervisorTarget, fmt::format("TLS config error: {}", error),
                    {{"peer", peer_text()}});
      }
      co_return;  // the guard lowers the counts; the stream closes
    }
    auto secured = co_await bounded_tls_accept(std::move(*server_config), std::move(stream),
                                               settings.handshake_timeout, start.token);
    if (!secured) {
      const std::string error = secured.error().to_string();
      if (is_unix) {
        base::debug(kSupervisorTarget,
                    fmt::format("TLS accept failed for unix connection: {}", error));
      } else {
        base::debug(kSupervisorTarget, fmt::format("TLS accept failed: {}", error),
                    {{"peer", peer_text()}});
      }
      co_return;
    }
    stream = std::move(*secured);
  }

  // Every event of the session carries the connection's span; it is built
  // only when events go somewhere.
  std::optional<base::Span> span;
  if (base::event_enabled(base::Level::Error)) span = connection_span(start, peer_text());
  auto served = co_await base::until_cancelled(
      start.token,
      serve_reporting(std::move(stream), connection_config(start, peer), span ? &*span : nullptr));
  server::SessionReport report = served ? std::move(*served) : cancellation_report();
  guard.release_active();

  if (base::event_enabled(base::Level::Info)) {
    if (!span) span = connection_span(start, peer_text());
    const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    const std::string protocol = base::debug_option(report.protocol);
    const std::string target = base::debug_option(report.target);
    const auto outcome = server::debug_name(report.outcome);
    switch (start.kind) {
      case ListenerKind::Tcp:
        base::info(kSupervisorTarget, "connection completed",
                   {{"protocol", protocol},
                    {"target", target},
                    {"route", report.route},
                    {"outcome", outcome},
                    {"bytes_upstream", report.bytes_upstream},
                    {"bytes_downstream", report.bytes_downstream},
                    {"duration_ms", duration_ms}},
                   &*span);
        break;
      case ListenerKind::Transparent:
        base::info(kSupervisorTarget, "transparent connection completed",
                   {{"protocol", protocol},
                    {"target", target},
                    {"original_dst",
                     start.original_dst ? endpoint_text(*start.original_dst) : std::string()},
                    {"route", report.route},
                    {"outcome", outcome},
                    {"bytes_upstream", report.bytes_upstream},
                    {"bytes_downstream", report.bytes_downstream},
                    {"duration_ms", duration_ms}},
                   &*span);
        break;
      case ListenerKind::Unix:
        base::info(kSupervisorTarget, "unix connection completed",
                   {{"protocol", protocol},
                    {"target", target},
                    {"route", report.route},
                    {"outcome", outcome},
                    {"bytes_upstream", report.bytes_upstream},
                    {"bytes_downstream", report.bytes_downstream},
                    {"duration_ms", duration_ms}},
                   &*span);
        break;
    }
  }
  guard.release_slot();
}

}  // namespace wayvane::runtime
