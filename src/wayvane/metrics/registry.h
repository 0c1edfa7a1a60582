// The metrics registry of one running service: 73 metric families in a fixed
// order, recorded into by the connection server (as its `SessionMetrics`) and
// the runtime, fed at rendering time from counter blocks that other
// subsystems own, and rendered as OpenMetrics text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/core/session_metrics.h"
#include "wayvane/metrics/blocks.h"

namespace wayvane::metrics {

enum class MetricKind : std::uint8_t { Counter, Gauge };

// Every family, in registration order (which is also the order of the text).
enum class Family : std::uint8_t {
  ConnectionsActive,
  ConnectionsTotal,
  ConnectionFailuresTotal,
  AuthFailuresTotal,
  BytesUpstreamTotal,
  BytesDownstreamTotal,
  RouteDecisionsTotal,
  UpstreamHealth,
  ReloadTotal,
  ReloadFailuresTotal,
  ConfigGeneration,
  UdpAssociationsActive,
  UdpAssociationsTotal,
  UdpAssociationFailuresTotal,
  UdpAssociationTimeoutsTotal,
  UdpPacketsUpTotal,
  UdpPacketsDownTotal,
  UdpBytesUpTotal,
  UdpBytesDownTotal,
  UdpDroppedPacketsTotal,
  UdpTargetFlowsActive,
  UdpTargetFlowsTotal,
  UdpDecodeErrorsTotal,
  UdpUnsupportedUpstreamTotal,
  UdpUpstreamAssociationsActive,
  UdpUpstreamAssociationsTotal,
  UdpUpstreamPacketsUpTotal,
  UdpUpstreamPacketsDownTotal,
  UdpUpstreamBytesUpTotal,
  UdpUpstreamBytesDownTotal,
  UdpUpstreamFailuresTotal,
  StandaloneUdpFlowsActive,
  StandaloneUdpFlowsTotal,
  StandaloneUdpPacketsInTotal,
  StandaloneUdpPacketsOutTotal,
  StandaloneUdpBytesInTotal,
  StandaloneUdpBytesOutTotal,
  StandaloneUdpMalformedTotal,
  StandaloneUdpRejectedTotal,
  StandaloneUdpFlowReapsTotal,
  UpstreamOpenTotal,
  UpstreamOpenFailuresTotal,
  UnsupportedTransportTotal,
  TransparentConnectionsAcceptedTotal,
  TransparentOriginalDstFailedTotal,
  TransparentRouteRejectsTotal,
  UnixListenerConnectionsAcceptedTotal,
  UnixListenerBindFailuresTotal,
  PlatformCapabilityCheckFailuresTotal,
  ShadowsocksTcpSessionsActive,
  ShadowsocksTcpSessionsTotal,
  ShadowsocksTcpUpstreamSessionsTotal,
  ShadowsocksTcpDecryptFailuresTotal,
  ShadowsocksTcpFrameParseFailuresTotal,
  ShadowsocksTcpUnsupportedMethodRejectsTotal,
  ShadowsocksTcpActiveFlows,
  ShadowsocksUdpPacketsInTotal,
  ShadowsocksUdpPacketsOutTotal,
  ShadowsocksUdpBytesInTotal,
  ShadowsocksUdpBytesOutTotal,
  ShadowsocksUdpDecryptFailuresTotal,
  ShadowsocksUdpUnsupportedMethodRejectsTotal,
  ShadowsocksUdpActiveFlows,
  H2ConnectionsActive,
  H2ConnectionsTotal,
  H2StreamsActive,
  H2StreamsTotal,
  H2GoawayTotal,
  H2HandshakeFailuresTotal,
  H2AuthFailuresTotal,
  H2FlowControlStallsTotal,
  H2PoolExhaustedTotal,
  H2BytesRelayedTotal,
};
inline constexpr std::size_t kFamilyCount = 73;

struct FamilyInfo {
  std::string_view name;
  // Without the final full stop the text adds.
  std::string_view help;
  MetricKind kind;
  std::size_t label_count;
  std::array<std::string_view, 3> labels;
};
const FamilyInfo& family_info(Family family);

// Holders share the registry by `shared_ptr`; it is never reset. Every
// operation may run on any thread, concurrently with every other one.
// Recording a session takes no lock and allocates nothing: the families of
// the session operations are striped atomics (each thread adds to its own
// cache line; a read sums the stripes), the other plain families single
// atomics. A labelled family is a set of maps, one per stripe, each behind a
// reader-writer lock; a series is created on first increment and never
// removed.
class MetricsRegistry final : public core::SessionMetrics {
 public:
  // Reads the process-wide HTTP/2 counters.
  MetricsRegistry();
  // Reads `h2` instead (which must outlive the registry).
  explicit MetricsRegistry(const protocol::http::H2ProtocolMetrics& h2);
  ~MetricsRegistry() override;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  static std::shared_ptr<MetricsRegistry> create() { return std::make_shared<MetricsRegistry>(); }

  // SessionMetrics.
  void record_session_start() override;
  void record_session(const core::SessionReport& report) override;
  void record_route_decision(std::string_view rule, std::string_view action,
                             std::string_view outcome) override;
  void record_upstream_open(std::string_view protocol, std::string_view outcome) override;
  void record_upstream_failure(std::string_view protocol, std::string_view reason) override;
  void record_auth_failure() override;

  // Adds `n` to a plain counter the runtime raises itself (reloads, reload
  // failures, capability-check failures, Unix-listener accepts).
  void increment(Family counter, std::uint64_t n = 1);
  // Stored capped at the largest signed 64-bit value.
  void set_config_generation(std::uint64_t generation);

  // Providers, read at every rendering. Attaching replaces what was attached
  // before. Growth a UDP or Shadowsocks block counted before it was attached is
  // never shown; the transparent counters' earlier counts are (their last-seen
  // values are kept across attaching).
  void set_udp_metrics(std::shared_ptr<const udp::UdpMetrics> block);
  void set_shadowsocks_metrics(
      std::shared_ptr<const protocol::shadowsocks::ShadowsocksMetrics> block);
  void set_transparent_counters(std::shared_ptr<const std::atomic<std::uint64_t>> accepted,
                                std::shared_ptr<const std::atomic<std::uint64_t>> lookup_failed);

  // The UDP gauges as copied at the last rendering (0 before the first).
  std::int64_t udp_associations_active_gauge() const;
  std::int64_t udp_target_flows_active_gauge() const;
  std::int64_t udp_upstream_associations_active_gauge() const;

  // Refreshes the provider-fed families by their growth since the previous
  // rendering (concurrent renderings split the growth, never count it twice)
  // and returns the OpenMetrics text of every family, ending with "# EOF".
  std::string render_prometheus() const;

  // Current values (for views and tests). A plain counter or gauge only.
  std::uint64_t counter_value(Family family) const;
  std::int64_t gauge_value(Family family) const;
  // The series with these label values, when it exists.
  std::optional<std::uint64_t> series_value(Family family,
                                            std::initializer_list<std::string_view> labels) const;

  struct SeriesMap;

 private:
  struct Cell {
    // A counter, or a gauge in two's complement.
    std::atomic<std::uint64_t> value{0};
    std::unique_ptr<SeriesMap> series;  // labelled families only
  };
  // Families 1 to 5 (connections to downstream bytes), added to by every
  // connection thread; slot 0 counts sessions started, from which the active
  // gauge (family 0) is derived.
  static constexpr std::size_t kStripedFamilies = 6;
  static constexpr std::size_t kSessionsStarted = 0;
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) SessionStripe {
    std::array<std::atomic<std::uint64_t>, kStripedFamilies> values{};
  };
  struct UdpSlot;
  struct ShadowsocksSlot;
  struct CounterSlot;
  struct H2Seen;

  Cell& cell(Family family) { return cells_[static_cast<std::size_t>(family)]; }
  const Cell& cell(Family family) const { return cells_[static_cast<std::size_t>(family)]; }
  void add_striped(std::size_t index, std::uint64_t n);
  std::uint64_t striped_sum(std::size_t index) const;
  std::uint64_t raw_value(std::size_t index) const;
  void refresh() const;
  void add_series(Family family, std::initializer_list<std::string_view> labels,
                  std::uint64_t n) const;

  std::array<SessionStripe, kStripes> stripes_;
  mutable std::array<Cell, kFamilyCount> cells_;
  const protocol::http::H2ProtocolMetrics& h2_;
  std::unique_ptr<UdpSlot> udp_;
  std::unique_ptr<ShadowsocksSlot> shadowsocks_;
  std::unique_ptr<CounterSlot> transparent_accepted_;
  std::unique_ptr<CounterSlot> transparent_lookup_failed_;
  std::unique_ptr<H2Seen> h2_seen_;
};

}  // namespace wayvane::metrics
