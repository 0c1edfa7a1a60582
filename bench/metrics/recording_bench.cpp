// Cost of what the connection server records per connection (session start,
// route decision, upstream open, session end) with 1 to 8 threads recording
// into one registry, and the cost of one rendering of a busy registry.
//
// Usage: metrics_bench [iterations-scale]   (default 1.0)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "wayvane/metrics/registry.h"

using namespace wayvane;
using Clock = std::chrono::steady_clock;

namespace {

void record_one_connection(metrics::MetricsRegistry& registry, int i) {
  static const char* const rules[] = {"default", "corp", "ads", "cdn"};
  registry.record_session_start();
  registry.record_route_decision(rules[i & 3], "upstream", "selected");
  registry.record_upstream_open("socks5", "success");
  core::SessionReport report;
  report.bytes_upstream = 1200;
  report.bytes_downstream = 64000;
  registry.record_session(report);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int per_thread = static_cast<int>(1'000'000 * scale);
  fmt::print("{:>8} {:>14} {:>18}\n", "threads", "ns/connection", "connections/s");
  for (int threads : {1, 2, 4, 8}) {
    metrics::MetricsRegistry registry;
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&registry, per_thread] {
        for (int i = 0; i < per_thread; ++i) record_one_connection(registry, i);
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double total = double(per_thread) * threads;
    // Wall time per connection on one thread (each thread records its share).
    fmt::print("{:>8} {:>14.1f} {:>18.0f}\n", threads, seconds * 1e9 / per_thread, total / seconds);
  }

  metrics::MetricsRegistry registry;
  registry.set_udp_metrics(std::make_shared<udp::UdpMetrics>());
  for (int i = 0; i < 200; ++i) {
    registry.record_route_decision(fmt::format("rule-{}", i), "upstream", "selected");
  }
  const int renders = static_cast<int>(2000 * scale) + 1;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < renders; ++i) bytes += registry.render_prometheus().size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("render with 200 rule series: {:.1f} us per text of {} bytes\n",
             seconds * 1e6 / renders, bytes / renders);
  return 0;
}
