/*
 * Collects the proxy's metrics and renders them as OpenMetrics text. A constant table holds each
 * family's name, help text, kind and label names, indexed by the Family enum. Values arrive in
 * three ways: direct recording into per-thread stripes or single cells; labelled series kept in
 * striped hash maps; and registered provider blocks (UDP, Shadowsocks, H2, transparent counters)
 * that refresh polls. For those providers, counters are folded in by their growth since the last
 * poll and gauges are copied as they are. render_prometheus calls refresh first, then walks the
 * table in order, so output order follows the Family enum.
 */
#include "wayvane/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>
#include <limits>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wayvane::metrics {

namespace {

// The position of each entry must match its Family enumerator, because family_info and every cell
// access index this array by the enum's numeric value; label_count gives how many entries of the
// labels field are used.
constexpr std::array<FamilyInfo, kFamilyCount> kFamilies{{
    {"wayvane_connections_active", "Currently active connections", MetricKind::Gauge, 0, {}},
    {"wayvane_connections_total", "Total connections handled", MetricKind::Counter, 0, {}},
    {"wayvane_connection_failures_total", "Total failed connections", MetricKind::Counter, 0, {}},
    {"wayvane_auth_failures_total", "Total authentication failures", MetricKind::Counter, 0, {}},
    {"wayvane_bytes_upstream_total", "Total bytes sent upstream", MetricKind::Counter, 0, {}},
    {"wayvane_bytes_downstream_total", "Total bytes sent downstream", MetricKind::Counter, 0, {}},
    {"wayvane_route_decisions_total",
     "Route decisions by rule, action, outcome",
     MetricKind::Counter,
     3,
     {"rule", "action", "outcome"}},
    {"wayvane_upstream_health",
     "Upstream health status (1=healthy, 0=unhealthy)",
     MetricKind::Gauge,
     2,
     {"upstream_id", "group_id"}},
    {"wayvane_reload_total", "Total config reload attempts", MetricKind::Counter, 0, {}},
    {"wayvane_reload_failures_total", "Total failed config reloads", MetricKind::Counter, 0, {}},
    {"wayvane_config_generation", "Current config generation number", MetricKind::Gauge, 0, {}},
    {"wayvane_udp_associations_active",
     "Currently active UDP associations",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_udp_associations_total",
     "Total UDP associations created",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_association_failures_total",
     "Total UDP association creation failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_association_timeouts_total",
     "Total UDP association idle timeouts",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_packets_up_total",
     "Total UDP packets received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_packets_down_total",
     "Total UDP packets sent to clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_bytes_up_total",
     "Total UDP bytes received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_bytes_down_total", "Total UDP bytes sent to clients", MetricKind::Counter, 0, {}},
    {"wayvane_udp_dropped_packets_total", "Total UDP packets dropped", MetricKind::Counter, 0, {}},
    {"wayvane_udp_target_flows_active",
     "Currently active UDP target flows",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_udp_target_flows_total",
     "Total UDP target flows created",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_decode_errors_total",
     "Total UDP datagram decode errors",
     MetricKind::Counter,
     1,
     {"kind"}},
    {"wayvane_udp_unsupported_upstream_total",
     "Total UDP packets routed to unsupported upstream groups",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_associations_active",
     "Currently active UDP upstream associations",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_udp_upstream_associations_total",
     "Total UDP upstream associations created",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_packets_up_total",
     "Total UDP packets sent upstream",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_packets_down_total",
     "Total UDP packets received from upstream",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_bytes_up_total",
     "Total UDP bytes sent upstream",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_bytes_down_total",
     "Total UDP bytes received from upstream",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_udp_upstream_failures_total",
     "Total UDP upstream failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_flows_active",
     "Currently active standalone UDP flows",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_standalone_udp_flows_total",
     "Total standalone UDP flows created",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_packets_in_total",
     "Total standalone UDP packets received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_packets_out_total",
     "Total standalone UDP packets sent to clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_bytes_in_total",
     "Total standalone UDP bytes received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_bytes_out_total",
     "Total standalone UDP bytes sent to clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_malformed_total",
     "Total standalone UDP malformed datagrams",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_rejected_total",
     "Total standalone UDP rejected datagrams",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_standalone_udp_flow_reaps_total",
     "Total standalone UDP flows reaped",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_upstream_open_total",
     "Total upstream connection attempts by protocol and outcome",
     MetricKind::Counter,
     2,
     {"protocol", "outcome"}},
    {"wayvane_upstream_open_failures_total",
     "Total upstream connection failures by protocol and reason",
     MetricKind::Counter,
     2,
     {"protocol", "reason"}},
    {"wayvane_unsupported_transport_total",
     "Total unsupported transport attempts by protocol and transport",
     MetricKind::Counter,
     3,
     {"protocol", "transport", "reason"}},
    {"wayvane_transparent_connections_accepted_total",
     "Total transparent proxy connections accepted",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_transparent_original_dst_failed_total",
     "Total transparent proxy original destination lookup failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_transparent_route_rejects_total",
     "Total transparent proxy route rejections",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_unix_listener_connections_accepted_total",
     "Total Unix listener connections accepted",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_unix_listener_bind_failures_total",
     "Total Unix listener bind failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_platform_capability_check_failures_total",
     "Total platform capability check failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_sessions_active",
     "Currently active Shadowsocks TCP sessions",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_sessions_total",
     "Total Shadowsocks TCP sessions accepted",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_upstream_sessions_total",
     "Total Shadowsocks TCP upstream sessions opened",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_decrypt_failures_total",
     "Total Shadowsocks TCP decrypt failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_frame_parse_failures_total",
     "Total Shadowsocks TCP frame parse failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_unsupported_method_rejects_total",
     "Total Shadowsocks TCP unsupported method rejects",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_tcp_active_flows",
     "Currently active Shadowsocks TCP flows",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_shadowsocks_udp_packets_in_total",
     "Total Shadowsocks UDP packets received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_packets_out_total",
     "Total Shadowsocks UDP packets sent to clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_bytes_in_total",
     "Total Shadowsocks UDP bytes received from clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_bytes_out_total",
     "Total Shadowsocks UDP bytes sent to clients",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_decrypt_failures_total",
     "Total Shadowsocks UDP decrypt failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_unsupported_method_rejects_total",
     "Total Shadowsocks UDP unsupported method rejects",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_shadowsocks_udp_active_flows",
     "Currently active Shadowsocks UDP flows",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_h2_connections_active",
     "Currently active H2 upstream connections",
     MetricKind::Gauge,
     0,
     {}},
    {"wayvane_h2_connections_total",
     "Total H2 upstream connections opened",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_h2_streams_active", "Currently active H2 streams", MetricKind::Gauge, 0, {}},
    {"wayvane_h2_streams_total",
     "Total H2 streams by outcome",
     MetricKind::Counter,
     2,
     {"upstream_id", "outcome"}},
    {"wayvane_h2_goaway_total", "Total H2 GOAWAY frames received", MetricKind::Counter, 0, {}},
    {"wayvane_h2_handshake_failures_total",
     "Total H2 handshake failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_h2_auth_failures_total",
     "Total H2 upstream authentication failures",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_h2_flow_control_stalls_total",
     "Total H2 flow control stalls",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_h2_pool_exhausted_total",
     "Total H2 connection pool exhaustion events",
     MetricKind::Counter,
     0,
     {}},
    {"wayvane_h2_bytes_relayed_total",
     "Total bytes relayed over H2 connections",
     MetricKind::Counter,
     0,
     {}},
}};

// Compile-time checks of the enum-to-table alignment at the last entry and at one entry in the
// middle; inserting a family in only one of the two places trips these.
static_assert(kFamilies[static_cast<std::size_t>(Family::H2BytesRelayedTotal)].name ==
              "wayvane_h2_bytes_relayed_total");
static_assert(kFamilies[static_cast<std::size_t>(Family::UpstreamOpenTotal)].name ==
              "wayvane_upstream_open_total");

// The first six families form a fixed block; raw_value and increment treat indices below
// kStripedFamilies as per-thread striped slots rather than single cells.
static_assert(static_cast<std::size_t>(Family::ConnectionsActive) == 0 &&
              static_cast<std::size_t>(Family::BytesDownstreamTotal) == 5);

// Largest value that still fits a signed 64-bit integer, so a gauge later cast to std::int64_t
// never turns negative.
constexpr std::uint64_t kGaugeMax = std::numeric_limits<std::int64_t>::max();

// Clamps provider gauges and the config generation; for example, a value of 2^63 becomes 2^63 - 1.
std::uint64_t capped(std::uint64_t v) { return std::min(v, kGaugeMax); }

// Delta rule: a provider value counts only by its growth past the last value
// already accounted for; a drop just becomes the new base.
std::uint64_t take_growth(std::uint64_t now, std::uint64_t& last_seen) {
  // Example: last_seen 7, now 10 gives growth 3 and base 10; a reset to now 4 gives 0 and base 4;
  // a later now 6 then gives 2.
  std::uint64_t growth = now > last_seen ? now - last_seen : 0;
  last_seen = now;
  return growth;
}

// OpenMetrics label-value escaping: a rule name from the configuration may
// hold any of these and must not break the text.
void append_escaped(std::string& out, std::string_view value) {
  // Only backslash, double quote and newline are rewritten; every other byte, including other
  // control characters, is copied unchanged.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// How refresh folds a provider field into the registry: Gauge stores the current value capped;
// Delta adds growth to the family's cell; DeltaSeries adds growth to the family's series under the
// single label value "total".
enum class Rule : std::uint8_t { Gauge, Delta, DeltaSeries };

// Binds one atomic field of a provider block, named by pointer to member, to the family it feeds
// and the rule refresh applies to it.
template <class Block>
struct ProviderField {
  std::atomic<std::uint64_t> Block::*field;
  Family family;
  Rule rule;
};

using UdpField = ProviderField<udp::UdpMetrics>;
// The declared size also sizes UdpSlot::last_seen, and index i there holds the base for entry i
// here, so the two stay in step by position.
constexpr std::array<UdpField, 28> kUdpFields{{
    {&udp::UdpMetrics::associations_active, Family::UdpAssociationsActive, Rule::Gauge},
    {&udp::UdpMetrics::associations_total, Family::UdpAssociationsTotal, Rule::Delta},
    {&udp::UdpMetrics::association_failures_total, Family::UdpAssociationFailuresTotal,
     Rule::Delta},
    {&udp::UdpMetrics::association_timeouts_total, Family::UdpAssociationTimeoutsTotal,
     Rule::Delta},
    {&udp::UdpMetrics::packets_up_total, Family::UdpPacketsUpTotal, Rule::Delta},
    {&udp::UdpMetrics::packets_down_total, Family::UdpPacketsDownTotal, Rule::Delta},
    {&udp::UdpMetrics::bytes_up_total, Family::UdpBytesUpTotal, Rule::Delta},
    {&udp::UdpMetrics::bytes_down_total, Family::UdpBytesDownTotal, Rule::Delta},
    {&udp::UdpMetrics::dropped_packets_total, Family::UdpDroppedPacketsTotal, Rule::Delta},
    {&udp::UdpMetrics::target_flows_active, Family::UdpTargetFlowsActive, Rule::Gauge},
    {&udp::UdpMetrics::target_flows_total, Family::UdpTargetFlowsTotal, Rule::Delta},
    {&udp::UdpMetrics::decode_errors_total, Family::UdpDecodeErrorsTotal, Rule::DeltaSeries},
    {&udp::UdpMetrics::upstream_associations_total, Family::UdpUpstreamAssociationsTotal,
     Rule::Delta},
    {&udp::UdpMetrics::upstream_associations_active, Family::UdpUpstreamAssociationsActive,
     Rule::Gauge},
    {&udp::UdpMetrics::upstream_packets_up_total, Family::UdpUpstreamPacketsUpTotal, Rule::Delta},
    {&udp::UdpMetrics::upstream_packets_down_total, Family::UdpUpstreamPacketsDownTotal,
     Rule::Delta},
    {&udp::UdpMetrics::upstream_bytes_up_total, Family::UdpUpstreamBytesUpTotal, Rule::Delta},
    {&udp::UdpMetrics::upstream_bytes_down_total, Family::UdpUpstreamBytesDownTotal, Rule::Delta},
    {&udp::UdpMetrics::upstream_failures_total, Family::UdpUpstreamFailuresTotal, Rule::Delta},
    {&udp::UdpMetrics::standalone_flows_active, Family::StandaloneUdpFlowsActive, Rule::Gauge},
    {&udp::UdpMetrics::standalone_flows_total, Family::StandaloneUdpFlowsTotal, Rule::Delta},
    {&udp::UdpMetrics::standalone_packets_in_total, Family::StandaloneUdpPacketsInTotal,
     Rule::Delta},
    {&udp::UdpMetrics::standalone_packets_out_total, Family::StandaloneUdpPacketsOutTotal,
     Rule::Delta},
    {&udp::UdpMetrics::standalone_bytes_in_total, Family::StandaloneUdpBytesInTotal, Rule::Delta},
    {&udp::UdpMetrics::standalone_bytes_out_total, Family::StandaloneUdpBytesOutTotal, Rule::Delta},
    {&udp::UdpMetrics::standalone_malformed_total, Family::StandaloneUdpMalformedTotal,
     Rule::Delta},
    {&udp::UdpMetrics::standalone_rejected_total, Family::StandaloneUdpRejectedTotal, Rule::Delta},
    {&udp::UdpMetrics::standalone_flow_reaps_total, Family::StandaloneUdpFlowReapsTotal,
     Rule::Delta},
}};

using Ss = protocol::shadowsocks::ShadowsocksMetrics;
using SsField = ProviderField<Ss>;
// Same scheme as the UDP table; entry i pairs with ShadowsocksSlot::last_seen[i].
constexpr std::array<SsField, 14> kShadowsocksFields{{
    {&Ss::tcp_sessions_active, Family::ShadowsocksTcpSessionsActive, Rule::Gauge},
    {&Ss::tcp_sessions_total, Family::ShadowsocksTcpSessionsTotal, Rule::Delta},
    {&Ss::tcp_upstream_sessions_total, Family::ShadowsocksTcpUpstreamSessionsTotal, Rule::Delta},
    {&Ss::tcp_decrypt_failures_total, Family::ShadowsocksTcpDecryptFailuresTotal, Rule::Delta},
    {&Ss::tcp_frame_parse_failures_total, Family::ShadowsocksTcpFrameParseFailuresTotal,
     Rule::Delta},
    {&Ss::tcp_unsupported_method_rejects_total, Family::ShadowsocksTcpUnsupportedMethodRejectsTotal,
     Rule::Delta},
    {&Ss::tcp_active_flows, Family::ShadowsocksTcpActiveFlows, Rule::Gauge},
    {&Ss::udp_packets_in_total, Family::ShadowsocksUdpPacketsInTotal, Rule::Delta},
    {&Ss::udp_packets_out_total, Family::ShadowsocksUdpPacketsOutTotal, Rule::Delta},
    {&Ss::udp_bytes_in_total, Family::ShadowsocksUdpBytesInTotal, Rule::Delta},
    {&Ss::udp_bytes_out_total, Family::ShadowsocksUdpBytesOutTotal, Rule::Delta},
    {&Ss::udp_decrypt_failures_total, Family::ShadowsocksUdpDecryptFailuresTotal, Rule::Delta},
    {&Ss::udp_unsupported_method_rejects_total, Family::ShadowsocksUdpUnsupportedMethodRejectsTotal,
     Rule::Delta},
    {&Ss::udp_active_flows, Family::ShadowsocksUdpActiveFlows, Rule::Gauge},
}};

using LabelKey = std::vector<std::string>;
using LabelView = std::span<const std::string_view>;

// Transparent hashing lets a series map be searched with a span of string_views, so a hit needs no
// vector allocation. Both overloads run the same combine, so a LabelView and an equal LabelKey
// always hash alike, which heterogeneous lookup requires.
struct LabelKeyHash {
  using is_transparent = void;
  template <class Range>
  static std::size_t combine(const Range& values) {
    // Seeding with the element count keeps keys of different lengths apart even when their
    // elements match.
    std::size_t h = values.size();
    for (std::string_view v : values) {
      h ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
  std::size_t operator()(const LabelKey& key) const { return combine(key); }
  std::size_t operator()(LabelView key) const { return combine(key); }
};

// Transparent equality pairing with LabelKeyHash; mixed comparisons go element by element as
// string_views.
struct LabelKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  static bool same(const A& a, const B& b) {
    // The four-iterator form of std::equal returns false when the lengths differ, so a prefix
    // never matches.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
  }
  bool operator()(const LabelKey& a, const LabelKey& b) const { return a == b; }
  bool operator()(LabelView a, const LabelKey& b) const { return same(a, b); }
  bool operator()(const LabelKey& a, LabelView b) const { return same(a, b); }
};

}  // namespace

// Returns the table entry for a family; the table's order must mirror the enum, as the
// static_asserts above check in part.
const FamilyInfo& family_info(Family family) { return kFamilies[static_cast<std::size_t>(family)]; }

namespace {

// The stripe of the calling thread: threads take stripes in turn, so the
// threads of one runtime rarely share a cache line or a series map.
std::size_t stripe_index(std::size_t stripes) {
  // One counter shared by every caller, whatever stripe count it passes; each thread draws its
  // number once.
  static std::atomic<std::size_t> next{0};
  // thread_local fixes the index on a thread's first call; later calls reuse it without touching
  // the shared counter.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  // Example: with 8 stripes the fifth thread to call gets stripe 4 and the ninth wraps to stripe
  // 0.
  return index % stripes;
}

}  // namespace

// One labelled family's series, split into one map per stripe; a series'
// value is the sum over the stripes that hold it. Nodes never move and are
// never removed, so a found cell may be incremented under the read lock, and
// a key stays valid after its stripe's lock is released.
struct MetricsRegistry::SeriesMap {
  using Series =
      std::unordered_map<LabelKey, std::atomic<std::uint64_t>, LabelKeyHash, LabelKeyEqual>;
  // Aligned to 64 bytes so neighbouring stripes' locks and maps do not share a cache line.
  struct alignas(64) Stripe {
    mutable std::shared_mutex mu;
    Series series;
  };
  std::array<Stripe, kStripes> stripes;

  // Writes only to the calling thread's stripe, so the same label set may end up in several
  // stripes; get and collect sum them.
  void add(LabelView labels, std::uint64_t n) {
    Stripe& stripe = stripes[stripe_index(kStripes)];
    {
      // Fast path: an existing series is bumped under the shared lock, which works because the
      // cell is atomic and nodes never move.
      std::shared_lock lock(stripe.mu);
      if (auto it = stripe.series.find(labels); it != stripe.series.end()) {
        it->second.fetch_add(n, std::memory_order_relaxed);
        return;
      }
    }
    // The owning key is built before the exclusive lock is taken, so the allocation does not
    // extend the exclusive section.
    LabelKey key(labels.begin(), labels.end());
    std::unique_lock lock(stripe.mu);
    // try_emplace also covers the race where another thread inserted the key between the two
    // locks: the existing cell is reused, and a new cell starts at zero before the add.
    stripe.series.try_emplace(std::move(key)).first->second.fetch_add(n, std::memory_order_relaxed);
  }

  // Returns nullopt only if no stripe holds the series; a series present with value zero returns
  // 0.
  std::optional<std::uint64_t> get(LabelView labels) const {
    std::optional<std::uint64_t> total;
    for (const Stripe& stripe : stripes) {
      std::shared_lock lock(stripe.mu);
      if (auto it = stripe.series.find(labels); it != stripe.series.end()) {
        // Each stripe is read under its own lock in turn, so the total is not one atomic snapshot
        // across stripes.
        total = total.value_or(0) + it->second.load(std::memory_order_relaxed);
      }
    }
    return total;
  }

  // Every series with its summed value, sorted by label values (so that
  // successive texts are easy to compare).
  void collect(std::vector<std::pair<const LabelKey*, std::uint64_t>>& rows) const {
    // rows is cleared, not freed, so render_prometheus can reuse one buffer for every family.
    rows.clear();
    for (const Stripe& stripe : stripes) {
      std::shared_lock lock(stripe.mu);
      for (const auto& [key, value] : stripe.series) {
        // Only pointers to keys are kept; they stay valid after the lock is released because
        // entries are never erased and rehashing does not move nodes.
        rows.emplace_back(&key, value.load(std::memory_order_relaxed));
      }
    }
    // Lexicographic order on the label-value vectors puts copies of one series from different
    // stripes next to each other.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // In-place merge of adjacent equal keys: out counts kept rows, and a duplicate's value is
    // added to the last kept row.
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (out > 0 && *rows[out - 1].first == *rows[i].first) {
        rows[out - 1].second += rows[i].second;
      } else {
        rows[out++] = rows[i];
      }
    }
    rows.resize(out);
  }
};

// The mutex guards the block pointer and last_seen together, so refresh and set_udp_metrics never
// see a new block with old bases.
struct MetricsRegistry::UdpSlot {
  std::mutex mu;
  std::shared_ptr<const udp::UdpMetrics> block;
  std::array<std::uint64_t, kUdpFields.size()> last_seen{};
};

struct MetricsRegistry::ShadowsocksSlot {
  std::mutex mu;
  std::shared_ptr<const Ss> block;
  std::array<std::uint64_t, kShadowsocksFields.size()> last_seen{};
};

// Slot for one externally owned counter; last_seen is its delta base, as in the block slots.
struct MetricsRegistry::CounterSlot {
  std::mutex mu;
  std::shared_ptr<const std::atomic<std::uint64_t>> counter;
  std::uint64_t last_seen = 0;
};

// Last values seen of each H2 source counter used as a delta base; the connection-closed count is
// not kept because it only feeds the active gauge, which is recomputed from raw values on each
// refresh.
struct MetricsRegistry::H2Seen {
  std::mutex mu;
  std::uint64_t connections_opened = 0;
  std::uint64_t streams_opened = 0;
  std::uint64_t streams_closed = 0;
  std::uint64_t goaway = 0;
  std::uint64_t handshake_failures = 0;
  std::uint64_t auth_failures = 0;
  std::uint64_t flow_control_stalls = 0;
  std::uint64_t pool_exhausted = 0;
  std::uint64_t bytes_relayed = 0;
};

// The default registry reads the H2 metrics returned by h2_protocol_metrics().
MetricsRegistry::MetricsRegistry() : MetricsRegistry(protocol::http::h2_protocol_metrics()) {}

MetricsRegistry::MetricsRegistry(const protocol::http::H2ProtocolMetrics& h2)
    : h2_(h2),
      udp_(std::make_unique<UdpSlot>()),
      shadowsocks_(std::make_unique<ShadowsocksSlot>()),
      transparent_accepted_(std::make_unique<CounterSlot>()),
      transparent_lookup_failed_(std::make_unique<CounterSlot>()),
      h2_seen_(std::make_unique<H2Seen>()) {
  // Only labelled families get a series map; add_series dereferences it without a null check, so
  // it must be called only for those families.
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (kFamilies[i].label_count > 0) cells_[i].series = std::make_unique<SeriesMap>();
  }
}

MetricsRegistry::~MetricsRegistry() = default;

// The assert ties the number of label values to the family's declared label names; in release
// builds a mismatch is not checked here.
void MetricsRegistry::add_series(Family family, std::initializer_list<std::string_view> labels,
                                 std::uint64_t n) const {
  assert(labels.size() == family_info(family).label_count);
  cells_[static_cast<std::size_t>(family)].series->add(LabelView(labels.begin(), labels.size()), n);
}

// Relaxed order is enough for plain counters; only the session-end slot needs release, in
// record_session.
void MetricsRegistry::add_striped(std::size_t index, std::uint64_t n) {
  stripes_[stripe_index(kStripes)].values[index].fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t MetricsRegistry::striped_sum(std::size_t index) const {
  std::uint64_t sum = 0;
  for (const SessionStripe& stripe : stripes_) {
    // Acquire loads pair with the release increment of the session-end slot, which raw_value
    // depends on for the active-session gauge.
    sum += stripe.values[index].load(std::memory_order_acquire);
  }
  return sum;
}

std::uint64_t MetricsRegistry::raw_value(std::size_t index) const {
  // Indices from kStripedFamilies onward are single cells written directly or by refresh.
  if (index >= kStripedFamilies) return cells_[index].value.load(std::memory_order_relaxed);
  if (index != kSessionsStarted) return striped_sum(index);
  // Active = started - ended. A session may end on another thread (stripe)
  // than it started on; reading the ends first guarantees that every end
  // counted has its start counted too, so the gauge never reads negative.
  const std::uint64_t ended = striped_sum(static_cast<std::size_t>(Family::ConnectionsTotal));
  const std::uint64_t started = striped_sum(kSessionsStarted);
  // Example: if the ends read as 7 and the starts, read afterwards, as 10, the gauge shows 3.
  return started - ended;
}

// Must be called once per session before the matching record_session, or the active gauge computed
// in raw_value is thrown off.
void MetricsRegistry::record_session_start() { add_striped(kSessionsStarted, 1); }

void MetricsRegistry::record_session(const core::SessionReport& report) {
  // Release: whoever sees this end also sees the session's start.
  stripes_[stripe_index(kStripes)]
      .values[static_cast<std::size_t>(Family::ConnectionsTotal)]
      .fetch_add(1, std::memory_order_release);
  // ClientProtocolError .. RelayFailed; Completed and Cancelled are not failures.
  auto code = static_cast<std::uint8_t>(report.outcome);
  // The test relies on the numeric order of SessionOutcome: every outcome from ClientProtocolError
  // through RelayFailed counts as a failure.
  if (code >= static_cast<std::uint8_t>(core::SessionOutcome::ClientProtocolError) &&
      code <= static_cast<std::uint8_t>(core::SessionOutcome::RelayFailed)) {
    add_striped(static_cast<std::size_t>(Family::ConnectionFailuresTotal), 1);
  }
  // Byte totals are added even for failed sessions, whatever the report carries.
  add_striped(static_cast<std::size_t>(Family::BytesUpstreamTotal), report.bytes_upstream);
  add_striped(static_cast<std::size_t>(Family::BytesDownstreamTotal), report.bytes_downstream);
}

void MetricsRegistry::record_route_decision(std::string_view rule, std::string_view action,
                                            std::string_view outcome) {
  // The rule name may come from configuration; render_prometheus escapes it when it prints the
  // series.
  add_series(Family::RouteDecisionsTotal, {rule, action, outcome}, 1);
}

void MetricsRegistry::record_upstream_open(std::string_view protocol, std::string_view outcome) {
  add_series(Family::UpstreamOpenTotal, {protocol, outcome}, 1);
}

void MetricsRegistry::record_upstream_failure(std::string_view protocol, std::string_view reason) {
  add_series(Family::UpstreamOpenFailuresTotal, {protocol, reason}, 1);
}

void MetricsRegistry::record_auth_failure() {
  add_striped(static_cast<std::size_t>(Family::AuthFailuresTotal), 1);
}

// Only for unlabelled counters; labelled ones go through add_series. The index alone chooses
// between the striped slots and a single cell.
void MetricsRegistry::increment(Family counter, std::uint64_t n) {
  assert(family_info(counter).kind == MetricKind::Counter && family_info(counter).label_count == 0);
  if (const auto index = static_cast<std::size_t>(counter); index < kStripedFamilies) {
    add_striped(index, n);
  } else {
    cell(counter).value.fetch_add(n, std::memory_order_relaxed);
  }
}

void MetricsRegistry::set_config_generation(std::uint64_t generation) {
  // Capped because the cell is printed as a signed gauge.
  cell(Family::ConfigGeneration).value.store(capped(generation), std::memory_order_relaxed);
}

void MetricsRegistry::set_udp_metrics(std::shared_ptr<const udp::UdpMetrics> block) {
  std::lock_guard lock(udp_->mu);
  // The bases start at the block's current values, so counts the block had before registration
  // never reach the registry; only later growth does. A null block zeroes the bases, and refresh
  // then skips the slot.
  for (std::size_t i = 0; i < kUdpFields.size(); ++i) {
    udp_->last_seen[i] = block ? ((*block).*kUdpFields[i].field).load() : 0;
  }
  udp_->block = std::move(block);
}

// Same baseline handling as set_udp_metrics, for the Shadowsocks field table.
void MetricsRegistry::set_shadowsocks_metrics(std::shared_ptr<const Ss> block) {
  std::lock_guard lock(shadowsocks_->mu);
  for (std::size_t i = 0; i < kShadowsocksFields.size(); ++i) {
    shadowsocks_->last_seen[i] = block ? ((*block).*kShadowsocksFields[i].field).load() : 0;
  }
  shadowsocks_->block = std::move(block);
}

// Each counter is swapped under its own slot lock; the delta bases are left as they were.
void MetricsRegistry::set_transparent_counters(
    std::shared_ptr<const std::atomic<std::uint64_t>> accepted,
    std::shared_ptr<const std::atomic<std::uint64_t>> lookup_failed) {
  {
    std::lock_guard lock(transparent_accepted_->mu);
    transparent_accepted_->counter = std::move(accepted);
  }
  std::lock_guard lock(transparent_lookup_failed_->mu);
  transparent_lookup_failed_->counter = std::move(lookup_failed);
}

// These UDP gauges are copied into their cells by refresh, so they reflect the UDP block as of the
// last refresh or render_prometheus.
std::int64_t MetricsRegistry::udp_associations_active_gauge() const {
  return gauge_value(Family::UdpAssociationsActive);
}
std::int64_t MetricsRegistry::udp_target_flows_active_gauge() const {
  return gauge_value(Family::UdpTargetFlowsActive);
}
std::int64_t MetricsRegistry::udp_upstream_associations_active_gauge() const {
  return gauge_value(Family::UdpUpstreamAssociationsActive);
}

// Unlabelled counters only; striped families are summed across stripes on each call.
std::uint64_t MetricsRegistry::counter_value(Family family) const {
  assert(family_info(family).kind == MetricKind::Counter && !cell(family).series);
  return raw_value(static_cast<std::size_t>(family));
}

// Provider gauges are capped before storage, so the cast keeps them non-negative.
std::int64_t MetricsRegistry::gauge_value(Family family) const {
  assert(family_info(family).kind == MetricKind::Gauge && !cell(family).series);
  return static_cast<std::int64_t>(raw_value(static_cast<std::size_t>(family)));
}

// Returns nullopt for an unlabelled family or a wrong number of label values instead of asserting,
// then the summed value if the series exists.
std::optional<std::uint64_t> MetricsRegistry::series_value(
    Family family, std::initializer_list<std::string_view> labels) const {
  const auto& series = cell(family).series;
  if (!series || labels.size() != family_info(family).label_count) return std::nullopt;
  return series->get(LabelView(labels.begin(), labels.size()));
}

// Although const, this updates cells and delta bases through atomics and slots held by pointer.
// Each source is read and folded under its own mutex, so two concurrent refreshes cannot both add
// the same growth.
void MetricsRegistry::refresh() const {
  auto value_of = [this](Family f) -> std::atomic<std::uint64_t>& {
    return cells_[static_cast<std::size_t>(f)].value;
  };
  // Generic over the UDP and Shadowsocks tables: fields supplies the member pointers and rules,
  // and last_seen is the slot's base array indexed like fields.
  auto apply = [&](const auto& fields, const auto& block, auto& last_seen) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      std::uint64_t now = (block.*f.field).load(std::memory_order_relaxed);
      switch (f.rule) {
        case Rule::Gauge:
          value_of(f.family).store(capped(now), std::memory_order_relaxed);
          break;
        case Rule::Delta:
          if (auto growth = take_growth(now, last_seen[i])) {
            value_of(f.family).fetch_add(growth, std::memory_order_relaxed);
          }
          break;
        case Rule::DeltaSeries:
          if (auto growth = take_growth(now, last_seen[i])) {
            // The series key is the single value "total", so the decode-error family's only label
            // holds that constant here.
            add_series(f.family, {"total"}, growth);
          }
          break;
      }
    }
  };

  {
    std::lock_guard lock(udp_->mu);
    if (udp_->block) apply(kUdpFields, *udp_->block, udp_->last_seen);
  }
  {
    std::lock_guard lock(shadowsocks_->mu);
    if (shadowsocks_->block)
      apply(kShadowsocksFields, *shadowsocks_->block, shadowsocks_->last_seen);
  }
  {
    auto load = [](const std::atomic<std::uint64_t>& a) {
      return a.load(std::memory_order_relaxed);
    };
    // Clamps to zero when closes reach or pass opens; for example, 5 opened and 7 closed reads as
    // 0 active.
    auto active = [](std::uint64_t opened, std::uint64_t closed) {
      return closed < opened ? capped(opened - closed) : 0;
    };
    H2Seen& seen = *h2_seen_;
    std::lock_guard lock(seen.mu);
    std::uint64_t connections_opened = load(h2_.connections_opened);
    std::uint64_t connections_closed = load(h2_.connections_closed);
    std::uint64_t streams_opened = load(h2_.streams_opened);
    std::uint64_t streams_closed = load(h2_.streams_closed);
    // A growth of zero is added unconditionally here; the stream series below skip zero so they do
    // not create an empty series.
    value_of(Family::H2ConnectionsTotal)
        .fetch_add(take_growth(connections_opened, seen.connections_opened));
    value_of(Family::H2ConnectionsActive).store(active(connections_opened, connections_closed));
    if (auto growth = take_growth(streams_opened, seen.streams_opened)) {
      // The label values are fixed strings, so every H2 stream count from this source lands in the
      // same two series.
      add_series(Family::H2StreamsTotal, {"h2", "opened"}, growth);
    }
    if (auto growth = take_growth(streams_closed, seen.streams_closed)) {
      add_series(Family::H2StreamsTotal, {"h2", "closed"}, growth);
    }
    value_of(Family::H2StreamsActive).store(active(streams_opened, streams_closed));
    value_of(Family::H2GoawayTotal).fetch_add(take_growth(load(h2_.goaway), seen.goaway));
    value_of(Family::H2HandshakeFailuresTotal)
        .fetch_add(take_growth(load(h2_.handshake_failures), seen.handshake_failures));
    value_of(Family::H2AuthFailuresTotal)
        .fetch_add(take_growth(load(h2_.auth_failures), seen.auth_failures));
    value_of(Family::H2FlowControlStallsTotal)
        .fetch_add(take_growth(load(h2_.flow_control_stalls), seen.flow_control_stalls));
    value_of(Family::H2PoolExhaustedTotal)
        .fetch_add(take_growth(load(h2_.pool_exhausted), seen.pool_exhausted));
    value_of(Family::H2BytesRelayedTotal)
        .fetch_add(take_growth(load(h2_.bytes_relayed), seen.bytes_relayed));
  }
  // A slot with no counter registered is skipped; its family stays at whatever it last
  // accumulated.
  auto refresh_counter = [&](CounterSlot& slot, Family family) {
    std::lock_guard lock(slot.mu);
    if (!slot.counter) return;
    value_of(family).fetch_add(
        take_growth(slot.counter->load(std::memory_order_relaxed), slot.last_seen));
  };
  refresh_counter(*transparent_accepted_, Family::TransparentConnectionsAcceptedTotal);
  refresh_counter(*transparent_lookup_failed_, Family::TransparentOriginalDstFailedTotal);
}

std::string MetricsRegistry::render_prometheus() const {
  // Brings provider-fed cells up to date first, so the text reflects the providers at render time.
  refresh();

  std::string out;
  // Reserving up front avoids repeated growth of the buffer for the many families.
  out.reserve(16 * 1024);
  auto out_it = std::back_inserter(out);
  std::vector<std::pair<const LabelKey*, std::uint64_t>> rows;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const FamilyInfo& info = kFamilies[i];
    const bool counter = info.kind == MetricKind::Counter;
    // Every family gets HELP and TYPE lines, even a labelled family with no series yet, which then
    // has no samples.
    fmt::format_to(out_it, "# HELP {} {}.\n# TYPE {} {}\n", info.name, info.help, info.name,
                   counter ? "counter" : "gauge");
    // Counter families already end in "_total"; their samples add it again.
    std::string_view suffix = counter ? "_total" : "";
    // Counters print as unsigned and gauges as signed, so the same raw bits read correctly for
    // either kind.
    auto append_value = [&](std::uint64_t raw) {
      if (counter) {
        fmt::format_to(out_it, " {}\n", raw);
      } else {
        fmt::format_to(out_it, " {}\n", static_cast<std::int64_t>(raw));
      }
    };
    // Unlabelled families print one sample straight from raw_value, which also covers the striped
    // families and the derived active-session gauge.
    if (info.label_count == 0) {
      out += info.name;
      out += suffix;
      append_value(raw_value(i));
      continue;
    }
    // rows is refilled for each family and holds series sorted by label values with stripe copies
    // merged.
    cells_[i].series->collect(rows);
    for (const auto& [key, value] : rows) {
      out += info.name;
      out += suffix;
      out += '{';
      for (std::size_t l = 0; l < info.label_count; ++l) {
        if (l > 0) out += ',';
        out += info.labels[l];
        out += "=\"";
        // Label names come from the constant table and are printed as they are; only values are
        // escaped.
        append_escaped(out, (*key)[l]);
        out += '"';
      }
      out += '}';
      append_value(value);
    }
  }
  // OpenMetrics requires the text to end with this marker line.
  out += "# EOF\n";
  return out;
}

}  // namespace wayvane::metrics
