/*
 * Tests the upstream health model. It checks the mapping of the six states to codes, names and
 * eligibility, and the pure transition functions that pick the next state from the old state, a
 * consecutive count and a threshold. It checks HealthCell, which keeps those counters with
 * timestamps, the last error and the last latency across calls, and it checks the jitter of the
 * probe pause. Most tests are tables of inputs and expected results. run_sequence feeds one cell a
 * string of results and checks the state after each one.
 */
#include "wayvane/routing/health.h"

#include <gtest/gtest.h>

#include "wayvane/routing/health_manager.h"

namespace wayvane::routing {
namespace {

using S = HealthState;

// Codes 0 to 5 follow the declaration order. Only Unhealthy and Disabled are ineligible, so
// Suspect and Recovering upstreams can still be picked.
TEST(HealthStateTest, CodesNamesAndEligibility) {
  const std::tuple<std::uint8_t, S, const char*, bool> table[] = {
      {0, S::Unknown, "Unknown", true},       {1, S::Healthy, "Healthy", true},
      {2, S::Suspect, "Suspect", true},       {3, S::Unhealthy, "Unhealthy", false},
      {4, S::Recovering, "Recovering", true}, {5, S::Disabled, "Disabled", false},
  };
  for (auto [code, state, name, eligible] : table) {
    EXPECT_EQ(health_state_from_code(code), state);
    EXPECT_EQ(debug_name(state), name);
    EXPECT_EQ(is_eligible_state(state), eligible) << name;
  }
  // 6 is one past the last code, so it converts to no state at all.
  EXPECT_FALSE(health_state_from_code(6));
}

// By the table, Unknown needs T successes to reach Healthy, while Healthy and Suspect become
// Healthy on any success. Unhealthy goes only to Recovering, even with 9 successes against T = 1,
// and Recovering reaches Healthy at T. Disabled never moves.
TEST(HealthTransitionTest, OnSuccess) {
  // old state, consecutive successes after the update, T, new state
  const std::tuple<S, std::uint32_t, std::uint32_t, S> table[] = {
      {S::Unknown, 1, 2, S::Unknown},      {S::Unknown, 2, 2, S::Healthy},
      {S::Unknown, 1, 1, S::Healthy},      {S::Healthy, 1, 5, S::Healthy},
      {S::Suspect, 1, 5, S::Healthy},      {S::Unhealthy, 1, 1, S::Recovering},
      {S::Unhealthy, 9, 1, S::Recovering}, {S::Recovering, 1, 2, S::Recovering},
      {S::Recovering, 2, 2, S::Healthy},   {S::Disabled, 100, 1, S::Disabled},
  };
  for (auto [old, n, t, expected] : table) {
    EXPECT_EQ(next_state_on_success(old, n, t), expected)
        << debug_name(old) << " " << n << "/" << t;
  }
}

// By the table, failures below U move Unknown or Healthy to Suspect, and reaching U (for example
// Healthy with U = 1) gives Unhealthy. One failure sends Recovering back to Unhealthy. Disabled
// never moves.
TEST(HealthTransitionTest, OnFailure) {
  const std::tuple<S, std::uint32_t, std::uint32_t, S> table[] = {
      {S::Unknown, 1, 3, S::Suspect},      {S::Unknown, 3, 3, S::Unhealthy},
      {S::Healthy, 1, 1, S::Unhealthy},    {S::Healthy, 2, 3, S::Suspect},
      {S::Suspect, 3, 3, S::Unhealthy},    {S::Unhealthy, 1, 3, S::Unhealthy},
      {S::Recovering, 1, 3, S::Unhealthy}, {S::Disabled, 100, 1, S::Disabled},
  };
  for (auto [old, n, u, expected] : table) {
    EXPECT_EQ(next_state_on_failure(old, n, u), expected)
        << debug_name(old) << " " << n << "/" << u;
  }
}

// Drives a cell through a sequence of probe results ('s' success, 'f'
// failure) and checks the state after each one.
void run_sequence(HealthState initial, HealthConfig config, std::string_view steps,
                  std::vector<HealthState> expected) {
  // A single cell lives for the whole sequence, so its consecutive counters carry over from step
  // to step.
  HealthCell cell(initial);
  // This ASSERT returns before the loop if the two lengths differ, so expected[i] is never read
  // out of range.
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == 's') {
      // The latency value has no effect on the state. The error text passed on failure has no
      // effect either.
      cell.observe_success(std::chrono::milliseconds(3), config);
    } else {
      cell.observe_failure("boom", config);
    }
    EXPECT_EQ(cell.state(), expected[i]) << "step " << i << " of " << steps;
  }
}

TEST(HealthCellTest, Sequences) {
  HealthConfig defaults;
  // With the defaults the third failure reaches Unhealthy and the second success reaches Healthy.
  // Trace: f Suspect, f Suspect, f Unhealthy, s Recovering, s Healthy.
  run_sequence(S::Unknown, defaults, "fffss",
               {S::Suspect, S::Suspect, S::Unhealthy, S::Recovering, S::Healthy});
  run_sequence(S::Unknown, defaults, "ss", {S::Unknown, S::Healthy});
  // The failure resets the success count and moves Unknown to Suspect. A single success then lifts
  // Suspect straight to Healthy.
  run_sequence(S::Unknown, defaults, "sfs", {S::Unknown, S::Suspect, S::Healthy});
  // One failure while Recovering drops the cell back to Unhealthy, and it needs two fresh
  // successes to climb again.
  run_sequence(S::Unhealthy, defaults, "sfss",
               {S::Recovering, S::Unhealthy, S::Recovering, S::Healthy});
  run_sequence(S::Disabled, defaults, "sssfff", std::vector<S>(6, S::Disabled));
  HealthConfig strict = defaults;
  strict.failures_to_unhealthy = 1;
  strict.successes_to_healthy = 1;
  // With U = 1 a single failure takes Healthy straight to Unhealthy, skipping Suspect.
  run_sequence(S::Healthy, strict, "f", {S::Unhealthy});
  // With T = 1 the way back still passes through Recovering.
  run_sequence(S::Unhealthy, strict, "ss", {S::Recovering, S::Healthy});
}

// A failure records the error and sets last_check and last_failure to the same instant. A success
// sets last_check to last_success and keeps last_failure. reset sets the given state and clears
// counters, timestamps and the error.
TEST(HealthCellTest, RecordFields) {
  HealthConfig config;
  HealthCell cell;
  cell.observe_failure("refused", config);
  auto snap = cell.snapshot();
  EXPECT_EQ(snap.consecutive_failures, 1u);
  EXPECT_EQ(snap.consecutive_successes, 0u);
  EXPECT_EQ(snap.last_error, "refused");
  EXPECT_FALSE(snap.last_latency);
  EXPECT_TRUE(snap.last_check && snap.last_failure && !snap.last_success);
  // The two are equal, so one clock reading fills both fields.
  EXPECT_EQ(*snap.last_check, *snap.last_failure);

  cell.observe_success(std::chrono::milliseconds(7), config);
  snap = cell.snapshot();
  EXPECT_EQ(snap.consecutive_failures, 0u);
  EXPECT_EQ(snap.consecutive_successes, 1u);
  EXPECT_FALSE(snap.last_error);  // a success clears the error
  EXPECT_EQ(snap.last_latency, std::chrono::milliseconds(7));
  EXPECT_TRUE(snap.last_success && snap.last_failure);
  EXPECT_EQ(*snap.last_check, *snap.last_success);

  cell.observe_failure("again", config);
  EXPECT_FALSE(cell.snapshot().last_latency);  // a failure clears the latency

  // reset is the only shown way into Disabled. It also wipes the history, so the cell starts over.
  cell.reset(S::Disabled);
  snap = cell.snapshot();
  EXPECT_EQ(snap.state, S::Disabled);
  EXPECT_EQ(snap.consecutive_failures, 0u);
  EXPECT_FALSE(snap.last_check || snap.last_failure || snap.last_error);
}

TEST(ProbePauseTest, JitterWithinTwentyPercentTruncated) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::tuple<nanoseconds, double, milliseconds> table[] = {
      {std::chrono::seconds(30), 0.5, milliseconds(30000)},
      {std::chrono::seconds(30), 0.0, milliseconds(24000)},
      {std::chrono::seconds(30), 0.999999, milliseconds(35999)},  // +5999.99 truncated
      {milliseconds(1000), 0.25, milliseconds(900)},
      {milliseconds(7), 0.0, milliseconds(6)},         // -1.4 truncated toward zero
      {nanoseconds(1'999'999), 0.5, milliseconds(1)},  // interval in whole ms
      {nanoseconds(0), 0.0, milliseconds(0)},
  };
  for (auto [interval, u, expected] : table) {
    EXPECT_EQ(probe_pause(interval, u), expected) << interval.count() << " " << u;
  }
}

}  // namespace
}  // namespace wayvane::routing
