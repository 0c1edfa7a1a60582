// What the end of a session is reported as (`SessionReport`, with its
// `SessionOutcome` and `FailureCategory`) and the sink it is reported to
// (`SessionMetrics`). The connection server produces the reports and the
// metrics registry implements the sink; both stand on this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/core/types.h"

namespace wayvane::core {

// How a session ended. The codes are stable (events, metrics).
enum class SessionOutcome : std::uint8_t {
  Completed = 0,
  ClientProtocolError = 1,
  AuthenticationFailed = 2,
  HandshakeTimedOut = 3,
  RouteFailed = 4,
  RelayFailed = 5,
  Cancelled = 6,
};
std::string_view debug_name(SessionOutcome outcome);
// Codes 1 to 5: counted as failures by the metrics registry.
bool is_failure(SessionOutcome outcome);

enum class FailureCategory : std::uint8_t {
  Protocol = 0,
  Authentication = 1,
  HandshakeTimeout = 2,
  Dns = 3,
  ConnectionRefused = 4,
  NetworkUnreachable = 5,
  HostUnreachable = 6,
  RouteTimeout = 7,
  RouteHop = 8,
  UpstreamAuthentication = 9,
  PolicyDenied = 10,
  Relay = 11,
  Cancelled = 12,
  Internal = 13,
};
std::string_view debug_name(FailureCategory category);

// The record of one finished session, produced exactly once per connection.
struct SessionReport {
  std::string route;
  std::optional<std::string> protocol;
  std::optional<std::string> target;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  std::uint64_t bytes_upstream = 0;
  std::uint64_t bytes_downstream = 0;
  std::optional<SelectionReason> selection_reason;
  SessionOutcome outcome = SessionOutcome::Completed;
  std::optional<FailureCategory> failure;

  // A session refused by policy: route "reject", failure PolicyDenied.
  static SessionReport rejected(std::optional<std::string> protocol, std::string target,
                                std::string rule);
};

// The sink the connection server counts sessions through. Shared by every
// connection of a service; each operation may be called from any thread, must
// not block and cannot fail.
class SessionMetrics {
 public:
  virtual ~SessionMetrics() = default;
  // Once at the start of every session, before the accept stage.
  virtual void record_session_start() = 0;
  // Once at the end of every session that recorded its start.
  virtual void record_session(const SessionReport& report) = 0;
  // action: "direct" or "upstream"; outcome: "selected".
  virtual void record_route_decision(std::string_view rule, std::string_view action,
                                     std::string_view outcome) = 0;
  // outcome: "success".
  virtual void record_upstream_open(std::string_view protocol, std::string_view outcome) = 0;
  virtual void record_upstream_failure(std::string_view protocol, std::string_view reason) = 0;
  virtual void record_auth_failure() = 0;
};

}  // namespace wayvane::core
