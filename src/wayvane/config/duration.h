// Time spans of the configuration document ("30s", "250ms") and their
// conversions. A duration keeps whole seconds and nanoseconds, so every
// accepted text is represented exactly; every conversion saturates.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wayvane::config {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }

  bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole milliseconds, rounded down; saturates at the largest 64-bit value.
  std::uint64_t as_millis_saturating() const;
  // As a timer length; saturates at nanoseconds::max(), which callers treat
  // as "no limit" rather than letting it wrap into a short or negative span.
  std::chrono::nanoseconds to_nanoseconds_saturating() const;
  bool exceeds_timer_range() const;

  // "30s", "1.5s", "250ms": for views and logs only.
  std::string to_string() const;

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A whole number and a unit: d, h, m, s, ms, us, μs (GREEK SMALL LETTER MU),
// ns. White space around the text is ignored. The error texts are:
// "empty duration", "missing unit in duration: {}", "invalid duration value:
// {}", "duration overflow: {}d" (and h, m), "unknown duration unit: {}".
std::expected<Duration, std::string> parse_duration(std::string_view text);

}  // namespace wayvane::config
