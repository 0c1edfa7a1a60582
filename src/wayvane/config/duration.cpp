/*
 * Parses duration text such as "250ms" into whole seconds plus a nanosecond remainder, and
 * converts durations to milliseconds, timer lengths and display text. The parser trims the text,
 * splits it at the first alphabetic character and reads the part before it as an unsigned 64-bit
 * number. It then scales that number by the unit; only d, h and m multiply, so only they can
 * overflow. Letters below 0x80 are judged by ASCII ranges, and higher code points are judged by a
 * PCRE2 pattern compiled on first use.
 */
#include "wayvane/config/duration.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <limits>
#include <memory>

#include "wayvane/base/text.h"

namespace wayvane::config {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Unicode's Alphabetic property beyond ASCII, from PCRE2's tables. The
// compiled pattern is shared and read-only; match data is per call.
class AlphabeticTest {
 public:
  // A failed compile leaves code_ null, and matches() then answers false for every character.
  AlphabeticTest() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    static constexpr std::string_view kPattern = "^\\p{Alphabetic}";
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                          PCRE2_UTF | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
  }
  ~AlphabeticTest() { pcre2_code_free(code_); }
  AlphabeticTest(const AlphabeticTest&) = delete;
  AlphabeticTest& operator=(const AlphabeticTest&) = delete;

  // Encodes c alone as UTF-8 and runs the anchored pattern on it; a positive return count means
  // the code point is alphabetic.
  bool matches(char32_t c) const {
    if (code_ == nullptr) return false;
    std::string utf8;
    base::append_utf8(utf8, c);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return false;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0,
                               PCRE2_NO_UTF_CHECK, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Code points from 0x80 up to below 0xAA are answered false without PCRE2, so the static matcher
  // is built only on the first call that gets past this test.
  if (c < 0xAA) return false;
  static const AlphabeticTest test;
  return test.matches(c);
}

// The byte offset of the first alphabetic character, or npos.
std::size_t find_unit_start(std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    // Only reachable from callers outside the document reader (which yields
    // valid UTF-8): judge ASCII letters alone.
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Each byte is cast to unsigned char and tested as a code point of its own, so bytes at 0xAA
      // and above still reach the PCRE2 test.
      if (is_alphabetic(static_cast<unsigned char>(text[i]))) return i;
    }
    return std::string_view::npos;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // start holds the offset from before the call, so the result points at the letter's first byte
    // rather than past it.
    if (is_alphabetic(base::next_code_point(text, pos))) return start;
  }
  return std::string_view::npos;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // The builtin returns true on overflow, hence the negation: true means the product fits and is
  // in out.
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

std::expected<Duration, std::string> parse_duration(std::string_view raw) {
  const std::string_view text = base::trim_unicode_whitespace(raw);
  if (text.empty()) return std::unexpected(std::string("empty duration"));
  const std::size_t unit_start = find_unit_start(text);
  if (unit_start == std::string_view::npos) {
    return std::unexpected(fmt::format("missing unit in duration: {}", text));
  }
  // Example: "250ms" splits at offset 3 into "250" and "ms"; "1.5s" splits into "1.5" and "s"
  // because '.' is not alphabetic.
  const std::string_view number = text.substr(0, unit_start);
  const std::string_view unit = text.substr(unit_start);
  auto value = base::parse_unsigned(number, kU64Max);
  if (!value) return std::unexpected(fmt::format("invalid duration value: {}", number));
  const std::uint64_t n = *value;

  // Only d, h and m go through this; "3d" gives 259'200 seconds, while a count whose product
  // passes 2^64 − 1 gets the overflow text.
  auto scaled = [&](std::uint64_t factor) -> std::expected<Duration, std::string> {
    std::uint64_t secs = 0;
    if (!checked_mul(n, factor, secs)) {
      return std::unexpected(fmt::format("duration overflow: {}{}", n, unit));
    }
    return Duration{secs, 0};
  };
  // Units compare exactly and case-sensitively, so "S" or "Ms" falls through to the unknown-unit
  // error.
  if (unit == "d") return scaled(86'400);
  if (unit == "h") return scaled(3'600);
  if (unit == "m") return scaled(60);
  if (unit == "s") return Duration{n, 0};
  // The remainder is below 1'000, so times 1'000'000 it stays under 10^9 and fits in 32 bits;
  // 1500ms gives {1, 500'000'000}.
  if (unit == "ms") return Duration{n / 1'000, static_cast<std::uint32_t>(n % 1'000) * 1'000'000u};
  if (unit == "us" || unit == "\u03bcs") {
    return Duration{n / 1'000'000, static_cast<std::uint32_t>(n % 1'000'000) * 1'000u};
  }
  if (unit == "ns")
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
  return std::unexpected(fmt::format("unknown duration unit: {}", unit));
}

// Example: {2, 750'999'999} gives 2'000 + 750 = 2'750, and the leftover nanoseconds are dropped.
std::uint64_t Duration::as_millis_saturating() const {
  std::uint64_t millis = 0;
  if (!checked_mul(secs, 1000, millis)) return kU64Max;
  const std::uint64_t sub = nanos / 1'000'000;
  // The addition is checked separately because secs × 1000 can fit while the sum still wraps.
  if (millis > kU64Max - sub) return kU64Max;
  return millis + sub;
}

bool Duration::exceeds_timer_range() const {
  using Rep = std::chrono::nanoseconds::rep;
  // The bound is the signed maximum of rep; with a 64-bit rep, secs 9'223'372'036 fits only while
  // nanos is at most 854'775'807.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  std::uint64_t total = 0;
  if (!checked_mul(secs, 1'000'000'000, total)) return true;
  if (total > kMax - nanos) return true;
  return false;
}

std::chrono::nanoseconds Duration::to_nanoseconds_saturating() const {
  if (exceeds_timer_range()) return std::chrono::nanoseconds::max();
  // After the range check the sum fits in rep, so neither the unsigned arithmetic nor the signed
  // cast can wrap.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000 + nanos));
}

std::string Duration::to_string() const {
  // Picks the shortest exact form: {30,0} gives "30s", {0,250'000'000} gives "250ms",
  // {1,500'000'000} gives "1.500s", {0,2'000} gives "2us", and {0,1'500} gives "0.000001500s".
  if (nanos == 0) return fmt::format("{}s", secs);
  if (nanos % 1'000'000 == 0) {
    if (secs == 0) return fmt::format("{}ms", nanos / 1'000'000);
    return fmt::format("{}.{:03}s", secs, nanos / 1'000'000);
  }
  if (secs == 0 && nanos % 1'000 == 0) return fmt::format("{}us", nanos / 1'000);
  return fmt::format("{}.{:09}s", secs, nanos);
}

}  // namespace wayvane::config
