#include "wayvane/server/lib.h"

#include <fmt/format.h>

#include "wayvane/base/events.h"
#include "wayvane/base/text.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/routing/router.h"
#include "wayvane/server/accept.h"
#include "wayvane/server/execute.h"
#include "wayvane/server/timeouts.h"

namespace wayvane::server {

namespace {

using base::Task;

SessionReport accept_failed_report(SessionOutcome outcome, FailureCategory failure) {
  SessionReport report;
  report.route = "unknown";
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

void emit_completed(const SessionReport& report) {
  if (!base::event_enabled(base::Level::Info)) return;
  const std::string failure =
      report.failure ? fmt::format("Some({})", debug_name(*report.failure)) : "None";
  const std::string reason =
      report.selection_reason
          ? fmt::format("Some({})", routing::debug_name(*report.selection_reason))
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
              {"bytes_downstream", report.bytes_downstream}});
}

}  // namespace

Task<SessionReport> serve_connection(base::StreamPtr stream, ConnectionConfig config) {
  if (config.metrics) config.metrics->record_session_start();

  static const std::vector<core::ProtocolId> kNoProtocols;
  const auto& protocols = config.protocols ? *config.protocols : kNoProtocols;
  auto accepted = co_await within(
      config.handshake_timeout,
      accept(std::move(stream), protocols, config.auth, config.shadowsocks, config.trojan));

  SessionReport report;
  bool passed_accept = false;
  if (!accepted) {
    report =
        accept_failed_report(SessionOutcome::HandshakeTimedOut, FailureCategory::HandshakeTimeout);
  } else if (!*accepted) {
    if (accepted->error().kind() == AcceptError::Kind::AuthenticationFailed) {
      if (config.metrics) config.metrics->record_auth_failure();
      report = accept_failed_report(SessionOutcome::AuthenticationFailed,
                                    FailureCategory::Authentication);
    } else {
      report = accept_failed_report(SessionOutcome::ClientProtocolError, FailureCategory::Protocol);
    }
  } else {
    passed_accept = true;
    report = co_await execute(std::move(**accepted), config);
  }

  if (config.metrics) config.metrics->record_session(report);
  if (config.shadowsocks_metrics && report.protocol == "shadowsocks") {
    config.shadowsocks_metrics->tcp_sessions_active.fetch_sub(1, std::memory_order_relaxed);
    config.shadowsocks_metrics->tcp_active_flows.fetch_sub(1, std::memory_order_relaxed);
  }
  if (passed_accept) emit_completed(report);
  co_return report;
}

}  // namespace wayvane::server
