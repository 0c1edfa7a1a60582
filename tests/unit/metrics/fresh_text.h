// The full text of a registry that has counted nothing: every family in its
// order with its help and type lines, one zero sample per plain family.
#pragma once

// Each family appears in registry order as a "# HELP" line, then a "# TYPE" line. Every unlabelled
// family then has one zero sample. A counter's sample name is its family name with "_total"
// appended, so wayvane_reload_total becomes wayvane_reload_total_total. The seven labelled
// families (route decisions, upstream health, UDP decode errors, upstream opens, open failures,
// unsupported transport and H2 streams) have no sample line until a series is recorded. The raw
// string's closing delimiter sits on its own line, so the text ends "# EOF\n" and holds 213
// newlines. Rendering is compared byte for byte, so any registry change must be made here too.
inline constexpr const char* kFreshRegistryText =
    R"text(# HELP wayvane_connections_active Currently active connections.
# TYPE wayvane_connections_active gauge
wayvane_connections_active 0
# HELP wayvane_connections_total Total connections handled.
# TYPE wayvane_connections_total counter
wayvane_connections_total_total 0
# HELP wayvane_connection_failures_total Total failed connections.
# TYPE wayvane_connection_failures_total counter
wayvane_connection_failures_total_total 0
# HELP wayvane_auth_failures_total Total authentication failures.
# TYPE wayvane_auth_failures_total counter
wayvane_auth_failures_total_total 0
# HELP wayvane_bytes_upstream_total Total bytes sent upstream.
# TYPE wayvane_bytes_upstream_total counter
wayvane_bytes_upstream_total_total 0
# HELP wayvane_bytes_downstream_total Total bytes sent downstream.
# TYPE wayvane_bytes_downstream_total counter
wayvane_bytes_downstream_total_total 0
# HELP wayvane_route_decisions_total Route decisions by rule, action, outcome.
# TYPE wayvane_route_decisions_total counter
# HELP wayvane_upstream_health Upstream health status (1=healthy, 0=unhealthy).
# TYPE wayvane_upstream_health gauge
# HELP wayvane_reload_total Total config reload attempts.
# TYPE wayvane_reload_total counter
wayvane_reload_total_total 0
# HELP wayvane_reload_failures_total Total failed config reloads.
# TYPE wayvane_reload_failures_total counter
wayvane_reload_failures_total_total 0
# HELP wayvane_config_generation Current config generation number.
# TYPE wayvane_config_generation gauge
wayvane_config_generation 0
# HELP wayvane_udp_associations_active Currently active UDP associations.
# TYPE wayvane_udp_associations_active gauge
wayvane_udp_associations_active 0
# HELP wayvane_udp_associations_total Total UDP associations created.
# TYPE wayvane_udp_associations_total counter
wayvane_udp_associations_total_total 0
# HELP wayvane_udp_association_failures_total Total UDP association creation failures.
# TYPE wayvane_udp_association_failures_total counter
wayvane_udp_association_failures_total_total 0
# HELP wayvane_udp_association_timeouts_total Total UDP association idle timeouts.
# TYPE wayvane_udp_association_timeouts_total counter
wayvane_udp_association_timeouts_total_total 0
# HELP wayvane_udp_packets_up_total Total UDP packets received from clients.
# TYPE wayvane_udp_packets_up_total counter
wayvane_udp_packets_up_total_total 0
# HELP wayvane_udp_packets_down_total Total UDP packets sent to clients.
# TYPE wayvane_udp_packets_down_total counter
wayvane_udp_packets_down_total_total 0
# HELP wayvane_udp_bytes_up_total Total UDP bytes received from clients.
# TYPE wayvane_udp_bytes_up_total counter
wayvane_udp_bytes_up_total_total 0
# HELP wayvane_udp_bytes_down_total Total UDP bytes sent to clients.
# TYPE wayvane_udp_bytes_down_total counter
wayvane_udp_bytes_down_total_total 0
# HELP wayvane_udp_dropped_packets_total Total UDP packets dropped.
# TYPE wayvane_udp_dropped_packets_total counter
wayvane_udp_dropped_packets_total_total 0
# HELP wayvane_udp_target_flows_active Currently active UDP target flows.
# TYPE wayvane_udp_target_flows_active gauge
wayvane_udp_target_flows_active 0
# HELP wayvane_udp_target_flows_total Total UDP target flows created.
# TYPE wayvane_udp_target_flows_total counter
wayvane_udp_target_flows_total_total 0
# HELP wayvane_udp_decode_errors_total Total UDP datagram decode errors.
# TYPE wayvane_udp_decode_errors_total counter
# HELP wayvane_udp_unsupported_upstream_total Total UDP packets routed to unsupported upstream groups.
# TYPE wayvane_udp_unsupported_upstream_total counter
wayvane_udp_unsupported_upstream_total_total 0
# HELP wayvane_udp_upstream_associations_active Currently active UDP upstream associations.
# TYPE wayvane_udp_upstream_associations_active gauge
wayvane_udp_upstream_associations_active 0
# HELP wayvane_udp_upstream_associations_total Total UDP upstream associations created.
# TYPE wayvane_udp_upstream_associations_total counter
wayvane_udp_upstream_associations_total_total 0
# HELP wayvane_udp_upstream_packets_up_total Total UDP packets sent upstream.
# TYPE wayvane_udp_upstream_packets_up_total counter
wayvane_udp_upstream_packets_up_total_total 0
# HELP wayvane_udp_upstream_packets_down_total Total UDP packets received from upstream.
# TYPE wayvane_udp_upstream_packets_down_total counter
wayvane_udp_upstream_packets_down_total_total 0
# HELP wayvane_udp_upstream_bytes_up_total Total UDP bytes sent upstream.
# TYPE wayvane_udp_upstream_bytes_up_total counter
wayvane_udp_upstream_bytes_up_total_total 0
# HELP wayvane_udp_upstream_bytes_down_total Total UDP bytes received from upstream.
# TYPE wayvane_udp_upstream_bytes_down_total counter
wayvane_udp_upstream_bytes_down_total_total 0
# HELP wayvane_udp_upstream_failures_total Total UDP upstream failures.
# TYPE wayvane_udp_upstream_failures_total counter
wayvane_udp_upstream_failures_total_total 0
# HELP wayvane_standalone_udp_flows_active Currently active standalone UDP flows.
# TYPE wayvane_standalone_udp_flows_active gauge
wayvane_standalone_udp_flows_active 0
# HELP wayvane_standalone_udp_flows_total Total standalone UDP flows created.
# TYPE wayvane_standalone_udp_flows_total counter
wayvane_standalone_udp_flows_total_total 0
# HELP wayvane_standalone_udp_packets_in_total Total standalone UDP packets received from clients.
# TYPE wayvane_standalone_udp_packets_in_total counter
wayvane_standalone_udp_packets_in_total_total 0
# HELP wayvane_standalone_udp_packets_out_total Total standalone UDP packets sent to clients.
# TYPE wayvane_standalone_udp_packets_out_total counter
wayvane_standalone_udp_packets_out_total_total 0
# HELP wayvane_standalone_udp_bytes_in_total Total standalone UDP bytes received from clients.
# TYPE wayvane_standalone_udp_bytes_in_total counter
wayvane_standalone_udp_bytes_in_total_total 0
# HELP wayvane_standalone_udp_bytes_out_total Total standalone UDP bytes sent to clients.
# TYPE wayvane_standalone_udp_bytes_out_total counter
wayvane_standalone_udp_bytes_out_total_total 0
# HELP wayvane_standalone_udp_malformed_total Total standalone UDP malformed datagrams.
# TYPE wayvane_standalone_udp_malformed_total counter
wayvane_standalone_udp_malformed_total_total 0
# HELP wayvane_standalone_udp_rejected_total Total standalone UDP rejected datagrams.
# TYPE wayvane_standalone_udp_rejected_total counter
wayvane_standalone_udp_rejected_total_total 0
# HELP wayvane_standalone_udp_flow_reaps_total Total standalone UDP flows reaped.
# TYPE wayvane_standalone_udp_flow_reaps_total counter
wayvane_standalone_udp_flow_reaps_total_total 0
# HELP wayvane_upstream_open_total Total upstream connection attempts by protocol and outcome.
# TYPE wayvane_upstream_open_total counter
# HELP wayvane_upstream_open_failures_total Total upstream connection failures by protocol and reason.
# TYPE wayvane_upstream_open_failures_total counter
# HELP wayvane_unsupported_transport_total Total unsupported transport attempts by protocol and transport.
# TYPE wayvane_unsupported_transport_total counter
# HELP wayvane_transparent_connections_accepted_total Total transparent proxy connections accepted.
# TYPE wayvane_transparent_connections_accepted_total counter
wayvane_transparent_connections_accepted_total_total 0
# HELP wayvane_transparent_original_dst_failed_total Total transparent proxy original destination lookup failures.
# TYPE wayvane_transparent_original_dst_failed_total counter
wayvane_transparent_original_dst_failed_total_total 0
# HELP wayvane_transparent_route_rejects_total Total transparent proxy route rejections.
# TYPE wayvane_transparent_route_rejects_total counter
wayvane_transparent_route_rejects_total_total 0
# HELP wayvane_unix_listener_connections_accepted_total Total Unix listener connections accepted.
# TYPE wayvane_unix_listener_connections_accepted_total counter
wayvane_unix_listener_connections_accepted_total_total 0
# HELP wayvane_unix_listener_bind_failures_total Total Unix listener bind failures.
# TYPE wayvane_unix_listener_bind_failures_total counter
wayvane_unix_listener_bind_failures_total_total 0
# HELP wayvane_platform_capability_check_failures_total Total platform capability check failures.
# TYPE wayvane_platform_capability_check_failures_total counter
wayvane_platform_capability_check_failures_total_total 0
# HELP wayvane_shadowsocks_tcp_sessions_active Currently active Shadowsocks TCP sessions.
# TYPE wayvane_shadowsocks_tcp_sessions_active gauge
wayvane_shadowsocks_tcp_sessions_active 0
# HELP wayvane_shadowsocks_tcp_sessions_total Total Shadowsocks TCP sessions accepted.
# TYPE wayvane_shadowsocks_tcp_sessions_total counter
wayvane_shadowsocks_tcp_sessions_total_total 0
# HELP wayvane_shadowsocks_tcp_upstream_sessions_total Total Shadowsocks TCP upstream sessions opened.
# TYPE wayvane_shadowsocks_tcp_upstream_sessions_total counter
wayvane_shadowsocks_tcp_upstream_sessions_total_total 0
# HELP wayvane_shadowsocks_tcp_decrypt_failures_total Total Shadowsocks TCP decrypt failures.
# TYPE wayvane_shadowsocks_tcp_decrypt_failures_total counter
wayvane_shadowsocks_tcp_decrypt_failures_total_total 0
# HELP wayvane_shadowsocks_tcp_frame_parse_failures_total Total Shadowsocks TCP frame parse failures.
# TYPE wayvane_shadowsocks_tcp_frame_parse_failures_total counter
wayvane_shadowsocks_tcp_frame_parse_failures_total_total 0
# HELP wayvane_shadowsocks_tcp_unsupported_method_rejects_total Total Shadowsocks TCP unsupported method rejects.
# TYPE wayvane_shadowsocks_tcp_unsupported_method_rejects_total counter
wayvane_shadowsocks_tcp_unsupported_method_rejects_total_total 0
# HELP wayvane_shadowsocks_tcp_active_flows Currently active Shadowsocks TCP flows.
# TYPE wayvane_shadowsocks_tcp_active_flows gauge
wayvane_shadowsocks_tcp_active_flows 0
# HELP wayvane_shadowsocks_udp_packets_in_total Total Shadowsocks UDP packets received from clients.
# TYPE wayvane_shadowsocks_udp_packets_in_total counter
wayvane_shadowsocks_udp_packets_in_total_total 0
# HELP wayvane_shadowsocks_udp_packets_out_total Total Shadowsocks UDP packets sent to clients.
# TYPE wayvane_shadowsocks_udp_packets_out_total counter
wayvane_shadowsocks_udp_packets_out_total_total 0
# HELP wayvane_shadowsocks_udp_bytes_in_total Total Shadowsocks UDP bytes received from clients.
# TYPE wayvane_shadowsocks_udp_bytes_in_total counter
wayvane_shadowsocks_udp_bytes_in_total_total 0
# HELP wayvane_shadowsocks_udp_bytes_out_total Total Shadowsocks UDP bytes sent to clients.
# TYPE wayvane_shadowsocks_udp_bytes_out_total counter
wayvane_shadowsocks_udp_bytes_out_total_total 0
# HELP wayvane_shadowsocks_udp_decrypt_failures_total Total Shadowsocks UDP decrypt failures.
# TYPE wayvane_shadowsocks_udp_decrypt_failures_total counter
wayvane_shadowsocks_udp_decrypt_failures_total_total 0
# HELP wayvane_shadowsocks_udp_unsupported_method_rejects_total Total Shadowsocks UDP unsupported method rejects.
# TYPE wayvane_shadowsocks_udp_unsupported_method_rejects_total counter
wayvane_shadowsocks_udp_unsupported_method_rejects_total_total 0
# HELP wayvane_shadowsocks_udp_active_flows Currently active Shadowsocks UDP flows.
# TYPE wayvane_shadowsocks_udp_active_flows gauge
wayvane_shadowsocks_udp_active_flows 0
# HELP wayvane_h2_connections_active Currently active H2 upstream connections.
# TYPE wayvane_h2_connections_active gauge
wayvane_h2_connections_active 0
# HELP wayvane_h2_connections_total Total H2 upstream connections opened.
# TYPE wayvane_h2_connections_total counter
wayvane_h2_connections_total_total 0
# HELP wayvane_h2_streams_active Currently active H2 streams.
# TYPE wayvane_h2_streams_active gauge
wayvane_h2_streams_active 0
# HELP wayvane_h2_streams_total Total H2 streams by outcome.
# TYPE wayvane_h2_streams_total counter
# HELP wayvane_h2_goaway_total Total H2 GOAWAY frames received.
# TYPE wayvane_h2_goaway_total counter
wayvane_h2_goaway_total_total 0
# HELP wayvane_h2_handshake_failures_total Total H2 handshake failures.
# TYPE wayvane_h2_handshake_failures_total counter
wayvane_h2_handshake_failures_total_total 0
# HELP wayvane_h2_auth_failures_total Total H2 upstream authentication failures.
# TYPE wayvane_h2_auth_failures_total counter
wayvane_h2_auth_failures_total_total 0
# HELP wayvane_h2_flow_control_stalls_total Total H2 flow control stalls.
# TYPE wayvane_h2_flow_control_stalls_total counter
wayvane_h2_flow_control_stalls_total_total 0
# HELP wayvane_h2_pool_exhausted_total Total H2 connection pool exhaustion events.
# TYPE wayvane_h2_pool_exhausted_total counter
wayvane_h2_pool_exhausted_total_total 0
# HELP wayvane_h2_bytes_relayed_total Total bytes relayed over H2 connections.
# TYPE wayvane_h2_bytes_relayed_total counter
wayvane_h2_bytes_relayed_total_total 0
# EOF
)text";
