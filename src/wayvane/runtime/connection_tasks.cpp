#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include <optional>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/text.h"
#include "wayvane/core/relay.h"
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

// The server handshake, bounded by the listener's handshake timeout; a stop
// of the connection (its task is cancelled) ends it too, so an idle client
// does not hold a stop.
Task<TlsAccepted> bounded_tls_accept(std::shared_ptr<const transport::tls::ServerConfig> config,
                                     base::StreamPtr stream, std::chrono::nanoseconds limit,
                                     base::TaskStop* stop) {
  std::expected<TlsAccepted, base::Elapsed> timed;
  try {
    timed = co_await base::with_deadline(
        stop, limit, transport::tls::tls_accept(std::move(config), std::move(stream)));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    timed = TlsAccepted(std::unexpected(tls_interrupted("connection cancelled")));
  }
  // A stop shows as the cancelled socket operation's error, or as that
  // error thrown: either way it is the stop that ended the handshake.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(tls_interrupted("connection cancelled"));
  }
  if (!timed) co_return std::unexpected(tls_interrupted("TLS handshake timed out"));
  co_return std::move(*timed);
}

server::SessionReport cancellation_report() {
  server::SessionReport report;
  report.outcome = server::SessionOutcome::Cancelled;
  report.failure = server::FailureCategory::Cancelled;
  return report;
}

// serve_connection reports every failure in its report; what escapes it
// anyway is logged and reported as an internal failure.
std::unique_ptr<server::SessionReport> escaped_failure_report(std::string_view what) {
  base::error(kSupervisorTarget, fmt::format("connection task failed: {}", what));
  auto report = std::make_unique<server::SessionReport>();
  report->route = "unknown";
  report->outcome = server::SessionOutcome::RelayFailed;
  report->failure = server::FailureCategory::Internal;
  return report;
}

tcp::endpoint client_endpoint(const ConnectionStart& start) {
  if (start.kind == ListenerKind::Unix) {
    return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  }
  return start.peer.value_or(tcp::endpoint());
}

// The span of a connection's events.
base::Span connection_span(const ConnectionStart& start) {
  const auto& settings = *start.settings;
  base::Span span{"conn", {{"id", start.id}, {"peer", endpoint_text(client_endpoint(start))}}};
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

// A TLS failure before the session: "{what}: {error}" with the peer, or
// "{what} for unix connection: {error}" without fields on a Unix listener.
void log_tls_failure(base::Level level, const ConnectionStart& start, std::string_view what,
                     const std::string& error) {
  if (!base::event_enabled(level)) return;
  if (start.kind == ListenerKind::Unix) {
    base::emit_event(level, kSupervisorTarget,
                     fmt::format("{} for unix connection: {}", what, error));
  } else {
    base::emit_event(level, kSupervisorTarget, fmt::format("{}: {}", what, error),
                     {{"peer", endpoint_text(client_endpoint(start))}});
  }
}

// The TLS server side of a TLS listener's connection: the secured stream,
// or null when the configuration does not build or the handshake fails
// (both logged). A coroutine of its own, so that none of this stays in the
// connection task's frame while the session runs.
Task<base::StreamPtr> secure(base::StreamPtr stream, const ConnectionStart& start,
                             base::TaskStop* stop) {
  const auto& settings = *start.settings;
  auto server_config = build_server_config(*settings.tls);
  if (!server_config) {
    log_tls_failure(base::Level::Error, start, "TLS config error",
                    server_config.error().to_string());
    co_return nullptr;
  }
  auto secured = co_await bounded_tls_accept(std::move(*server_config), std::move(stream),
                                             settings.handshake_timeout, stop);
  if (!secured) {
    log_tls_failure(base::Level::Debug, start, "TLS accept failed", secured.error().to_string());
    co_return nullptr;
  }
  co_return std::move(*secured);
}

// The task's own completion event, in `span` when given (the connection's,
// made from `start`), else in one made here.
void emit_completed(const ConnectionStart& start, std::chrono::steady_clock::time_point started,
                    const server::SessionReport& report, const base::Span* given) {
  if (!base::event_enabled(base::Level::Info)) return;
  std::optional<base::Span> made;
  if (!given) made = connection_span(start);
  const base::Span& span = given ? *given : *made;
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
  const std::string protocol = base::debug_option(report.protocol);
  const std::string target = base::debug_option(report.target);
  const auto outcome = core::debug_name(report.outcome);
  if (start.kind == ListenerKind::Transparent) {
    base::info(
        kSupervisorTarget, "transparent connection completed",
        {{"protocol", protocol},
         {"target", target},
         {"original_dst", start.original_dst ? endpoint_text(*start.original_dst) : std::string()},
         {"route", report.route},
         {"outcome", outcome},
         {"bytes_upstream", report.bytes_upstream},
         {"bytes_downstream", report.bytes_downstream},
         {"duration_ms", duration_ms}},
        &span);
    return;
  }
  base::info(
      kSupervisorTarget,
      start.kind == ListenerKind::Unix ? "unix connection completed" : "connection completed",
      {{"protocol", protocol},
       {"target", target},
       {"route", report.route},
       {"outcome", outcome},
       {"bytes_upstream", report.bytes_upstream},
       {"bytes_downstream", report.bytes_downstream},
       {"duration_ms", duration_ms}},
      &span);
}

// The end of a connection: the live count lowered before the completion
// event, the listener's slot after it. `report` null: the session was
// stopped.
void end_connection(const ConnectionStart& start, ConnectionGuard& guard,
                    std::chrono::steady_clock::time_point started,
                    const server::SessionReport* report, const base::Span* span) {
  guard.release_active();
  emit_completed(start, started, report ? *report : cancellation_report(), span);
  guard.release_slot();
}

// A tunnel between two plain sockets, relayed on completion handlers after
// its connection task has returned: it holds what the task held (the start,
// the guard with the tracker's count, the report and the lease) and ends the
// session as the task would have, when the relay ends or is stopped.
class HandedOverEnd final : public core::RelayEnd {
 public:
  HandedOverEnd(ConnectionStart start, ConnectionGuard guard,
                std::chrono::steady_clock::time_point started, server::OpenTunnel tunnel)
      : start_(std::move(start)),
        guard_(std::move(guard)),
        started_(started),
        tunnel_(std::move(tunnel)) {}

  void relayed(const core::RelayResult& result, bool stopped) override {
    // Nothing may escape into the runtime's loop: a task's escaping
    // exception is dropped too.
    try {
      // The span is made again; it holds only what `start` says.
      std::optional<base::Span> span;
      if (base::event_enabled(base::Level::Error)) span = connection_span(start_);
      std::unique_ptr<server::SessionReport> report;
      if (!stopped) {
        try {
          report =
              server::finish_handed_over(tunnel_, result, *start_.config, span ? &*span : nullptr);
        } catch (const std::exception& e) {
          report = escaped_failure_report(e.what());
        }
      }
      tunnel_.lease.reset();
      tunnel_.report.reset();
      end_connection(start_, guard_, started_, report.get(), span ? &*span : nullptr);
    } catch (...) {
    }
  }

  base::CancellationToken::Registration stop;

 private:
  ConnectionStart start_;
  ConnectionGuard guard_;
  std::chrono::steady_clock::time_point started_;
  server::OpenTunnel tunnel_;  // the report and the lease; the streams are the relay's
};

void relay_handed_over(server::OpenTunnel tunnel, ConnectionStart start, ConnectionGuard guard,
                       std::chrono::steady_clock::time_point started, base::Executor ex) {
  auto client = std::move(tunnel.client);
  auto upstream = std::move(tunnel.upstream);
  const std::optional<base::CancellationToken> token = start.stop;
  auto end = std::make_unique<HandedOverEnd>(std::move(start), std::move(guard), started,
                                             std::move(tunnel));
  // The relay cannot end before this returns: its completions run on `ex`,
  // which is running this.
  HandedOverEnd& handed = *end;
  const auto relay =
      core::start_relay(std::move(client), std::move(upstream), std::move(ex), std::move(end));
  if (token) {
    handed.stop = token->on_cancel([relay] {
      if (auto running = relay.lock()) running->stop();
    });
  }
}

}  // namespace

// Spawned with the connections token as its stop (spawn_self_counted): a
// stop cancels the session under it, and the task reports it as cancelled.
// Every local here lives in the frame until the session ends or its tunnel
// is handed over: keep them few.
Task<void> connection_task(base::StreamPtr stream, ConnectionStart start, ConnectionGuard guard,
                           base::TaskStop* stop) {
  const auto started = std::chrono::steady_clock::now();
  if (start.settings->tls) {
    stream = co_await secure(std::move(stream), start, stop);
    if (!stream) co_return;  // the guard lowers the counts; the stream is closed
  }
  // Every event of the session carries the connection's span; it is built
  // only when events go somewhere.
  std::optional<base::Span> span;
  if (base::event_enabled(base::Level::Error)) span = connection_span(start);
  // A tunnel between two plain sockets comes back here before its relay.
  server::OpenTunnel handed;
  // The session borrows the listener's configuration, which `start` holds.
  auto session =
      server::serve_connection_boxed(std::move(stream), *start.config, client_endpoint(start),
                                     span ? &*span : nullptr, &handed, stop);
  // The session's report, or the one made for a session that did not end
  // on its own.
  std::unique_ptr<server::SessionReport> report;
  try {
    report = co_await std::move(session);
    // A stopped session is reported as cancelled, however it came back.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) {
      if (!report) {
        // No frame, task or span stays alive while the tunnel relays.
        relay_handed_over(std::move(handed), std::move(start), std::move(guard), started,
                          co_await asio::this_coro::executor);
        co_return;
      }
      end_connection(start, guard, started, report.get(), span ? &*span : nullptr);
      co_return;
    }
    report.reset();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) report = escaped_failure_report(e.what());
  } catch (const std::exception& e) {
    report = escaped_failure_report(e.what());
  }
  handed = server::OpenTunnel{};  // a stopped tunnel closes before its end is reported
  end_connection(start, guard, started, report.get(), span ? &*span : nullptr);
}

}  // namespace wayvane::runtime
