// Counter blocks that other subsystems raise and the metrics registry only
// reads when it renders: the UDP relays' `UdpMetrics`, the Shadowsocks code's
// `ShadowsocksMetrics`, the HTTP/2 CONNECT pool's process-wide
// `H2ProtocolMetrics` and a reverse-tunnel server's `ReverseServerState`. Each lives in its producer's namespace and is plain
// atomics, so a producer includes this header without depending on the
// registry. Fields named `*_active` go up and down; every other field only grows.
// Producers update with relaxed atomic adds and subtracts; nothing else locks.
#pragma once

#include <atomic>
#include <cstdint>

namespace wayvane::udp {

// One per service, shared by every association relay and standalone relay.
struct UdpMetrics {
  std::atomic<std::uint64_t> associations_active{0};
  std::atomic<std::uint64_t> associations_total{0};
  std::atomic<std::uint64_t> association_failures_total{0};
  std::atomic<std::uint64_t> association_timeouts_total{0};
  std::atomic<std::uint64_t> packets_up_total{0};
  std::atomic<std::uint64_t> packets_down_total{0};
  std::atomic<std::uint64_t> bytes_up_total{0};
  std::atomic<std::uint64_t> bytes_down_total{0};
  std::atomic<std::uint64_t> dropped_packets_total{0};
  std::atomic<std::uint64_t> target_flows_active{0};
  std::atomic<std::uint64_t> target_flows_total{0};
  std::atomic<std::uint64_t> decode_errors_total{0};
  std::atomic<std::uint64_t> upstream_associations_total{0};
  std::atomic<std::uint64_t> upstream_associations_active{0};
  std::atomic<std::uint64_t> upstream_packets_up_total{0};
  std::atomic<std::uint64_t> upstream_packets_down_total{0};
  std::atomic<std::uint64_t> upstream_bytes_up_total{0};
  std::atomic<std::uint64_t> upstream_bytes_down_total{0};
  std::atomic<std::uint64_t> upstream_failures_total{0};
  std::atomic<std::uint64_t> standalone_flows_active{0};
  std::atomic<std::uint64_t> standalone_flows_total{0};
  std::atomic<std::uint64_t> standalone_packets_in_total{0};
  std::atomic<std::uint64_t> standalone_packets_out_total{0};
  std::atomic<std::uint64_t> standalone_bytes_in_total{0};
  std::atomic<std::uint64_t> standalone_bytes_out_total{0};
  std::atomic<std::uint64_t> standalone_malformed_total{0};
  std::atomic<std::uint64_t> standalone_rejected_total{0};
  std::atomic<std::uint64_t> standalone_flow_reaps_total{0};
};

}  // namespace wayvane::udp

namespace wayvane::protocol::shadowsocks {

// One per service: the Shadowsocks inbound, the Shadowsocks hop and the
// standalone Shadowsocks UDP relay count here.
class ShadowsocksMetrics {
 public:
  std::atomic<std::uint64_t> tcp_sessions_active{0};
  std::atomic<std::uint64_t> tcp_sessions_total{0};
  std::atomic<std::uint64_t> tcp_upstream_sessions_total{0};
  std::atomic<std::uint64_t> tcp_decrypt_failures_total{0};
  std::atomic<std::uint64_t> tcp_frame_parse_failures_total{0};
  std::atomic<std::uint64_t> tcp_unsupported_method_rejects_total{0};
  std::atomic<std::uint64_t> tcp_active_flows{0};
  std::atomic<std::uint64_t> udp_packets_in_total{0};
  std::atomic<std::uint64_t> udp_packets_out_total{0};
  std::atomic<std::uint64_t> udp_bytes_in_total{0};
  std::atomic<std::uint64_t> udp_bytes_out_total{0};
  std::atomic<std::uint64_t> udp_decrypt_failures_total{0};
  std::atomic<std::uint64_t> udp_unsupported_method_rejects_total{0};
  std::atomic<std::uint64_t> udp_active_flows{0};
};

}  // namespace wayvane::protocol::shadowsocks

namespace wayvane::protocol::http {

// Counters of the HTTP/2 CONNECT pool and its streams. They belong to the
// process, not to a service: every registry in the process reads the same
// instance, `h2_protocol_metrics()`. All only grow.
struct H2ProtocolMetrics {
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> streams_opened{0};
  std::atomic<std::uint64_t> streams_closed{0};
  std::atomic<std::uint64_t> goaway{0};
  std::atomic<std::uint64_t> handshake_failures{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> flow_control_stalls{0};
  std::atomic<std::uint64_t> pool_exhausted{0};
  std::atomic<std::uint64_t> bytes_relayed{0};
};

// The process-wide instance, created zeroed by whichever user touches it
// first and never reset. Its destructor is trivial, so it stays usable by
// threads still running while the process exits.
inline H2ProtocolMetrics& h2_protocol_metrics() {
  static H2ProtocolMetrics instance;
  return instance;
}

}  // namespace wayvane::protocol::http

namespace wayvane::protocol::reverse {

// A plain copy of a `ReverseServerState`, in the order the admin view shows.
struct ReverseServerStateSnapshot {
  std::uint32_t active_control = 0;
  std::uint32_t active_streams = 0;
  std::uint32_t pending_external = 0;
  std::uint32_t denied_bind = 0;
  std::uint32_t dropped_stream_limit = 0;
  std::uint32_t dropped_pending_limit = 0;
};

// The live counters of one reverse-tunnel server, shared between the server's
// tasks and the admin endpoint's reverse-server registry (which keeps them
// alive after the server has ended).
struct ReverseServerState {
  std::atomic<std::uint32_t> active_control{0};
  std::atomic<std::uint32_t> active_streams{0};
  std::atomic<std::uint32_t> pending_external{0};
  std::atomic<std::uint32_t> denied_bind{0};
  std::atomic<std::uint32_t> dropped_stream_limit{0};
  std::atomic<std::uint32_t> dropped_pending_limit{0};

  // Each counter is read on its own: the six need not form one instant.
  ReverseServerStateSnapshot snapshot() const {
    return {active_control.load(std::memory_order_relaxed),
            active_streams.load(std::memory_order_relaxed),
            pending_external.load(std::memory_order_relaxed),
            denied_bind.load(std::memory_order_relaxed),
            dropped_stream_limit.load(std::memory_order_relaxed),
            dropped_pending_limit.load(std::memory_order_relaxed)};
  }
};

}  // namespace wayvane::protocol::reverse
