// The probe coroutines live in this one translation unit.
#include "wayvane/routing/health_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/connector.h"
#include "wayvane/routing/scheduler.h"

namespace wayvane::routing {

namespace {

constexpr std::string_view kTarget = "wayvane_routing::health";
constexpr std::size_t kProbeLimit = 10;

std::string connect_error_text(const core::ConnectError& error) {
  // A probe reports the operating system's message, not the connector's
  // "IO error: " wording.
  if (const auto* io = error.io_error()) return io->to_string();
  return error.to_string();
}

using RunningCount = std::shared_ptr<std::atomic<std::size_t>>;

// Counts one running task for as long as it lives.
struct RunningGuard {
  explicit RunningGuard(RunningCount c) : count(std::move(c)) { count->fetch_add(1); }
  RunningGuard(RunningGuard&& other) noexcept : count(std::move(other.count)) {}
  RunningGuard& operator=(RunningGuard&&) = delete;
  ~RunningGuard() { release(); }
  void release() {
    if (count) count->fetch_sub(1);
    count.reset();
  }
  RunningCount count;
};

base::Task<void> run_probe(UpstreamPtr upstream, ProbeTarget target, HealthConfig config,
                           base::SemaphorePermit permit, RunningGuard running) {
  const auto started = std::chrono::system_clock::now();
  core::DirectConnector connector;
  auto result = co_await base::with_timeout(
      target.timeout, connector.connect(core::TargetAddr::from_ip(target.ip, target.port)));
  if (!result) {
    upstream->health().observe_failure("timeout", config);
    base::debug(kTarget, "health probe failed",
                {{"upstream", upstream->id().str()}, {"error", "timeout"}});
  } else if (!*result) {
    std::string text = connect_error_text(result->error());
    base::debug(kTarget, "health probe failed",
                {{"upstream", upstream->id().str()}, {"error", text}});
    upstream->health().observe_failure(std::move(text), config);
  } else {
    result->value().reset();  // close at once: the probe only tests that TCP is accepted
    auto elapsed = std::chrono::system_clock::now() - started;
    if (elapsed.count() < 0) elapsed = {};
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    upstream->health().observe_success(latency, config);
    base::debug(kTarget, "health probe succeeded",
                {{"upstream", upstream->id().str()}, {"latency_ms", whole_millis(latency)}});
  }
  running.release();
  permit.release();
}

base::Task<void> acquire_into(std::shared_ptr<base::AsyncSemaphore> limit,
                              std::optional<base::SemaphorePermit>& out) {
  auto permit = co_await limit->acquire();
  if (permit) out.emplace(std::move(*permit));
}

base::Task<void> probe_loop(UpstreamPtr upstream, std::shared_ptr<base::AsyncSemaphore> limit,
                            base::CancellationToken token, RunningCount running,
                            RunningGuard alive) {
  if (!upstream->probe_target()) co_return;
  // Copied once: the settings are not re-read while the loop runs.
  const ProbeTarget target = *upstream->probe_target();
  const HealthConfig config = upstream->health_config();
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (token.is_cancelled()) co_return;
    const auto pause = probe_pause(config.interval, fast_random_unit());
    if (!co_await base::run_until_cancelled(token, base::sleep_for(pause))) co_return;
    if (token.is_cancelled()) co_return;
    // A cancelled token also ends a wait for a permit: a loop of a replaced
    // manager must not start one more probe.
    std::optional<base::SemaphorePermit> permit;
    if (!co_await base::run_until_cancelled(token, acquire_into(limit, permit))) co_return;
    if (!permit) co_return;  // the limit was closed
    base::spawn(executor,
                run_probe(upstream, target, config, std::move(*permit), RunningGuard(running)));
  }
}

}  // namespace

std::chrono::milliseconds probe_pause(std::chrono::nanoseconds interval, double u) {
  const auto millis = static_cast<double>(whole_millis(interval));
  const double jitter = std::trunc((2.0 * u - 1.0) * 0.2 * millis);
  const double pause = millis + jitter;
  return std::chrono::milliseconds(pause <= 0 ? 0 : static_cast<std::int64_t>(pause));
}

HealthManager::HealthManager(base::Executor executor, base::CancellationToken token)
    : executor_(std::move(executor)), token_(std::move(token)) {}

HealthManager::~HealthManager() { tasks_.abort_all(); }

void HealthManager::start_probes(std::span<const UpstreamPtr> upstreams) {
  auto limit = base::AsyncSemaphore::create(kProbeLimit);
  for (const auto& upstream : upstreams) {
    if (!upstream) continue;
    // Counted before the spawn so that task_count() never misses a loop that
    // has not started yet.
    RunningGuard alive(loops_);
    tasks_.spawn(executor_,
                 probe_loop(upstream, limit, token_, running_, RunningGuard(std::move(alive))));
  }
}

void HealthManager::stop_all() { tasks_.abort_all(); }

std::size_t HealthManager::task_count() const { return loops_->load(std::memory_order_relaxed); }

}  // namespace wayvane::routing
