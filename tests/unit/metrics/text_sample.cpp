// Prints the metrics text of a registry that has counted a little of
// everything (including a rule name that needs escaping), for the check that
// an independent OpenMetrics parser accepts it.
#include <cstdio>
#include <memory>

#include "wayvane/metrics/registry.h"

int main() {
  using namespace wayvane;
  protocol::http::H2ProtocolMetrics h2;
  metrics::MetricsRegistry registry(h2);
  auto udp = std::make_shared<udp::UdpMetrics>();
  auto ss = std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  registry.set_udp_metrics(udp);
  registry.set_shadowsocks_metrics(ss);
  registry.set_transparent_counters(std::make_shared<std::atomic<std::uint64_t>>(2),
                                    std::make_shared<std::atomic<std::uint64_t>>(1));

  for (int i = 0; i < 3; ++i) registry.record_session_start();
  core::SessionReport report;
  report.bytes_upstream = 1234;
  report.bytes_downstream = 5678;
  report.outcome = core::SessionOutcome::RelayFailed;
  registry.record_session(report);
  registry.record_route_decision("default", "direct", "selected");
  registry.record_route_decision("quote\"back\\slash\nline", "upstream", "selected");
  registry.record_upstream_open("socks5", "success");
  registry.record_upstream_failure("h2", "timeout");
  registry.record_auth_failure();
  registry.increment(metrics::Family::ReloadTotal);
  registry.set_config_generation(3);
  udp->associations_active = 1;
  udp->decode_errors_total = 2;
  ss->tcp_sessions_active = 1;
  ss->tcp_sessions_total = 4;
  h2.connections_opened = 1;
  h2.streams_opened = 5;
  h2.streams_closed = 2;

  const std::string text = registry.render_prometheus();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
