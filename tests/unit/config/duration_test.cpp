/*
 * Checks parse_duration against a table of accepted texts and a table of refused texts, and checks
 * the saturating conversions of Duration. Accepted cases compare the split into whole seconds plus
 * a nanosecond remainder. Refused cases compare the exact message. Its suffix shows what was
 * blamed: the number part before the unit, the unit, or the whole text on overflow. The conversion
 * test pins behaviour at both ends: the top of the uint64 millisecond range and the top of the
 * signed 64-bit nanosecond range.
 */
#include "wayvane/config/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace wayvane::config {
namespace {

// One expected result: the input text and the seconds and nanoseconds it must parse to.
struct Accepted {
  std::string text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

TEST(Duration, AcceptedTexts) {
  // Surrounding whitespace is trimmed before parsing. Sub-second units split into seconds and a
  // remainder; for example "1500ms" is 1500 / 1000 = 1 s, and 500 ms × 10^6 = 500000000 ns. Each
  // "largest" row is the biggest count whose product still fits in uint64. One more of that unit
  // overflows, as the refused table shows.
  const Accepted cases[] = {
      {"30s", 30, 0},
      {"  30s\t", 30, 0},
      {"\u00a030s\u3000", 30, 0},  // Unicode White_Space, not only ASCII
      {"+5s", 5, 0},
      {"0s", 0, 0},
      {"2d", 172800, 0},
      {"3h", 10800, 0},
      {"7m", 420, 0},
      {"1500ms", 1, 500000000},
      {"999ms", 0, 999000000},
      {"1500us", 0, 1500000},
      {"10\u03bcs", 0, 10000},  // GREEK SMALL LETTER MU
      {"2500000001ns", 2, 500000001},
      {"213503982334601d", 213503982334601ull * 86400, 0},
      {"5124095576030431h", 5124095576030431ull * 3600, 0},
      {"307445734561825860m", 307445734561825860ull * 60, 0},
      {"18446744073709551615s", 18446744073709551615ull, 0},
      {"18446744073709551615ms", 18446744073709551ull, 615000000},
      {"18446744073709551615ns", 18446744073ull, 709551615},
  };
  // ASSERT_TRUE leaves the test at the first refused text, so `parsed` is never dereferenced while
  // holding an error.
  for (const auto& c : cases) {
    auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->secs, c.secs) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
  }
}

TEST(Duration, RefusedTextsCarryTheirMessage) {
  // The unit starts at the first alphabetic character, so "5m30s" has the unit "m30s" and "5 s"
  // has the value "5 ". Text with no alphabetic character at all, like "1.5", reports a missing
  // unit. The value part accepts only ASCII digits after at most one plus sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty duration"},
      {" \t\u2003", "empty duration"},
      {"30", "missing unit in duration: 30"},
      {" 30 ", "missing unit in duration: 30"},
      {"1.5", "missing unit in duration: 1.5"},
      {"s", "invalid duration value: "},
      {"+s", "invalid duration value: +"},
      {"-s", "invalid duration value: -"},
      {"-5s", "invalid duration value: -5"},
      {"++5s", "invalid duration value: ++5"},
      {"1.5s", "invalid duration value: 1.5"},
      {"5 s", "invalid duration value: 5 "},
      {"5_000ms", "invalid duration value: 5_000"},
      {"\u0665s", "invalid duration value: \u0665"},  // a non-ASCII digit is no digit
      {"18446744073709551616s", "invalid duration value: 18446744073709551616"},
      {"5S", "unknown duration unit: S"},
      {"5sec", "unknown duration unit: sec"},
      {"5min", "unknown duration unit: min"},
      {"5m30s", "unknown duration unit: m30s"},
      {"5 ms", "invalid duration value: 5 "},
      {"10\u00b5s", "unknown duration unit: \u00b5s"},  // MICRO SIGN is refused
      {"10\u00e9s", "unknown duration unit: \u00e9s"},  // alphabetic beyond ASCII starts the unit
      {"213503982334602d", "duration overflow: 213503982334602d"},
      {"5124095576030432h", "duration overflow: 5124095576030432h"},
      {"307445734561825861m", "duration overflow: 307445734561825861m"},
      {"18446744073709551615d", "duration overflow: 18446744073709551615d"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_duration(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(Duration, ConversionsSaturateInsteadOfWrapping) {
  EXPECT_EQ(Duration::from_secs(2).as_millis_saturating(), 2000u);
  // Milliseconds are truncated, not rounded. 1 s plus 999999 ns is 1000.999999 ms, which gives
  // 1000.
  EXPECT_EQ((Duration{1, 999999}).as_millis_saturating(), 1000u);  // rounded down
  EXPECT_EQ((Duration{0, 1500000}).as_millis_saturating(), 1u);
  const Duration huge = Duration::from_secs(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.as_millis_saturating(), std::numeric_limits<std::uint64_t>::max());
  // (max / 1000) × 1000 = 18446744073709551000. Adding the 999 ms in the nanos gives
  // 18446744073709551999, which is past uint64 max, so the result must clamp.
  const Duration edge{std::numeric_limits<std::uint64_t>::max() / 1000, 999999999};
  EXPECT_EQ(edge.as_millis_saturating(), std::numeric_limits<std::uint64_t>::max());

  EXPECT_EQ(Duration::from_secs(30).to_nanoseconds_saturating(), std::chrono::seconds(30));
  EXPECT_EQ((Duration{1, 5}).to_nanoseconds_saturating(), std::chrono::nanoseconds(1000000005));
  EXPECT_TRUE(huge.exceeds_timer_range());
  EXPECT_EQ(huge.to_nanoseconds_saturating(), std::chrono::nanoseconds::max());
  // Just past the nanosecond range, still no wrap into a negative span.
  const Duration past{9223372037, 0};
  // 9223372037 × 10^9 = 9223372037000000000, which is above the int64 maximum of
  // 9223372036854775807.
  EXPECT_EQ(past.to_nanoseconds_saturating(), std::chrono::nanoseconds::max());
  // 9223372036 s plus 854775807 ns is exactly the int64 nanosecond maximum, so it is still within
  // range.
  EXPECT_FALSE((Duration{9223372036, 854775807}).exceeds_timer_range());
}

}  // namespace
}  // namespace wayvane::config
