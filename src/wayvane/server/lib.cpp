#include "wayvane/server/lib.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/text.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/routing/router.h"
#include "wayvane/server/accept.h"
#include "wayvane/server/execute.h"

namespace wayvane::server {

namespace {

using base::Task;

// A stage whose caller abandoned it may still come back with a value: an
// operation cancelled under it returns its error like any other. Such a
// session is the caller's to report; it must not be counted here too. Given
// the calling coroutine's cancellation state (no frame of its own).
void stop_if_abandoned(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::unique_ptr<SessionReport> accept_failed_report(SessionOutcome outcome,
                                                    FailureCategory failure) {
  auto report = std::make_unique<SessionReport>();
  report->route = "unknown";
  report->outcome = outcome;
  report->failure = failure;
  return report;
}

void emit_completed(const SessionReport& report, const base::Span* span) {
  if (!base::event_enabled(base::Level::Info)) return;
  const std::string failure =
      report.failure ? fmt::format("Some({})", debug_name(*report.failure)) : "None";
  const std::string reason =
      report.selection_reason ? fmt::format("Some({})", core::debug_name(*report.selection_reason))
                              : "None";
  base::info("wayvane_server", "connection completed",
             {{"outcome", debug_name(report.outcome)},
              {"failure", failure},
              {"protocol", base::debug_option(report.protocol)},
              {"target", base::debug_option(report.target)},
              {"route", report.route},
              {"rule", base::debug_option(report.rule)},
              {"upstream_group", base::debug_option(report.upstream_group)},
              {"upstream", base::debug_option(report.upstream)},
              {"selection_reason", reason},
              {"bytes_upstream", report.bytes_upstream},
              {"bytes_downstream", report.bytes_downstream}},
             span);
}

// The accept stage under the handshake timeout. A session that ends there
// comes back as its report; an accepted one as its execution, made but not
// started, which the accepted session has moved into. Its own frame, so that
// nothing of the handshake stays in memory while the session runs on, and
// small results: the caller's frame holds them for the whole session.
struct Accepted {
  std::optional<Task<std::unique_ptr<SessionReport>>> execution;  // absent: ended there
  std::unique_ptr<SessionReport> report;  // of a session that ended in the accept stage
};

Task<Accepted> accept_stage(base::StreamPtr stream, const ConnectionConfig& config,
                            const PeerAddr& peer, const base::Span* span, OpenTunnel* hand_over,
                            base::TaskStop* stop) {
  static const std::vector<core::ProtocolId> kNoProtocols;
  const auto& protocols = config.protocols ? *config.protocols : kNoProtocols;
  auto accepted = co_await base::with_deadline(
      stop, config.handshake_timeout,
      accept(std::move(stream), protocols, config.auth, config.shadowsocks, config.trojan, span,
             config.shadowsocks_metrics.get()));
  stop_if_abandoned(co_await boost::asio::this_coro::cancellation_state);
  Accepted result;
  if (!accepted) {
    result.report =
        accept_failed_report(SessionOutcome::HandshakeTimedOut, FailureCategory::HandshakeTimeout);
  } else if (!*accepted) {
    if (accepted->error().kind() == AcceptError::Kind::AuthenticationFailed) {
      if (config.metrics) config.metrics->record_auth_failure();
      result.report = accept_failed_report(SessionOutcome::AuthenticationFailed,
                                           FailureCategory::Authentication);
    } else {
      result.report =
          accept_failed_report(SessionOutcome::ClientProtocolError, FailureCategory::Protocol);
    }
  } else {
    result.execution.emplace(execute(std::move(**accepted), config, peer, span, hand_over, stop));
  }
  co_return result;
}

// Counts the finished session and, for one that passed the accept stage,
// emits "connection completed".
void finish(const ConnectionConfig& config, const SessionReport& report, bool passed_accept,
            const base::Span* span) {
  if (config.metrics) config.metrics->record_session(report);
  if (config.shadowsocks_metrics && report.protocol == "shadowsocks") {
    config.shadowsocks_metrics->tcp_sessions_active.fetch_sub(1, std::memory_order_relaxed);
    config.shadowsocks_metrics->tcp_active_flows.fetch_sub(1, std::memory_order_relaxed);
  }
  if (passed_accept) emit_completed(report, span);
}

}  // namespace

// Every local here lives in the frame for the whole session: keep them few
// and small.
Task<std::unique_ptr<SessionReport>> serve_connection_boxed(base::StreamPtr stream,
                                                            const ConnectionConfig& config,
                                                            PeerAddr peer, const base::Span* span,
                                                            OpenTunnel* hand_over,
                                                            base::TaskStop* stop) {
  if (config.metrics) config.metrics->record_session_start();
  auto accepted = co_await accept_stage(std::move(stream), config, peer, span, hand_over, stop);
  if (!accepted.execution) {
    finish(config, *accepted.report, false, span);
    co_return std::move(accepted.report);
  }
  accepted.report = co_await std::move(*accepted.execution);
  if (!accepted.report) co_return nullptr;  // handed over
  stop_if_abandoned(co_await boost::asio::this_coro::cancellation_state);
  finish(config, *accepted.report, true, span);
  co_return std::move(accepted.report);
}

std::unique_ptr<SessionReport> finish_handed_over(OpenTunnel& tunnel,
                                                  const core::RelayResult& result,
                                                  const ConnectionConfig& config,
                                                  const base::Span* span) {
  auto report = relayed(tunnel, result, span);
  finish(config, *report, true, span);
  return report;
}

Task<SessionReport> serve_connection(base::StreamPtr stream, ConnectionConfig config,
                                     const base::Span* span) {
  auto report = co_await serve_connection_boxed(std::move(stream), config, config.peer_addr, span);
  co_return std::move(*report);
}

}  // namespace wayvane::server
