// The metrics registry: the full text of a fresh registry, session and
// labelled recording, provider refresh by growth, label escaping, and exact
// sums under concurrent recording and rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "unit/metrics/fresh_text.h"
#include "wayvane/metrics/registry.h"

namespace wayvane::metrics {
namespace {

using core::SessionOutcome;
using core::SessionReport;

// Provider tests put this into gauges to show that a gauge renders at most the int64 maximum,
// 9223372036854775807, rather than wrapping negative.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The value of the sample whose name and label block are `key`, as text.
std::optional<std::string> sample(const std::string& text, std::string_view key) {
  // Returns the first line whose text is exactly the key followed by a space. So
  // "wayvane_udp_packets_up_total" does not match "wayvane_udp_packets_up_total_total 0", because
  // the next character there is '_' and not ' '.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The size check comes first so that line[key.size()] is always in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      // The value is everything after that one space: "wayvane_config_generation 7" yields "7".
      return line.substr(key.size() + 1);
    }
  }
  // A labelled family with no recorded series has no sample line, so the caller gets nullopt here.
  return std::nullopt;
}

std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::istringstream lines(text);
  std::size_t n = 0;
  // The bool from starts_with adds 0 or 1 to the count.
  for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix);
  return n;
}

// Only the outcome and the two byte counts are set; every other report field keeps its default.
SessionReport report(SessionOutcome outcome, std::uint64_t up = 0, std::uint64_t down = 0) {
  SessionReport r;
  r.outcome = outcome;
  r.bytes_upstream = up;
  r.bytes_downstream = down;
  return r;
}

// Each registry reads its own HTTP/2 block, so tests do not see each other's.
struct Fixture : ::testing::Test {
  // Members are built in declaration order, so this block already exists when the registry below
  // is constructed from it.
  protocol::http::H2ProtocolMetrics h2;
  // The registry reads this fixture's block rather than the process-wide one, so H2 values set by
  // one test never show in another.
  MetricsRegistry registry{h2};
};

using Fresh = Fixture;

// With no providers attached and nothing recorded, the rendered text must equal the fresh text
// exactly, family order included.
TEST_F(Fresh, RendersEveryFamilyInOrderWithZeroSamples) {
  EXPECT_EQ(registry.render_prometheus(), kFreshRegistryText);
  // Zeroed providers change nothing, and neither does a second rendering.
  registry.set_udp_metrics(std::make_shared<udp::UdpMetrics>());
  // Every provider attached here holds only zeros, so attaching must not add a sample or change a
  // value.
  registry.set_shadowsocks_metrics(std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>());
  registry.set_transparent_counters(std::make_shared<std::atomic<std::uint64_t>>(0),
                                    std::make_shared<std::atomic<std::uint64_t>>(0));
  const std::string text = registry.render_prometheus();
  EXPECT_EQ(text, kFreshRegistryText);
  // Every line ends in '\n', the "# EOF" line included, so 213 newlines means 213 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 213);
  // A render with no new recording leaves every value alone, so rendering itself never adds
  // growth.
  EXPECT_EQ(registry.render_prometheus(), kFreshRegistryText);
}

// Walks the whole family table by casting each index 0..kFamilyCount-1 to Family.
TEST(FamilyTable, KindsAndNamesFollowTheNamingRules) {
  std::size_t gauges = 0, labelled = 0;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const FamilyInfo& info = family_info(static_cast<Family>(i));
    SCOPED_TRACE(info.name);
    EXPECT_TRUE(info.name.starts_with("wayvane_"));
    // A name ends in "_total" exactly when its family is a counter. Gauges never end in "_total",
    // and no counter lacks it.
    EXPECT_EQ(info.name.ends_with("_total"), info.kind == MetricKind::Counter);
    gauges += info.kind == MetricKind::Gauge;
    labelled += info.label_count > 0;
  }
  // These counts match the fresh text: 12 gauge families, and 7 labelled families, the ones
  // without a zero sample.
  EXPECT_EQ(gauges, 12u);
  EXPECT_EQ(labelled, 7u);
}

using Sessions = Fixture;

TEST_F(Sessions, OutcomesCountFailuresAndBytesAndPairWithStart) {
  struct Case {
    SessionOutcome outcome;
    bool failure;
  };
  // The five error outcomes count as failures; Completed and Cancelled do not.
  const Case cases[] = {
      {SessionOutcome::Completed, false},           {SessionOutcome::ClientProtocolError, true},
      {SessionOutcome::AuthenticationFailed, true}, {SessionOutcome::HandshakeTimedOut, true},
      {SessionOutcome::RouteFailed, true},          {SessionOutcome::RelayFailed, true},
      {SessionOutcome::Cancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    // Each case reads the counters first, so it checks a step of exactly one and not an absolute
    // value.
    const auto failures = registry.counter_value(Family::ConnectionFailuresTotal);
    const auto total = registry.counter_value(Family::ConnectionsTotal);
    registry.record_session_start();
    // Starting a session raises the active gauge, and record_session lowers it again. Each start
    // must therefore be paired with exactly one record_session.
    EXPECT_EQ(registry.gauge_value(Family::ConnectionsActive), 1);
    registry.record_session(report(c.outcome, 10, 20));
    EXPECT_EQ(registry.gauge_value(Family::ConnectionsActive), 0);
    // ConnectionsTotal grows when a session is recorded as ended, not when it starts.
    EXPECT_EQ(registry.counter_value(Family::ConnectionsTotal), total + 1);
    // The bool adds 0 or 1 to the expected failure count.
    EXPECT_EQ(registry.counter_value(Family::ConnectionFailuresTotal), failures + c.failure);
  }
  // Seven cases of 10 bytes up and 20 down give 70 and 140.
  EXPECT_EQ(registry.counter_value(Family::BytesUpstreamTotal), 70u);
  EXPECT_EQ(registry.counter_value(Family::BytesDownstreamTotal), 140u);

  // A client failing authentication, as the connection server reports it.
  registry.record_session_start();
  // The loop above already ended one session as AuthenticationFailed without this call, yet the
  // count below is 1. So auth failures come only from record_auth_failure, never from the outcome.
  registry.record_auth_failure();
  registry.record_session(report(SessionOutcome::AuthenticationFailed));
  const std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_auth_failures_total_total"), "1");
  // Seven sessions from the loop plus this one give 8. Five loop failures plus this one give 6.
  EXPECT_EQ(sample(text, "wayvane_connections_total_total"), "8");
  EXPECT_EQ(sample(text, "wayvane_connection_failures_total_total"), "6");
  EXPECT_EQ(sample(text, "wayvane_connections_active"), "0");
}

TEST_F(Sessions, MatchesTheWorkedExample) {
  // 17 starts against 15 ends leave the active gauge at 2, while the total counts only the 15
  // ended sessions.
  for (int i = 0; i < 17; ++i) registry.record_session_start();
  for (int i = 0; i < 15; ++i) registry.record_session(report(SessionOutcome::Completed));
  // Each distinct pair of protocol and outcome is its own series, so this test makes two series,
  // with 9 and 3.
  for (int i = 0; i < 9; ++i) registry.record_upstream_open("socks5", "success");
  for (int i = 0; i < 3; ++i) registry.record_upstream_open("h2", "success");
  const std::string text = registry.render_prometheus();
  // The first two families must come first in their table order, with their samples right after
  // their descriptive lines.
  EXPECT_TRUE(
      text.starts_with("# HELP wayvane_connections_active Currently active connections.\n"
                       "# TYPE wayvane_connections_active gauge\n"
                       "wayvane_connections_active 2\n"
                       "# HELP wayvane_connections_total Total connections handled.\n"
                       "# TYPE wayvane_connections_total counter\n"
                       "wayvane_connections_total_total 15\n"));
  // A labelled family keeps its "# TYPE" line whether or not it has series.
  EXPECT_NE(text.find("# TYPE wayvane_upstream_open_total counter\n"), std::string::npos);
  EXPECT_EQ(
      sample(text, R"(wayvane_upstream_open_total_total{protocol="socks5",outcome="success"})"),
      "9");
  EXPECT_EQ(sample(text, R"(wayvane_upstream_open_total_total{protocol="h2",outcome="success"})"),
            "3");
  // The last family is the H2 relayed-bytes counter, and the text must close with "# EOF" and a
  // newline.
  EXPECT_TRUE(text.ends_with("wayvane_h2_bytes_relayed_total_total 0\n# EOF\n"));
}

using Labelled = Fixture;

TEST_F(Labelled, SameLabelsShareASeriesAndEachFamilyKeepsItsOwn) {
  // Two identical label triples share one series; the third triple makes a second series.
  registry.record_route_decision("default", "direct", "selected");
  registry.record_route_decision("default", "direct", "selected");
  registry.record_route_decision("corp", "upstream", "selected");
  registry.record_upstream_failure("socks5", "connection_refused");
  registry.record_upstream_failure("unknown", "timeout");
  registry.record_upstream_failure("unknown", "timeout");

  // Label values are given in the family's label order: rule, action, outcome.
  EXPECT_EQ(registry.series_value(Family::RouteDecisionsTotal, {"default", "direct", "selected"}),
            2u);
  EXPECT_EQ(registry.series_value(Family::RouteDecisionsTotal, {"corp", "upstream", "selected"}),
            1u);
  // A combination that was never recorded has no series at all, not a zero.
  EXPECT_EQ(registry.series_value(Family::RouteDecisionsTotal, {"corp", "direct", "selected"}),
            std::nullopt);
  const std::string text = registry.render_prometheus();
  // Two distinct label sets give exactly two sample lines.
  EXPECT_EQ(count_lines_starting(text, "wayvane_route_decisions_total_total{"), 2u);
  EXPECT_EQ(
      sample(
          text,
          R"(wayvane_route_decisions_total_total{rule="default",action="direct",outcome="selected"})"),
      "2");
  EXPECT_EQ(
      sample(text,
             R"(wayvane_upstream_open_failures_total_total{protocol="unknown",reason="timeout"})"),
      "2");
  // Upstream failures go only to the open-failures family; the upstream-open family gets no series
  // from them.
  EXPECT_EQ(count_lines_starting(text, "wayvane_upstream_open_total_total"), 0u);
  // Families that never get a series show only their descriptive lines.
  for (std::string_view family : {"wayvane_upstream_health", "wayvane_unsupported_transport_total",
                                  "wayvane_udp_decode_errors_total", "wayvane_h2_streams_total"}) {
    SCOPED_TRACE(family);
    // Both the family name and its counter sample name with a brace are checked, so no series line
    // exists under either form.
    EXPECT_EQ(count_lines_starting(text, std::string(family) + "{"), 0u);
    EXPECT_EQ(count_lines_starting(text, std::string(family) + "_total{"), 0u);
  }
}

TEST_F(Labelled, LabelValuesAreEscapedInTheText) {
  // The caller's text need not outlive the call.
  {
    // The rule holds a double quote, a backslash and a newline, each of which needs escaping
    // inside a label value.
    std::string rule = "say \"hi\"\\now\nnext";
    registry.record_route_decision(rule, "direct", "selected");
    // Overwriting the caller's string after the call shows that the registry kept its own copy of
    // the label.
    rule.assign(rule.size(), 'x');
  }
  const std::string text = registry.render_prometheus();
  EXPECT_NE(text.find("wayvane_route_decisions_total_total{rule=\"say \\\"hi\\\"\\\\now\\nnext\","
                      "action=\"direct\",outcome=\"selected\"} 1\n"),
            std::string::npos)
      << text;
  // The text keeps its line structure: 213 lines plus the one sample.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 214);
}

using Providers = Fixture;

TEST_F(Providers, UdpBlockCountsOnlyGrowthSinceAttaching) {
  auto udp = std::make_shared<udp::UdpMetrics>();
  // Totals held at attach time become the base, so these 5 and 10 never show as counted.
  udp->associations_total = 5;
  udp->packets_up_total = 10;
  registry.set_udp_metrics(udp);
  // This gauge is set after attaching, but the registry's gauge still reads 0 here, because only a
  // rendering copies provider values in.
  udp->associations_active = 2;
  EXPECT_EQ(registry.udp_associations_active_gauge(), 0);  // not rendered yet

  std::string text = registry.render_prometheus();
  // No growth since attaching, so the counters render 0.
  EXPECT_EQ(sample(text, "wayvane_udp_associations_total_total"), "0");
  EXPECT_EQ(sample(text, "wayvane_udp_packets_up_total_total"), "0");
  EXPECT_EQ(registry.udp_associations_active_gauge(), 2);
  // Decode errors are still at their base, so the labelled family has no series yet.
  EXPECT_EQ(count_lines_starting(text, "wayvane_udp_decode_errors_total_total{"), 0u);

  // Growth counts; a drop becomes the new base and adds nothing.
  udp->associations_total = 6;
  // Growth since the base: 5→6 adds 1 and 10→20 adds 10.
  udp->packets_up_total = 20;
  // The first growth of decode errors creates the series with kind="total".
  udp->decode_errors_total = 4;
  udp->target_flows_active = 3;
  // A gauge above the int64 maximum renders, and is stored, as that maximum.
  udp->upstream_associations_active = kU64Max;
  text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_udp_associations_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_udp_packets_up_total_total"), "10");
  EXPECT_EQ(sample(text, R"(wayvane_udp_decode_errors_total_total{kind="total"})"), "4");
  EXPECT_EQ(sample(text, "wayvane_udp_upstream_associations_active"), "9223372036854775807");
  EXPECT_EQ(registry.udp_target_flows_active_gauge(), 3);
  EXPECT_EQ(registry.udp_upstream_associations_active_gauge(),
            std::numeric_limits<std::int64_t>::max());

  // A drop from 20 to 14 adds nothing; 14 becomes the new base.
  udp->packets_up_total = 14;
  text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_udp_packets_up_total_total"), "10");
  // From the base of 14, 14→17 adds 3, so the counter goes from 10 to 13.
  udp->packets_up_total = 17;
  text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_udp_packets_up_total_total"), "13");

  // Every field reaches its own family.
  udp::UdpMetrics& b = *udp;
  // These fields were 0 when attached, so adding 7 to each should render 7 in its own family. This
  // catches any field wired to the wrong family.
  for (auto* field : {&b.association_failures_total,
                      &b.association_timeouts_total,
                      &b.packets_down_total,
                      &b.bytes_up_total,
                      &b.bytes_down_total,
                      &b.dropped_packets_total,
                      &b.target_flows_total,
                      &b.upstream_associations_total,
                      &b.upstream_packets_up_total,
                      &b.upstream_packets_down_total,
                      &b.upstream_bytes_up_total,
                      &b.upstream_bytes_down_total,
                      &b.upstream_failures_total,
                      &b.standalone_flows_total,
                      &b.standalone_packets_in_total,
                      &b.standalone_packets_out_total,
                      &b.standalone_bytes_in_total,
                      &b.standalone_bytes_out_total,
                      &b.standalone_malformed_total,
                      &b.standalone_rejected_total,
                      &b.standalone_flow_reaps_total}) {
    *field += 7;
  }
  b.standalone_flows_active = 8;
  text = registry.render_prometheus();
  for (std::string_view name : {"wayvane_udp_association_failures_total",
                                "wayvane_udp_association_timeouts_total",
                                "wayvane_udp_packets_down_total",
                                "wayvane_udp_bytes_up_total",
                                "wayvane_udp_bytes_down_total",
                                "wayvane_udp_dropped_packets_total",
                                "wayvane_udp_target_flows_total",
                                "wayvane_udp_upstream_associations_total",
                                "wayvane_udp_upstream_packets_up_total",
                                "wayvane_udp_upstream_packets_down_total",
                                "wayvane_udp_upstream_bytes_up_total",
                                "wayvane_udp_upstream_bytes_down_total",
                                "wayvane_udp_upstream_failures_total",
                                "wayvane_standalone_udp_flows_total",
                                "wayvane_standalone_udp_packets_in_total",
                                "wayvane_standalone_udp_packets_out_total",
                                "wayvane_standalone_udp_bytes_in_total",
                                "wayvane_standalone_udp_bytes_out_total",
                                "wayvane_standalone_udp_malformed_total",
                                "wayvane_standalone_udp_rejected_total",
                                "wayvane_standalone_udp_flow_reaps_total"}) {
    EXPECT_EQ(sample(text, std::string(name) + "_total"), "7") << name;
  }
  EXPECT_EQ(sample(text, "wayvane_standalone_udp_flows_active"), "8");
  // None of the fields bumped above feeds the unsupported-upstream counter, so it stays 0.
  EXPECT_EQ(sample(text, "wayvane_udp_unsupported_upstream_total_total"), "0");
}

TEST_F(Providers, ReattachingAndEmptySlotsKeepValues) {
  auto first = std::make_shared<udp::UdpMetrics>();
  registry.set_udp_metrics(first);
  // The first block grows 0→3 and is rendered, so the registry counter holds 3.
  first->associations_total = 3;
  first->associations_active = 1;
  registry.render_prometheus();
  // A replacement counts only its own growth after attaching.
  auto second = std::make_shared<udp::UdpMetrics>();
  // The second block's 100 becomes its base when attached, and the growth to 102 adds 2, giving
  // 3+2=5.
  second->associations_total = 100;
  registry.set_udp_metrics(second);
  second->associations_total = 102;
  std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_udp_associations_total_total"), "5");
  // Gauges come only from the block attached now, which is 0. The first block's 1 is not kept.
  EXPECT_EQ(sample(text, "wayvane_udp_associations_active"), "0");
  // Detached: the families keep the values of the last rendering.
  registry.set_udp_metrics(nullptr);
  // With no block attached, rendering keeps the values from the last rendering.
  text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_udp_associations_total_total"), "5");
}

TEST_F(Providers, ShadowsocksGaugesAndCounters) {
  using protocol::shadowsocks::ShadowsocksMetrics;
  auto ss = std::make_shared<ShadowsocksMetrics>();
  // As with UDP, 9 at attach time is the base, so growth to 11 renders as 2.
  ss->tcp_sessions_total = 9;
  registry.set_shadowsocks_metrics(ss);
  // Gauges are read as they stand, with no base subtracted.
  ss->tcp_sessions_active = 2;
  ss->tcp_active_flows = 3;
  ss->tcp_sessions_total = 11;
  ss->udp_bytes_in_total = 500;
  ss->udp_decrypt_failures_total = 1;
  // A gauge above the int64 maximum renders as that maximum.
  ss->udp_active_flows = kU64Max;
  const std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_tcp_sessions_active"), "2");
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_tcp_active_flows"), "3");
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_tcp_sessions_total_total"), "2");
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_udp_bytes_in_total_total"), "500");
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_udp_decrypt_failures_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_shadowsocks_udp_active_flows"), "9223372036854775807");
}

TEST_F(Providers, TransparentCountersShowWhatTheyHeldBeforeAttaching) {
  // Unlike the UDP and Shadowsocks blocks, these counters show the 3 held before attaching, then
  // follow the atomics directly.
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(3);
  auto failed = std::make_shared<std::atomic<std::uint64_t>>(0);
  registry.set_transparent_counters(accepted, failed);
  std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_transparent_connections_accepted_total_total"), "3");
  EXPECT_EQ(sample(text, "wayvane_transparent_original_dst_failed_total_total"), "0");
  ++*accepted;
  ++*failed;
  text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_transparent_connections_accepted_total_total"), "4");
  EXPECT_EQ(sample(text, "wayvane_transparent_original_dst_failed_total_total"), "1");
}

TEST_F(Providers, Http2CountersAreProcessWideAndGaugesNeverNegative) {
  // More connections closed than opened would make the active gauge negative; it renders 0
  // instead.
  h2.connections_opened = 2;
  h2.connections_closed = 5;
  // Active streams are opened minus closed: 7−4=3.
  h2.streams_opened = 7;
  h2.streams_closed = 4;
  h2.auth_failures = 1;
  h2.flow_control_stalls = 6;
  // A registry created after this traffic still shows it at its first rendering.
  MetricsRegistry late(h2);
  for (MetricsRegistry* r : {&registry, &late}) {
    const std::string text = r->render_prometheus();
    EXPECT_EQ(sample(text, "wayvane_h2_connections_total_total"), "2");
    EXPECT_EQ(sample(text, "wayvane_h2_connections_active"), "0");
    EXPECT_EQ(sample(text, R"(wayvane_h2_streams_total_total{upstream_id="h2",outcome="opened"})"),
              "7");
    EXPECT_EQ(sample(text, R"(wayvane_h2_streams_total_total{upstream_id="h2",outcome="closed"})"),
              "4");
    EXPECT_EQ(sample(text, "wayvane_h2_streams_active"), "3");
    EXPECT_EQ(sample(text, "wayvane_h2_auth_failures_total_total"), "1");
    EXPECT_EQ(sample(text, "wayvane_h2_flow_control_stalls_total_total"), "6");
  }
  // Nine opened against five closed gives 4 active connections.
  h2.connections_opened = 9;
  h2.pool_exhausted = 2;
  h2.goaway = 1;
  h2.handshake_failures = 1;
  h2.bytes_relayed = 1000;
  const std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_h2_connections_total_total"), "9");
  EXPECT_EQ(sample(text, "wayvane_h2_connections_active"), "4");
  EXPECT_EQ(sample(text, "wayvane_h2_pool_exhausted_total_total"), "2");
  EXPECT_EQ(sample(text, "wayvane_h2_goaway_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_h2_handshake_failures_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_h2_bytes_relayed_total_total"), "1000");
  // The default registry reads the one process-wide block.
  EXPECT_EQ(&protocol::http::h2_protocol_metrics(), &protocol::http::h2_protocol_metrics());
}

using Runtime = Fixture;

TEST_F(Runtime, DirectFamiliesAndGenerationCap) {
  // Direct families need no provider; the second argument, when given, is the amount added, as
  // with 3 below.
  registry.increment(Family::ReloadTotal);
  registry.increment(Family::ReloadTotal);
  registry.increment(Family::ReloadFailuresTotal);
  registry.increment(Family::PlatformCapabilityCheckFailuresTotal);
  registry.increment(Family::UnixListenerConnectionsAcceptedTotal, 3);
  registry.set_config_generation(7);
  std::string text = registry.render_prometheus();
  EXPECT_EQ(sample(text, "wayvane_reload_total_total"), "2");
  EXPECT_EQ(sample(text, "wayvane_reload_failures_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_platform_capability_check_failures_total_total"), "1");
  EXPECT_EQ(sample(text, "wayvane_unix_listener_connections_accepted_total_total"), "3");
  EXPECT_EQ(sample(text, "wayvane_config_generation"), "7");
  // The generation is stored as a signed gauge, so the largest uint64 reads back as the int64
  // maximum.
  registry.set_config_generation(kU64Max);
  EXPECT_EQ(registry.gauge_value(Family::ConfigGeneration),
            std::numeric_limits<std::int64_t>::max());
}

// Eight recording threads and two rendering threads run together while the
// providers grow; afterwards every sum is exact and nothing was counted twice.
TEST(Concurrency, RecordingWhileRenderingGivesExactSums) {
  protocol::http::H2ProtocolMetrics h2;
  // Held by shared_ptr so that every thread lambda captures the same registry by reference.
  auto registry = std::make_shared<MetricsRegistry>(h2);
  auto udp = std::make_shared<udp::UdpMetrics>();
  auto accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  registry->set_udp_metrics(udp);
  registry->set_transparent_counters(accepted, std::make_shared<std::atomic<std::uint64_t>>(0));

  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  // The rule with a quote makes escaping happen while other threads record and render.
  const char* const rules[] = {"r0", "r1", "r\"2", "default"};
  std::atomic<bool> recording_done{false};
  std::vector<std::thread> renderers;
  std::atomic<int> renders{0};
  for (int r = 0; r < 2; ++r) {
    // Each renderer keeps rendering until recording is done, and checks that each text is complete
    // through "# EOF".
    renderers.emplace_back([&] {
      while (!recording_done.load()) {
        const std::string text = registry->render_prometheus();
        EXPECT_TRUE(text.ends_with("# EOF\n"));
        ++renders;
      }
    });
  }
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        registry->record_session_start();
        // (t + i) % 4 rotates through all four rules, and the per-rule sums must add up to n.
        registry->record_route_decision(rules[(t + i) % 4], "upstream", "selected");
        // Odd threads record socks5 and even threads record http, four threads each, so each
        // series ends at n/2.
        registry->record_upstream_open(t % 2 ? "socks5" : "http", "success");
        if (i % 10 == 0) registry->record_upstream_failure("raw", "io");
        // i % 7 == 0 holds for i = 0, 7, …, 19999, which is 19999/7 + 1 = 2858 times per thread.
        if (i % 7 == 0) registry->record_auth_failure();
        // One iteration in three (i = 0, 3, …, 19998, which is 6667 per thread) ends as
        // RelayFailed, a failure outcome.
        registry->record_session(
            report(i % 3 ? SessionOutcome::Completed : SessionOutcome::RelayFailed, 3, 5));
        // The providers grow while renders overlap, so exact totals show that each increment was
        // counted once across concurrent renders.
        udp->packets_up_total.fetch_add(1);
        udp->decode_errors_total.fetch_add(1);
        h2.streams_opened.fetch_add(1);
        accepted->fetch_add(1);
      }
    });
  }
  // Recorders are joined before the flag is set, so the renderers run through all of the
  // recording.
  for (auto& t : recorders) t.join();
  recording_done = true;
  for (auto& t : renderers) t.join();
  EXPECT_GT(renders.load(), 0);

  // This final rendering, after every thread has stopped, picks up the providers' last growth.
  const std::string text = registry->render_prometheus();
  const std::uint64_t n = std::uint64_t{kThreads} * kPerThread;
  auto value = [&](std::string_view key) {
    auto v = sample(text, key);
    // A missing sample becomes ~0ULL, so the EXPECT_EQ fails rather than stoull throwing on no
    // value.
    return v ? std::stoull(*v) : ~0ULL;
  };
  EXPECT_EQ(sample(text, "wayvane_connections_active"), "0");
  EXPECT_EQ(value("wayvane_connections_total_total"), n);
  // i % 3 == 0 for 6667 of every 20000 iterations.
  EXPECT_EQ(value("wayvane_connection_failures_total_total"), kThreads * 6667u);
  EXPECT_EQ(value("wayvane_auth_failures_total_total"), kThreads * 2858u);
  EXPECT_EQ(value("wayvane_bytes_upstream_total_total"), 3 * n);
  EXPECT_EQ(value("wayvane_bytes_downstream_total_total"), 5 * n);
  std::uint64_t decisions = 0;
  // Rules appear here as they are escaped in the text, so r"2 is written r\"2.
  for (std::string_view rule : {"r0", "r1", "r\\\"2", "default"}) {
    decisions += value(fmt::format(
        R"(wayvane_route_decisions_total_total{{rule="{}",action="upstream",outcome="selected"}})",
        rule));
  }
  EXPECT_EQ(decisions, n);
  EXPECT_EQ(value(R"(wayvane_upstream_open_total_total{protocol="socks5",outcome="success"})"),
            n / 2);
  EXPECT_EQ(value(R"(wayvane_upstream_open_total_total{protocol="http",outcome="success"})"),
            n / 2);
  EXPECT_EQ(value(R"(wayvane_upstream_open_failures_total_total{protocol="raw",reason="io"})"),
            n / 10);
  EXPECT_EQ(value("wayvane_udp_packets_up_total_total"), n);
  EXPECT_EQ(value(R"(wayvane_udp_decode_errors_total_total{kind="total"})"), n);
  // H2 stream opens are read as an absolute value, so the total equals every fetch_add.
  EXPECT_EQ(value(R"(wayvane_h2_streams_total_total{upstream_id="h2",outcome="opened"})"), n);
  EXPECT_EQ(value("wayvane_transparent_connections_accepted_total_total"), n);
}

// Sessions start on some threads and end on others (a connection task may
// resume on any thread of its runtime): the active gauge never reads
// negative and ends at 0.
TEST(Concurrency, ActiveGaugeNeverNegativeWhenSessionsEndElsewhere) {
  protocol::http::H2ProtocolMetrics h2;
  MetricsRegistry registry(h2);
  constexpr int kPerStarter = 50000;
  constexpr int kStarters = 4;
  // Tickets count sessions that have started but not yet ended. An ender must take a ticket first,
  // so no session ends before its start is recorded.
  std::atomic<int> tickets{0};
  std::atomic<int> ended{0};
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> lowest{0};
  // The reader polls the gauge throughout and keeps the lowest value it sees.
  std::thread reader([&] {
    while (!done) {
      const std::int64_t v = registry.gauge_value(Family::ConnectionsActive);
      // Only this thread writes lowest, and the main thread reads it after joining the reader.
      if (v < lowest) lowest = v;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kStarters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerStarter; ++i) {
        registry.record_session_start();
        // The ticket is released only after the start is recorded, and the acquiring ender then
        // records the end.
        tickets.fetch_add(1, std::memory_order_release);
      }
    });
    // One ender runs per starter. Each ender loops until all 200000 sessions have ended, whichever
    // enders did the work.
    threads.emplace_back([&] {
      while (ended.load() < kStarters * kPerStarter) {
        int available = tickets.load(std::memory_order_acquire);
        // compare_exchange_weak can fail on contention or spuriously. The loop simply tries again,
        // so no ticket is lost or taken twice.
        if (available > 0 &&
            tickets.compare_exchange_weak(available, available - 1, std::memory_order_acquire)) {
          registry.record_session(report(SessionOutcome::Completed));
          ++ended;
        }
      }
    });
  }
  // Every starter and ender has finished before the reader is told to stop, so it watched the
  // whole run.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  // A lowest value of 0 means no reading ever came out negative, even with starts and ends on
  // different threads.
  EXPECT_EQ(lowest.load(), 0);
  EXPECT_EQ(registry.gauge_value(Family::ConnectionsActive), 0);
  EXPECT_EQ(registry.counter_value(Family::ConnectionsTotal),
            std::uint64_t{kStarters} * kPerStarter);
}

}  // namespace
}  // namespace wayvane::metrics
