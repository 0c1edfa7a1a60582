/*
 * Maps the session outcome and failure category enums to their debug names, decides which outcomes
 * count as failures, and builds the report for a session refused by policy. Each debug_name switch
 * returns the enumerator's own name. A value that matches no enumerator falls through to
 * "Unknown". SessionReport::rejected fills only route, protocol, target, rule, outcome and
 * failure, so the byte counts stay zero and the upstream and selection fields stay empty.
 */
#include "wayvane/core/session_metrics.h"

namespace wayvane::core {

std::string_view debug_name(SessionOutcome outcome) {
  switch (outcome) {
    case SessionOutcome::Completed:
      return "Completed";
    case SessionOutcome::ClientProtocolError:
      return "ClientProtocolError";
    case SessionOutcome::AuthenticationFailed:
      return "AuthenticationFailed";
    case SessionOutcome::HandshakeTimedOut:
      return "HandshakeTimedOut";
    case SessionOutcome::RouteFailed:
      return "RouteFailed";
    case SessionOutcome::RelayFailed:
      return "RelayFailed";
    case SessionOutcome::Cancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the enum, e.g. static_cast<SessionOutcome>(7).
  return "Unknown";
}

bool is_failure(SessionOutcome outcome) {
  // Works on the stable codes: 1 (ClientProtocolError) through 5 (RelayFailed) are failures, while
  // Completed (0) and Cancelled (6) are not. Any enumerator added with a code inside 1 to 5
  // becomes a failure without this function changing.
  const auto code = static_cast<std::uint8_t>(outcome);
  return code >= 1 && code <= 5;
}

std::string_view debug_name(FailureCategory category) {
  switch (category) {
    case FailureCategory::Protocol:
      return "Protocol";
    case FailureCategory::Authentication:
      return "Authentication";
    case FailureCategory::HandshakeTimeout:
      return "HandshakeTimeout";
    case FailureCategory::Dns:
      return "Dns";
    case FailureCategory::ConnectionRefused:
      return "ConnectionRefused";
    case FailureCategory::NetworkUnreachable:
      return "NetworkUnreachable";
    case FailureCategory::HostUnreachable:
      return "HostUnreachable";
    case FailureCategory::RouteTimeout:
      return "RouteTimeout";
    case FailureCategory::RouteHop:
      return "RouteHop";
    case FailureCategory::UpstreamAuthentication:
      return "UpstreamAuthentication";
    case FailureCategory::PolicyDenied:
      return "PolicyDenied";
    case FailureCategory::Relay:
      return "Relay";
    case FailureCategory::Cancelled:
      return "Cancelled";
    case FailureCategory::Internal:
      return "Internal";
  }
  // Fallback for a value outside FailureCategory, the same as for SessionOutcome.
  return "Unknown";
}

SessionReport SessionReport::rejected(std::optional<std::string> protocol, std::string target,
                                      std::string rule) {
  SessionReport report;
  report.route = "reject";
  report.protocol = std::move(protocol);
  report.target = std::move(target);
  report.rule = std::move(rule);
  // A policy refusal ends as RouteFailed (code 4), so is_failure counts it, and PolicyDenied
  // records why the route failed.
  report.outcome = SessionOutcome::RouteFailed;
  report.failure = FailureCategory::PolicyDenied;
  return report;
}

}  // namespace wayvane::core
