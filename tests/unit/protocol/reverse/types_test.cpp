// Settings validation, the credential helpers, the counters and the default
// resolver of the reverse tunnels.
#include <gtest/gtest.h>

#include "wayvane/protocol/reverse/types.h"

namespace wayvane::protocol::reverse {
namespace {

// make_address throws on text that is not an IP address.
Endpoint ep(const char* ip, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

TEST(ReverseTypes, AuthTextHelpers) {
  // Everything after the first colon is masked: "alice:pa:ss" becomes "alice:****". Text without a
  // colon is masked whole, and empty text stays empty.
  const std::pair<const char*, const char*> redacted[] = {
      {"alice:pa:ss", "alice:****"}, {":secret", ":****"}, {"alice", "****"}, {"", ""}};
  for (const auto& [input, expected] : redacted) EXPECT_EQ(redact_auth(input), expected) << input;

  // The split is at the first colon, so "a:b:c" gives "a" and "b:c". Without a colon the password
  // is empty.
  const std::tuple<const char*, const char*, const char*> parsed[] = {
      {"alice:", "alice", ""}, {"a:b:c", "a", "b:c"}, {"alice", "alice", ""}};
  for (const auto& [input, user, password] : parsed) {
    EXPECT_EQ(parse_auth_str(input),
              std::make_pair(std::string_view(user), std::string_view(password)))
        << input;
  }
}

TEST(ReverseTypes, MetricsKeepShortErrorsAndNeverGoBelowZero) {
  ReverseMetrics metrics;
  std::string long_text;
  // 300 two-byte characters make 600 bytes; the stored text keeps 256 whole characters (512 bytes)
  // and appends a single ellipsis.
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";  // two bytes each
  metrics.record_error(long_text);
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += "\u00e9";
  EXPECT_EQ(metrics.last_error(), expected + "\u2026");
  metrics.record_error("short");
  EXPECT_EQ(metrics.last_error(), "short");

  // Closing with nothing active leaves the gauge at 0 instead of wrapping below it.
  metrics.record_control_closed();
  EXPECT_EQ(metrics.control_active.load(), 0u);

  metrics.record_auth_failure("authentication failed");
  metrics.record_control_rejected("max_control_connections");
  // An auth failure also counts as a rejected control connection, so one call of each gives 2; the
  // last error is the later reason.
  EXPECT_EQ(metrics.control_rejected_total.load(), 2u);
  EXPECT_EQ(metrics.auth_failures_total.load(), 1u);
  EXPECT_EQ(metrics.last_error(), "max_control_connections");

  // The Ready total, read at index 3, saturates at the maximum instead of wrapping when 5 more is
  // added.
  metrics.record_state_duration(ControlState::Ready, std::numeric_limits<std::uint64_t>::max());
  metrics.record_state_duration(ControlState::Ready, 5);
  EXPECT_EQ(metrics.state_durations_ms()[3], std::numeric_limits<std::uint64_t>::max());
}

TEST(ReverseTypes, ServerValidationAndAllowlist) {
  struct Case {
    const char* name;
    std::optional<Endpoint> external;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::vector<Endpoint>> allow;
    std::string error;  // empty: valid
  };
  // The text for a non-loopback external bind without a full set of credentials; an empty password
  // counts as missing.
  const std::string auth_text =
      "invalid configuration: reverse server external_bind=0.0.0.0:9000 is non-loopback but no "
      "authentication is configured; set auth_username/auth_password or bind to loopback";
  // The text for a non-loopback external bind with credentials but no allowlist. The "empty
  // password" case, which also has no allowlist, gets the auth text, so credentials are checked
  // first.
  const std::string allow_text =
      "invalid configuration: reverse server external_bind=0.0.0.0:9000 is non-loopback but "
      "allow_bind is empty; configure an explicit allowlist";
  const Case cases[] = {
      {"no external listener", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"loopback 127.0.0.2", ep("127.0.0.2", 9000), std::nullopt, std::nullopt, std::nullopt, ""},
      {"loopback ::1", ep("::1", 9000), std::nullopt, std::nullopt, std::nullopt, ""},
      {"credentials without allowlist", ep("0.0.0.0", 9000), "u", "p", std::nullopt, allow_text},
      {"empty password", ep("0.0.0.0", 9000), "u", "", std::nullopt, auth_text},
      {"everything set", ep("0.0.0.0", 9000), "u", "p", std::vector{ep("0.0.0.0", 9000)}, ""},
  };
  for (const auto& c : cases) {
    ReverseServerConfig config;
    config.external_bind = c.external;
    config.auth_username = c.user;
    config.auth_password = c.password;
    config.allow_bind = c.allow;
    const auto valid = config.validate();
    EXPECT_EQ(valid ? std::string() : valid.error().to_string(), c.error) << c.name;
  }

  ReverseServerConfig config;
  // With no allowlist every address is allowed.
  EXPECT_TRUE(config.is_bind_allowed(ep("10.0.0.1", 1)));
  config.allow_bind = std::vector{ep("127.0.0.1", 9000)};
  // A set list matches address and port exactly, so port 9001 is refused.
  EXPECT_TRUE(config.is_bind_allowed(ep("127.0.0.1", 9000)));
  EXPECT_FALSE(config.is_bind_allowed(ep("127.0.0.1", 9001)));
  config.allow_bind->clear();
  // An emptied list allows every address again, just like an absent one.
  EXPECT_TRUE(config.is_bind_allowed(ep("127.0.0.1", 9001)));
}

TEST(ReverseTypes, DefaultResolverNeedsHostAndPort) {
  // A host alone is not enough; the port is required too.
  EXPECT_EQ(DefaultTargetResolver("example.com", std::nullopt).resolve().error(),
            "no default target configured");
  const auto resolved = DefaultTargetResolver("example.com", 80).resolve();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->host, "example.com");
  EXPECT_EQ(resolved->port, 80);
}

TEST(ReverseTypes, MillisecondLimitsSaturate) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // 1500 gives exactly 1500ms.
  EXPECT_EQ(limit_of_ms(1500), 1500ms);
  // The largest input saturates to a limit over 100 years instead of overflowing.
  const auto huge = limit_of_ms(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge, 24h * 365 * 100);
  // A deadline built from it still lies ahead.
  const auto now = Clock::now();
  // Adding the limit to the current time still gives a later time point, so deadlines built from
  // it do not wrap.
  EXPECT_GT(now + huge, now);
}

}  // namespace
}  // namespace wayvane::protocol::reverse
