#include "wayvane/routing/health_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "fixtures.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/text.h"

namespace wayvane::routing {
namespace {

using namespace std::chrono_literals;
using testing::socks5_hop;

// A loopback TCP listener that never accepts.
class Listener {
 public:
  // backlog 0: once one connection waits in the accept queue, the kernel drops
  // further SYNs, so connects hang until their timeout.
  explicit Listener(int backlog, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, backlog) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

UpstreamPtr probed_upstream(std::string name, std::uint16_t port, HealthConfig config) {
  uri::ProxyChainSpec chain{{socks5_hop("127.0.0.1", port)}};
  auto target = literal_probe_target(chain, config.timeout);
  auto upstream =
      UpstreamRuntime::create(core::UpstreamId(std::move(name)),
                              std::make_shared<const uri::ProxyChainSpec>(std::move(chain)));
  upstream->with_health_config(config).set_probe_target(target);
  return upstream;
}

// Polls `done` every 5 ms for at most `limit`; false when it never held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ProbeTargetTest, OnlyLiteralFirstHops) {
  auto target_of = [](std::string host) {
    return literal_probe_target(uri::ProxyChainSpec{{socks5_hop(std::move(host), 1080)}}, 1s);
  };
  auto v4 = target_of("127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip.to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port, 1080);
  EXPECT_EQ(v4->timeout, 1s);
  // An IPv6 first hop is not probed: the service never probes one.
  EXPECT_FALSE(target_of("::1"));
  EXPECT_FALSE(target_of("[::1]"));
  EXPECT_FALSE(target_of("localhost"));
  EXPECT_FALSE(target_of("proxy.example"));
  EXPECT_FALSE(literal_probe_target(uri::ProxyChainSpec{}, 1s));
}

TEST(HealthManagerTest, TwentyUpstreamsNeverExceedTenConcurrentProbes) {
  Listener blackhole(0);
  ASSERT_TRUE(blackhole.ok());
  HealthConfig config;
  config.interval = 20ms;
  config.timeout = 3s;  // longer than the sampling below: probes pile up on the limit
  std::vector<UpstreamPtr> upstreams;
  for (int i = 0; i < 20; ++i) {
    upstreams.push_back(probed_upstream(fmt::format("u{}", i), blackhole.port(), config));
  }
  base::Runtime rt(4, "probe-test");
  base::CancellationToken token;
  HealthManager manager(rt.executor(), token);
  manager.start_probes(upstreams);
  EXPECT_EQ(manager.task_count(), 20u);

  std::size_t max_seen = 0;
  bool reached = wait_until([&] {
    max_seen = std::max(max_seen, manager.running_probes());
    return max_seen >= 10;
  });
  EXPECT_TRUE(reached) << "max concurrent probes " << max_seen;
  // Keep sampling for a while with the limit saturated.
  for (int i = 0; i < 400; ++i) {
    max_seen = std::max(max_seen, manager.running_probes());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(max_seen, 10u);

  token.cancel();
  EXPECT_TRUE(wait_until([&] { return manager.task_count() == 0; }));
  // Running probes end on their own, bounded by their timeout, which they
  // report as "timeout".
  EXPECT_TRUE(wait_until([&] { return manager.running_probes() == 0; }));
  std::size_t timed_out = 0;
  for (const auto& upstream : upstreams) {
    const auto error = upstream->health().snapshot().last_error;
    if (!error) continue;
    EXPECT_EQ(*error, "timeout") << upstream->id().str();
    ++timed_out;
  }
  EXPECT_GT(timed_out, 0u);
}

TEST(HealthManagerTest, ClosedPortTurnsUnhealthyAndReopenedRecovers) {
  std::uint16_t port;
  {
    Listener probe_port(16);
    ASSERT_TRUE(probe_port.ok());
    port = probe_port.port();
  }  // closed: connects are refused
  HealthConfig config;
  config.interval = 30ms;
  config.timeout = 2s;
  config.failures_to_unhealthy = 3;
  config.successes_to_healthy = 2;
  auto upstream = probed_upstream("flaky", port, config);
  base::Runtime rt(2, "probe-test");
  base::CancellationToken token;
  HealthManager manager(rt.executor(), token);
  manager.start_probes(std::span<const UpstreamPtr>(&upstream, 1));

  ASSERT_TRUE(wait_until([&] { return upstream->health().state() == HealthState::Unhealthy; }))
      << debug_name(upstream->health().state());
  auto snap = upstream->health().snapshot();
  EXPECT_GE(snap.consecutive_failures, 3u);
  EXPECT_EQ(snap.last_error, base::os_error_text(ECONNREFUSED));
  EXPECT_FALSE(is_eligible(*upstream));

  Listener reopened(SOMAXCONN, port);
  ASSERT_TRUE(reopened.ok()) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(wait_until([&] { return upstream->health().state() == HealthState::Healthy; }))
      << debug_name(upstream->health().state());
  snap = upstream->health().snapshot();
  EXPECT_GE(snap.consecutive_successes, 2u);
  EXPECT_FALSE(snap.last_error);
  EXPECT_TRUE(snap.last_latency);
  token.cancel();
  EXPECT_TRUE(wait_until([&] { return manager.task_count() == 0; }));
  EXPECT_TRUE(wait_until([&] { return manager.running_probes() == 0; }));
}

TEST(HealthManagerTest, UpstreamWithoutProbeTargetKeepsItsState) {
  uri::ProxyChainSpec chain{{socks5_hop("proxy.invalid", 1080)}};
  auto named = UpstreamRuntime::create(core::UpstreamId("named"),
                                       std::make_shared<const uri::ProxyChainSpec>(chain));
  HealthConfig config;
  config.interval = 1ms;
  config.initial_state = HealthState::Suspect;
  named->with_health_config(config).set_probe_target(literal_probe_target(chain, config.timeout));
  ASSERT_FALSE(named->probe_target());

  base::Runtime rt(1, "probe-test");
  HealthManager manager(rt.executor(), base::CancellationToken());
  manager.start_probes(std::span<const UpstreamPtr>(&named, 1));
  EXPECT_TRUE(wait_until([&] { return manager.task_count() == 0; }));
  EXPECT_EQ(named->health().state(), HealthState::Suspect);
  EXPECT_FALSE(named->health().snapshot().last_check);
}

TEST(HealthManagerTest, StopAllAbortsLoopsWithoutCancellingTheToken) {
  Listener listener(SOMAXCONN);
  ASSERT_TRUE(listener.ok());
  HealthConfig config;
  config.interval = 1h;  // loops sit in their first pause
  auto upstream = probed_upstream("idle", listener.port(), config);
  base::Runtime rt(1, "probe-test");
  base::CancellationToken token;
  HealthManager manager(rt.executor(), token);
  manager.start_probes(std::span<const UpstreamPtr>(&upstream, 1));
  EXPECT_EQ(manager.task_count(), 1u);
  manager.stop_all();
  EXPECT_TRUE(wait_until([&] { return manager.task_count() == 0; }));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(
      upstream->health().snapshot().last_check);  // never probed: the first probe waits a pause
}

}  // namespace
}  // namespace wayvane::routing
