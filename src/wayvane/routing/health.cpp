/*
 * Names and decodes health states, computes their transitions from streak counts, and keeps one
 * upstream's record behind a shared mutex. observe_success and observe_failure first update the
 * streak counters, then pass the new count to the pure transition functions. The threshold is
 * therefore tested against a count that already includes the current probe.
 */
#include "wayvane/routing/health.h"

#include <limits>
#include <mutex>

namespace wayvane::routing {

std::string_view debug_name(HealthState state) {
  switch (state) {
    case HealthState::Unknown:
      return "Unknown";
    case HealthState::Healthy:
      return "Healthy";
    case HealthState::Suspect:
      return "Suspect";
    case HealthState::Unhealthy:
      return "Unhealthy";
    case HealthState::Recovering:
      return "Recovering";
    case HealthState::Disabled:
      return "Disabled";
  }
  return "Unknown";
}

std::optional<HealthState> health_state_from_code(std::uint8_t code) {
  // Codes 0 to 5 match the enumerators in order: 3 gives Unhealthy, and 6 gives nullopt.
  if (code > 5) return std::nullopt;
  return static_cast<HealthState>(code);
}

// With successes_to_healthy 2, an Unhealthy upstream becomes Recovering on its first success
// (count 1) and Healthy on the second (count 2). It goes to Recovering first even when the
// threshold is 0 or 1. Suspect returns to Healthy on a single success, and Disabled never changes.
HealthState next_state_on_success(HealthState old, std::uint32_t successes,
                                  std::uint32_t successes_to_healthy) {
  switch (old) {
    case HealthState::Unknown:
      return successes >= successes_to_healthy ? HealthState::Healthy : HealthState::Unknown;
    case HealthState::Healthy:
    case HealthState::Suspect:
      return HealthState::Healthy;
    case HealthState::Unhealthy:
      return HealthState::Recovering;
    case HealthState::Recovering:
      return successes >= successes_to_healthy ? HealthState::Healthy : HealthState::Recovering;
    case HealthState::Disabled:
      return HealthState::Disabled;
  }
  return old;
}

// With failures_to_unhealthy 3, Healthy becomes Suspect on the first failure and Unhealthy on the
// third. Recovering drops straight back to Unhealthy on one failure.
HealthState next_state_on_failure(HealthState old, std::uint32_t failures,
                                  std::uint32_t failures_to_unhealthy) {
  switch (old) {
    case HealthState::Unknown:
    case HealthState::Healthy:
    case HealthState::Suspect:
      return failures >= failures_to_unhealthy ? HealthState::Unhealthy : HealthState::Suspect;
    case HealthState::Unhealthy:
    case HealthState::Recovering:
      return HealthState::Unhealthy;
    case HealthState::Disabled:
      return HealthState::Disabled;
  }
  return old;
}

namespace {
// Stops at the maximum, so a very long streak never wraps to zero.
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}
}  // namespace

HealthState HealthCell::state() const {
  std::shared_lock lock(mu_);
  return record_.state;
}

HealthSnapshot HealthCell::snapshot() const {
  std::shared_lock lock(mu_);
  return record_;
}

void HealthCell::observe_success(std::chrono::nanoseconds latency, const HealthConfig& config) {
  // The clock is read before the lock is taken, so the lock is held only for the update.
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  record_.consecutive_successes = saturating_inc(record_.consecutive_successes);
  // A success ends any failure streak, so failures must start counting again from zero.
  record_.consecutive_failures = 0;
  record_.last_check = now;
  record_.last_success = now;
  record_.last_latency = latency;
  record_.last_error.reset();
  record_.state = next_state_on_success(record_.state, record_.consecutive_successes,
                                        config.successes_to_healthy);
}

void HealthCell::observe_failure(std::string error, const HealthConfig& config) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  record_.consecutive_failures = saturating_inc(record_.consecutive_failures);
  record_.consecutive_successes = 0;
  record_.last_check = now;
  record_.last_failure = now;
  // Latency is set only by a success, so after a failure the record carries no latency.
  record_.last_latency.reset();
  record_.last_error = std::move(error);
  record_.state = next_state_on_failure(record_.state, record_.consecutive_failures,
                                        config.failures_to_unhealthy);
}

void HealthCell::reset(HealthState initial) {
  std::unique_lock lock(mu_);
  // Replaces the whole record, clearing counts, times, latency and error before the state is set.
  record_ = HealthSnapshot{};
  record_.state = initial;
}

}  // namespace wayvane::routing
