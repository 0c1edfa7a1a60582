/*
 * Turns connect and chain failures into session-open errors, then reads each such error three
 * ways: as a metrics failure category, as a short reason label, and as debug text. It also builds
 * the route-failed session report from one of these errors, builds accept-stage errors and their
 * display text, and converts SOCKS addresses to and from route targets. A chain failure nests the
 * translated connect failure as the cause of a Handshake error, so one value carries both the
 * failing hop and the underlying reason.
 */
#include "wayvane/server/session.h"

#include <fmt/format.h>

#include "wayvane/base/text.h"
#include "wayvane/udp/flow.h"

namespace wayvane::server {

// The cause is held through a shared pointer to const, so copies of the outer error share one
// cause instead of duplicating the chain of nested errors.
SessionOpenError SessionOpenError::handshake(std::size_t hop, SessionOpenError cause) {
  SessionOpenError e(Kind::Handshake);
  e.hop_ = hop;
  e.cause_ = std::make_shared<const SessionOpenError>(std::move(cause));
  return e;
}

SessionOpenError SessionOpenError::other(std::string message) {
  SessionOpenError e(Kind::Other);
  e.message_ = std::move(message);
  return e;
}

// The return after the switch is reached only for a kind value outside the listed enumerators; it
// then falls back to an Other error with the connect error's own text.
SessionOpenError SessionOpenError::from(const core::ConnectError& error) {
  using CK = core::ConnectError::Kind;
  switch (error.kind()) {
    case CK::Refused:
      return SessionOpenError(Kind::ConnectionRefused);
    case CK::TimedOut:
      return SessionOpenError(Kind::Timeout);
    case CK::Dns:
      return SessionOpenError(Kind::Dns);
    case CK::Tls:
      return other("TLS handshake failed");
    case CK::ReservedAddress:
      return other(fmt::format("reserved target: {}", core::ip_to_string(error.address())));
    case CK::Io:
      return other(error.io_error()->to_string());
  }
  return other(error.to_string());
}

// For example, a refused connection at hop 2 becomes Handshake { hop 2, cause ConnectionRefused },
// and a failed handshake at that hop becomes Handshake { hop 2, cause Other(error text) }.
SessionOpenError SessionOpenError::from(const core::ChainError& error) {
  using CK = core::ChainError::Kind;
  switch (error.kind()) {
    case CK::ConnectFailed:
      return handshake(error.hop(), from(*error.connect_error()));
    case CK::HandshakeFailed:
      return handshake(error.hop(), other(error.error_text()));
    case CK::EmptyChain:
      return other("empty chain");
    case CK::InvalidChain:
      return other(fmt::format("invalid chain: {}", error.text()));
  }
  return other(error.to_string());
}

// Only the outer kind is read, so a Handshake error reports RouteHop whatever its cause was.
// Internal is returned only when the kind holds a value outside the enumerators.
FailureCategory SessionOpenError::failure_category() const {
  switch (kind_) {
    case Kind::Timeout:
      return FailureCategory::RouteTimeout;
    case Kind::ConnectionRefused:
      return FailureCategory::ConnectionRefused;
    case Kind::NetworkUnreachable:
      return FailureCategory::NetworkUnreachable;
    case Kind::HostUnreachable:
      return FailureCategory::HostUnreachable;
    case Kind::Dns:
      return FailureCategory::Dns;
    case Kind::AuthFailed:
      return FailureCategory::UpstreamAuthentication;
    case Kind::PolicyDenied:
      return FailureCategory::PolicyDenied;
    case Kind::Handshake:
      return FailureCategory::RouteHop;
    case Kind::Other:
      return FailureCategory::Relay;
  }
  return FailureCategory::Internal;
}

// Other has no label of its own and is reported as "io", the same as the fallback after the
// switch.
std::string_view SessionOpenError::reason_label() const {
  switch (kind_) {
    case Kind::Timeout:
      return "timeout";
    case Kind::ConnectionRefused:
      return "connection_refused";
    case Kind::NetworkUnreachable:
      return "network_unreachable";
    case Kind::HostUnreachable:
      return "host_unreachable";
    case Kind::Dns:
      return "dns";
    case Kind::AuthFailed:
      return "auth_failed";
    case Kind::PolicyDenied:
      return "policy_denied";
    case Kind::Handshake:
      return "handshake";
    case Kind::Other:
      return "io";
  }
  return "io";
}

std::string SessionOpenError::debug() const {
  switch (kind_) {
    case Kind::Timeout:
      return "Timeout";
    case Kind::ConnectionRefused:
      return "ConnectionRefused";
    case Kind::NetworkUnreachable:
      return "NetworkUnreachable";
    case Kind::HostUnreachable:
      return "HostUnreachable";
    case Kind::Dns:
      return "Dns";
    case Kind::AuthFailed:
      return "AuthFailed";
    case Kind::PolicyDenied:
      return "PolicyDenied";
    case Kind::Handshake:
      // The doubled braces print literal braces, and the cause's own debug text is nested inside,
      // so a chain of handshake failures prints as nested records.
      return fmt::format("Handshake {{ hop: {}, cause: {} }}", hop_, cause_->debug());
    case Kind::Other:
      return "Other(" + base::debug_quote(message_) + ")";
  }
  return {};
}

// Only route, protocol, target, outcome and failure are set; every other report field keeps its
// default value.
SessionReport open_failed_report(const SessionOpenError& error, std::optional<std::string> protocol,
                                 std::string target, std::string route) {
  SessionReport report;
  report.route = std::move(route);
  report.protocol = std::move(protocol);
  report.target = std::move(target);
  report.outcome = SessionOutcome::RouteFailed;
  report.failure = error.failure_category();
  return report;
}

AcceptError AcceptError::handshake(Cause cause) {
  // Swapped in: g++ 12 takes a variant moved through the constructor here for
  // an uninitialised one (-Wmaybe-uninitialized).
  AcceptError error(Kind::Handshake, {});
  error.cause_.swap(cause);
  return error;
}

// An authentication failure is built with an empty cause, so its fixed text is returned before the
// cause is ever visited.
std::string AcceptError::to_string() const {
  if (kind_ == Kind::AuthenticationFailed) return "authentication failed";
  // A plain-string cause is returned as it stands; every other alternative supplies its own
  // to_string.
  return std::visit(
      [](const auto& cause) -> std::string {
        using T = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return cause;
        } else {
          return cause.to_string();
        }
      },
      cause_);
}

// IPv4 and IPv6 addresses become IP targets, while a domain keeps its name; the return after the
// switch treats an unlisted type as a domain.
core::TargetAddr socks_addr_to_target(const protocol::socks::SocksAddr& addr) {
  using T = protocol::socks::SocksAddr::Type;
  switch (addr.type()) {
    case T::IPv4:
      return core::TargetAddr::from_ip(boost::asio::ip::address_v4(addr.ipv4_bytes()), addr.port());
    case T::IPv6:
      return core::TargetAddr::from_ip(boost::asio::ip::address_v6(addr.ip_bytes()), addr.port());
    case T::Domain:
      return core::TargetAddr::from_domain(addr.name(), addr.port());
  }
  return core::TargetAddr::from_domain(addr.name(), addr.port());
}

// The UDP module's conversion is reused, so the TCP and UDP paths encode targets in the same way.
protocol::socks::SocksAddr target_to_socks_addr(const core::TargetAddr& target) {
  return udp::target_to_socks_addr(target);
}

}  // namespace wayvane::server
