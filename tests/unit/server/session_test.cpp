/*
 * Checks how SessionOpenError sorts connect and chain failures into a kind, a failure category, a
 * reason label and a debug string. It then checks the session report builders and the outcome
 * helpers, and that a target address survives conversion to a socks address and back. The error
 * cases are table-driven, and each row's debug string names the failing row in every check
 * message.
 */
#include <gtest/gtest.h>

#include "wayvane/server/session.h"

namespace wayvane::server {
namespace {

TEST(SessionOpenError, ConversionsCategoriesAndLabels) {
  using K = SessionOpenError::Kind;
  // One row holds the error under test and the four values it must produce.
  struct Case {
    SessionOpenError error;
    K kind;
    FailureCategory category;
    std::string_view label;
    std::string debug;
  };
  // The dereference assumes the literal parses; the reserved-address row's debug text must echo
  // this address back.
  const auto ip = *core::parse_ip_address("10.0.0.1");
  // Only refused, timed-out and DNS connect errors keep a kind of their own. TLS, reserved-address
  // and chain-shape errors all fall to Other, with label "io" and category Relay. Hop failures
  // become Handshake with the hop index and an inner cause: a connect failure at hop 0 keeps
  // ConnectionRefused as its cause, while a handshake failure's message "boom" turns into Other.
  const Case cases[] = {
      {SessionOpenError::from(core::ConnectError::refused()), K::ConnectionRefused,
       FailureCategory::ConnectionRefused, "connection_refused", "ConnectionRefused"},
      {SessionOpenError::from(core::ConnectError::timed_out()), K::Timeout,
       FailureCategory::RouteTimeout, "timeout", "Timeout"},
      {SessionOpenError::from(core::ConnectError::dns("nx")), K::Dns, FailureCategory::Dns, "dns",
       "Dns"},
      {SessionOpenError::from(core::ConnectError::tls("bad")), K::Other, FailureCategory::Relay,
       "io", "Other(\"TLS handshake failed\")"},
      {SessionOpenError::from(core::ConnectError::reserved_address(ip)), K::Other,
       FailureCategory::Relay, "io", "Other(\"reserved target: 10.0.0.1\")"},
      {SessionOpenError::from(core::ChainError::empty_chain()), K::Other, FailureCategory::Relay,
       "io", "Other(\"empty chain\")"},
      {SessionOpenError::from(core::ChainError::invalid_chain("x")), K::Other,
       FailureCategory::Relay, "io", "Other(\"invalid chain: x\")"},
      {SessionOpenError::from(core::ChainError::handshake_failed(1, "socks5", "boom")),
       K::Handshake, FailureCategory::RouteHop, "handshake",
       "Handshake { hop: 1, cause: Other(\"boom\") }"},
      {SessionOpenError::from(
           core::ChainError::connect_failed(0, "h:1", core::ConnectError::refused())),
       K::Handshake, FailureCategory::RouteHop, "handshake",
       "Handshake { hop: 0, cause: ConnectionRefused }"},
      {SessionOpenError(K::AuthFailed), K::AuthFailed, FailureCategory::UpstreamAuthentication,
       "auth_failed", "AuthFailed"},
      {SessionOpenError(K::PolicyDenied), K::PolicyDenied, FailureCategory::PolicyDenied,
       "policy_denied", "PolicyDenied"},
  };
  // The last check compares the debug text itself, so it needs no extra message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
    EXPECT_EQ(c.error.failure_category(), c.category) << c.debug;
    EXPECT_EQ(c.error.reason_label(), c.label) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(SessionReport, BuildersAndOutcomeCodes) {
  // A Dns open error gives outcome RouteFailed, keeps the route passed in ("error"), takes its
  // failure category from the error and counts no bytes in either direction.
  auto failed = open_failed_report(SessionOpenError(SessionOpenError::Kind::Dns), "socks5",
                                   "example.com:443", "error");
  EXPECT_EQ(failed.route, "error");
  EXPECT_EQ(failed.outcome, SessionOutcome::RouteFailed);
  EXPECT_EQ(failed.failure, FailureCategory::Dns);
  EXPECT_EQ(failed.bytes_upstream + failed.bytes_downstream, 0u);
  // rejected fixes the route to "reject", keeps the rule name, sets PolicyDenied and leaves
  // protocol empty because nullopt was passed.
  auto rejected = SessionReport::rejected(std::nullopt, "a:1", "block-ads");
  EXPECT_EQ(rejected.route, "reject");
  EXPECT_EQ(rejected.rule, "block-ads");
  EXPECT_EQ(rejected.failure, FailureCategory::PolicyDenied);
  EXPECT_FALSE(rejected.protocol);
  // A cancelled session is not counted as a failure, just like a completed one.
  EXPECT_FALSE(is_failure(SessionOutcome::Completed));
  EXPECT_FALSE(is_failure(SessionOutcome::Cancelled));
  EXPECT_TRUE(is_failure(SessionOutcome::RelayFailed));
  EXPECT_EQ(debug_name(SessionOutcome::HandshakeTimedOut), "HandshakeTimedOut");
  EXPECT_EQ(debug_name(FailureCategory::UpstreamAuthentication), "UpstreamAuthentication");
}

TEST(SocksAddrConversion, RoundTrips) {
  // One case each for IPv4, bracketed IPv6 and domain-name targets.
  for (const char* text : {"10.0.0.1:80", "[2001:db8::1]:443", "example.com:53"}) {
    auto target = *core::TargetAddr::from_str(text);
    EXPECT_EQ(socks_addr_to_target(target_to_socks_addr(target)), target) << text;
  }
}

}  // namespace
}  // namespace wayvane::server
