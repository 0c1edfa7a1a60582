// The health of one upstream: its state, the record probes keep, the
// settings that drive the state transitions, and the lock-protected cell
// that holds the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace wayvane::routing {

// The codes are part of the configuration model; the debug names are the
// texts shown by the admin views and route explanations.
enum class HealthState : std::uint8_t {
  Unknown = 0,
  Healthy = 1,
  Suspect = 2,
  Unhealthy = 3,
  Recovering = 4,
  Disabled = 5,
};

// "Unknown", "Healthy", "Suspect", "Unhealthy", "Recovering", "Disabled".
std::string_view debug_name(HealthState state);
std::optional<HealthState> health_state_from_code(std::uint8_t code);
// Unknown, Healthy, Suspect and Recovering may be chosen by a scheduler.
constexpr bool is_eligible_state(HealthState state) {
  return state != HealthState::Unhealthy && state != HealthState::Disabled;
}

struct HealthConfig {
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::uint32_t failures_to_unhealthy = 3;
  std::uint32_t successes_to_healthy = 2;
  HealthState initial_state = HealthState::Unknown;

  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

struct HealthSnapshot {
  using WallTime = std::chrono::system_clock::time_point;

  HealthState state = HealthState::Unknown;
  std::uint32_t consecutive_successes = 0;  // saturating
  std::uint32_t consecutive_failures = 0;   // saturating
  std::optional<WallTime> last_check;
  std::optional<WallTime> last_success;
  std::optional<WallTime> last_failure;
  std::optional<std::chrono::nanoseconds> last_latency;
  std::optional<std::string> last_error;
};

// The pure state transitions (old state, counts after the update).
HealthState next_state_on_success(HealthState old, std::uint32_t successes,
                                  std::uint32_t successes_to_healthy);
HealthState next_state_on_failure(HealthState old, std::uint32_t failures,
                                  std::uint32_t failures_to_unhealthy);

// A health record behind a read-write lock. The lock is held only to copy or
// update the record; no I/O happens under it.
class HealthCell {
 public:
  explicit HealthCell(HealthState initial = HealthState::Unknown) { record_.state = initial; }

  HealthState state() const;
  HealthSnapshot snapshot() const;

  void observe_success(std::chrono::nanoseconds latency, const HealthConfig& config);
  void observe_failure(std::string error, const HealthConfig& config);
  // Back to `initial` with zero counts and no times, latency or error.
  void reset(HealthState initial);

 private:
  mutable std::shared_mutex mu_;
  HealthSnapshot record_;
};

// Whole milliseconds of a non-negative duration (seconds x 1000 + ns / 1e6),
// the unit of durations in events and counters.
constexpr std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

}  // namespace wayvane::routing
