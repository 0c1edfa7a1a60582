// Text helpers shared by every component: OS error text, integer parsing with
// fixed messages, IP address text, Unicode trimming, lossy UTF-8 decoding and
// the quoted "debug" rendering of strings.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wayvane::base {

// "{strerror} (os error {n})", the way every OS error is shown to users.
std::string os_error_text(int errnum);

// Why an integer text was refused. `message()` gives the fixed texts
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
class ParseIntError {
 public:
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
  explicit ParseIntError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;

 private:
  Kind kind_;
};

// Unsigned decimal: an optional leading '+', then one or more ASCII digits.
// `max` is the largest accepted value (65535 for a port).
std::expected<std::uint64_t, ParseIntError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max);

template <class T>
std::expected<T, ParseIntError> parse_uint(std::string_view text) {
  auto value = parse_unsigned(text, static_cast<std::uint64_t>(static_cast<T>(-1)));
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

// Signed decimal with an optional '+' or '-'.
std::expected<std::int64_t, ParseIntError> parse_signed(std::string_view text, std::int64_t min,
                                                        std::int64_t max);

// IPv6 text in RFC 5952 form (lower case, longest zero run compressed, a
// single zero group never compressed). Only ::ffff:a.b.c.d is shown dotted.
std::string ipv6_to_string(const std::array<std::uint8_t, 16>& bytes);
std::string ipv4_to_string(const std::array<std::uint8_t, 4>& bytes);

// Trims the 25 Unicode White_Space code points from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// Equal but for the case of ASCII letters (header names, tokens, media types).
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// Whether every byte is below 0x80 (checked a machine word at a time).
bool is_ascii(std::string_view bytes);
// Nothing for valid UTF-8; otherwise the text of the first decoding error:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error_text(std::string_view bytes);
// Decodes UTF-8, replacing each maximal invalid subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes one UTF-8 code point at `pos` of valid UTF-8 text; returns the code
// point and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// "..." with \" \\ \n \r \t \0 escaped and other non-printable characters as
// \u{hex}. A single quote is not escaped.
std::string debug_quote(std::string_view text);
// Some("...") or None.
std::string debug_option(const std::optional<std::string>& text);

// A text that was meant to be a URI or a chain of URIs joined by "__" (and
// may not parse) with its secrets masked, for error messages. Each URI runs
// from its "scheme://" to the next "__scheme://"; a text without a scheme is
// one URI. In each, everything before the last '@' becomes "****:****",
// whatever it holds ('[', '?', ':', '@', "__"); without an '@', a port that
// is not a number becomes "****", since a password written without its
// "@host" stands there.
std::string mask_uri_credentials(std::string_view text);
// A text that failed to parse as a port, as an error message may show it:
// unchanged when it is made of digits (after an optional '+') or empty,
// "****" otherwise.
std::string_view port_text_for_display(std::string_view text);

// Constant-time equality of two byte strings (the lengths are not secret).
bool constant_time_equals(std::string_view a, std::string_view b);

// Appends `text` as a TOML basic string: "..." with '"', '\\', control
// characters and DEL escaped (\b \t \n \f \r, else \uXXXX). The text must
// be UTF-8 for the result to be valid TOML.
void append_toml_basic_string(std::string& out, std::string_view text);

}  // namespace wayvane::base
