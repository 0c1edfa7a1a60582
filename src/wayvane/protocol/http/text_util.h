// Small text helpers of the HTTP head parsers (internal to this module).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/base/text.h"
#include "wayvane/protocol/http/error.h"

namespace wayvane::protocol::http::detail {

// Splits valid UTF-8 text at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The first piece split_whitespace gives, if any.
std::optional<std::string_view> first_token(std::string_view text);
// `bytes` as valid UTF-8 text: themselves when they are ASCII (as a usual
// head is), else their lossy decoding (base::utf8_lossy), kept in `storage`.
std::string_view lossy_text(std::string_view bytes, std::string& storage);
// Splits a head into its lines: each ends at a LF, and a CR right before the
// LF is dropped with it (RFC 9112 section 2.2 lets a recipient take a bare
// LF for a line end). A text ending in a line end gives a final empty
// piece.
std::vector<std::string_view> split_lines(std::string_view text);
using base::ascii_iequals;
std::string ascii_lower(std::string_view text);
// Unsigned 64-bit hexadecimal with an optional leading '+'.
std::expected<std::uint64_t, base::ParseIntError> parse_hex_u64(std::string_view text);
// Splits at `sep`, trims each piece's Unicode white space.
std::vector<std::string_view> split_trimmed(std::string_view text, char sep);
// A port of an authority: unsigned 16-bit decimal with an optional '+';
// otherwise TargetParseError "invalid port: {}" with the number parser's text.
std::expected<std::uint16_t, HttpError> parse_port(std::string_view text);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace wayvane::protocol::http::detail
