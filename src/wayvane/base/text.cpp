/*
 * Formats and checks text. It builds OS error messages, parses decimal integers into typed errors,
 * prints IP addresses, trims Unicode whitespace, validates, repairs and quotes UTF-8, escapes TOML
 * strings and masks credentials in proxy URIs. One decoder, decode_at, is shared by whitespace
 * trimming, validation, lossy conversion, code point iteration and quoting, so each of them judges
 * UTF-8 the same way. utf8_error_text runs its own check only to name where the input goes wrong.
 * mask_uri_credentials splits a "__"-separated chain of URIs and hands each one to mask_one, which
 * uses port_text_for_display and so parse_unsigned.
 */
#include "wayvane/base/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

namespace wayvane::base {

// The result is the system text followed by the number, for example "<text> (os error 2)" for
// errnum 2; the buffer is only read when strerror_r chooses to fill it.
std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string_view ParseIntError::message() const {
  // Each kind maps to one fixed text; a value outside the four enumerators falls through the
  // switch and gets the invalid-digit text.
  switch (kind_) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
    case Kind::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

namespace {

// Splits off the sign. A lone sign is an invalid digit, not an empty number.
// `allow_minus` is false for unsigned targets, where '-' stays in the digits
// and is refused as an invalid digit.
std::expected<std::string_view, ParseIntError> strip_sign(std::string_view text, bool allow_minus,
                                                          bool& negative) {
  // negative is reset first, so a caller sees false on every error path. "" gives Empty, and "+"
  // or "-" alone give InvalidDigit. "-5" with allow_minus false is returned whole, and the caller
  // then refuses the '-'.
  negative = false;
  if (text.empty()) return std::unexpected(ParseIntError(ParseIntError::Kind::Empty));
  const char first = text.front();
  if ((first == '+' || first == '-') && text.size() == 1) {
    return std::unexpected(ParseIntError(ParseIntError::Kind::InvalidDigit));
  }
  if (first == '+') return text.substr(1);
  if (first == '-' && allow_minus) {
    negative = true;
    return text.substr(1);
  }
  return text;
}

}  // namespace

// Only a leading '+' is accepted as a sign, and leading zeros are kept, so "+007" parses to 7. No
// digits after the sign can reach the loop, because a lone sign was refused earlier.
std::expected<std::uint64_t, ParseIntError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max) {
  bool negative = false;
  auto digits = strip_sign(text, false, negative);
  if (!digits) return std::unexpected(digits.error());
  std::uint64_t value = 0;
  // Left to right, so the first fault met decides between the two errors.
  for (const char c : *digits) {
    if (c < '0' || c > '9')
      return std::unexpected(ParseIntError(ParseIntError::Kind::InvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit stays within max before computing it, so nothing can wrap.
    // With max 255, "256" reaches value 25; 25 > 25 is false, but digit 6 > 255 - 250 = 5, so the
    // result is PosOverflow.
    if (value > max / 10 || digit > max - value * 10) {
      return std::unexpected(ParseIntError(ParseIntError::Kind::PosOverflow));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Negative input is built downwards from zero rather than parsed as positive and negated, so min
// itself (for example INT64_MIN) can be reached even though its magnitude exceeds max.
std::expected<std::int64_t, ParseIntError> parse_signed(std::string_view text, std::int64_t min,
                                                        std::int64_t max) {
  bool negative = false;
  auto digits = strip_sign(text, true, negative);
  if (!digits) return std::unexpected(digits.error());
  std::int64_t value = 0;
  for (const char c : *digits) {
    if (c < '0' || c > '9')
      return std::unexpected(ParseIntError(ParseIntError::Kind::InvalidDigit));
    const std::int64_t digit = c - '0';
    if (negative) {
      // min / 10 truncates towards zero, so value * 10 cannot overflow here.
      if (value < min / 10 || value * 10 < min + digit) {
        return std::unexpected(ParseIntError(ParseIntError::Kind::NegOverflow));
      }
      value = value * 10 - digit;
    } else {
      // With max 127, "128" reaches value 12. 12 > 12 is false, but 120 > 127 - 8 = 119, so the
      // result is PosOverflow.
      if (value > max / 10 || value * 10 > max - digit) {
        return std::unexpected(ParseIntError(ParseIntError::Kind::PosOverflow));
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string ipv4_to_string(const std::array<std::uint8_t, 4>& bytes) {
  // Every connection's target is shown this way: no format string parsed.
  char text[16];
  char* end = text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
  }
  return std::string(text, end);
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Each group is two bytes in network order, the first byte being the high half.
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // IPv4-mapped addresses are the only ones shown with a dotted tail.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xffff) {
    return "::ffff:" + ipv4_to_string({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  // The longest run of two or more zero groups is compressed; on a tie the
  // first one wins.
  std::size_t best_start = 0, best_len = 0;
  // Scans every run of zero groups. For 2001:db8:0:0:1:0:0:0 the runs are 2 at index 2 and 3 at
  // index 5, so index 5 wins and the output is "2001:db8:0:0:1::".
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group stays printed as "0"; an all-zero address has one run of length 8 and
  // prints as "::".
  if (best_len < 2) best_len = 0;

  std::string out;
  out.reserve(39);
  auto append_groups = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out.push_back(':');
      // Groups are written in lowercase hex without leading zeros, for example 0x0db8 as "db8".
      fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    }
  };
  if (best_len == 0) {
    append_groups(0, 8);
  } else {
    append_groups(0, best_start);
    out += "::";
    append_groups(best_start + best_len, 8);
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  // Matches the White_Space set: tab through carriage return, space, U+0085, U+00A0, U+1680,
  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

struct Decoded {
  char32_t code_point;
  // Bytes consumed, always at least 1. When the sequence is ill-formed, code_point is U+FFFD.
  std::size_t length;  // bytes consumed; for invalid input the maximal subpart
  bool valid;
};

// Decodes one code point at `pos` by the well-formed byte sequences of
// Unicode table 3-7. An ill-formed sequence reports the length of its
// maximal subpart (at least 1), which is what one U+FFFD replaces.
Decoded decode_at(std::string_view s, std::size_t pos) {
  // The caller must keep pos below s.size(). A stray continuation byte, C0, C1 or F5 and above
  // each give length 1. For "E2 82" at the end of input the length is 2, so both bytes become one
  // U+FFFD.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte's range refuses overlong forms after E0 and F0, surrogates after
    // ED, and code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if (b < lo || b > hi) return {0xFFFD, k, false};
    // Only the byte right after the lead has the narrowed range; later bytes take any continuation
    // value.
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// The UTF-8 forms of the White_Space code points, longest first per lead.
std::size_t leading_whitespace_length(std::string_view s) {
  // Returns 0 to end the trim loop. A non-ASCII White_Space code point can only start with C2, E1,
  // E2 or E3, so any other lead is refused without decoding.
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  if (b0 != 0xC2 && b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;
  const Decoded d = decode_at(s, 0);
  return d.valid && is_unicode_whitespace(d.code_point) ? d.length : 0;
}

std::size_t trailing_whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return (last == 0x20 || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  // Every non-ASCII White_Space code point is two or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= s.size(); ++len) {
    const std::size_t pos = s.size() - len;
    const Decoded d = decode_at(s, pos);
    if (d.valid && d.length == len) return is_unicode_whitespace(d.code_point) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_start_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_whitespace_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
  while (std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Text made only of whitespace is emptied by the first trim, and the second then returns at
  // once.
  return trim_end_unicode_whitespace(trim_start_unicode_whitespace(text));
}

// Only A–Z are folded; every other byte, including non-ASCII, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_ascii(std::string_view bytes) {
  // ORs whole 8-byte words read through memcpy, which needs no alignment, then the remaining tail
  // bytes. The mask tests the high bit of every byte, so byte order does not matter.
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof(seen) <= bytes.size(); i += sizeof(seen)) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    seen |= word;
  }
  for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

bool is_valid_utf8(std::string_view bytes) {
  // Empty input is valid. The first ill-formed sequence ends the scan.
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD, whose UTF-8 bytes are EF BF BD. For
// "a\xE2\x82b", "a" is copied, E2 82 is replaced by one U+FFFD because 'b' is out of range, and
// then "b" is copied.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    // A run of ASCII (all of a usual protocol head) is copied whole.
    std::size_t ascii_end = pos;
    while (ascii_end < bytes.size() && static_cast<unsigned char>(bytes[ascii_end]) < 0x80) {
      ++ascii_end;
    }
    if (ascii_end != pos) {
      out.append(bytes.substr(pos, ascii_end - pos));
      pos = ascii_end;
      continue;
    }
    const Decoded d = decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += d.length;
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // The caller must keep pos below text.size(). pos always advances by at least 1, so a loop on it
  // ends, and ill-formed input yields U+FFFD.
  const Decoded d = decode_at(text, pos);
  pos += d.length;
  return d.code_point;
}

void append_utf8(std::string& out, char32_t c) {
  // The byte count follows the value. For example U+20AC becomes E2 82 AC: E0 | 2, 80 | (0x82 &
  // 0x3F), 80 | (0xAC & 0x3F).
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Characters that the quoted form shows as \u{..}: controls, format
// characters, separators other than the ASCII space, combining marks that
// would attach to the quote or the previous escape, noncharacters, private
// use and the large unassigned areas. Rare unassigned code points inside
// assigned blocks are shown as they are.
bool needs_unicode_escape(char32_t c) {
  // Covers C0 controls, DEL, the C1 controls and U+00A0. Below U+0300 the only other match is the
  // soft hyphen U+00AD.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c < 0x300) return c == 0xAD;
  if (c <= 0x36F) return true;  // combining diacritical marks
  switch (c) {
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  if (c >= 0x0600 && c <= 0x0605) return true;
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;    // combining marks, extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;    // combining marks, supplement
  if (c >= 0x2000 && c <= 0x200F) return true;    // spaces, zero-width, direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;    // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;    // invisible operators, isolates
  if (c >= 0x20D0 && c <= 0x20FF) return true;    // combining marks for symbols
  if (c >= 0xD800 && c <= 0xF8FF) return true;    // surrogates, private use
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;    // noncharacters
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;    // combining half marks
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;    // unassigned, interlinear annotation
  // Catches the last two code points of every plane, for example U+1FFFE and U+10FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;        // U+xFFFE and U+xFFFF
  if (c >= 0x1D173 && c <= 0x1D17A) return true;  // musical format controls
  if (c >= 0x40000) return true;                  // unassigned planes 4-13, tags, private use
  return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    const char32_t c = d.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (d.valid) {
      out.append(text.substr(start, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_option(const std::optional<std::string>& text) {
  // Gives None for an empty optional, or for example Some("a\n") with the inner text quoted.
  if (!text) return "None";
  return "Some(" + debug_quote(*text) + ")";
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is compared in plain time, so only the content comparison hides where the bytes
  // differ. Empty input returns before CRYPTO_memcmp is called.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns nullopt for valid input, or a message naming where validation stopped. It uses the same
// ranges as decode_at. For "\xE2\x28" the first byte after the lead is out of range, giving
// "invalid utf-8 sequence of 1 bytes from index 0".
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    auto invalid = [i](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      // Input is only reported as incomplete when every byte present so far was acceptable;
      // "\xE2\x82" at the end reports incomplete from index 0.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : cont(c);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

void append_toml_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

bool is_scheme_char(char c) {
  // '_' counts as a scheme character, so the backward walk in mask_uri_credentials takes in a "__"
  // separator along with the scheme that follows it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// One URI after its "://" (or a whole text without a scheme), masked.
void mask_one(std::string_view uri, std::string& out) {
  // Everything before the last '@' is replaced, whatever it held. For example "u:pw@h:1080"
  // becomes "****:****@h:1080".
  if (const std::size_t at = uri.rfind('@'); at != std::string_view::npos) {
    out += "****:****";
    out += uri.substr(at);
    return;
  }
  // Without an '@', only the part before '?' is searched for a port. A bracketed host counts a
  // port only after "]:", so "[::1]" is copied unchanged while "[::1]:443" is checked.
  const std::size_t query = std::min(uri.find('?'), uri.size());
  const std::string_view authority = uri.substr(0, query);
  std::size_t colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find("]:");
    colon = close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  if (colon == std::string_view::npos) {
    out += uri;
    return;
  }
  // Trailing '_' are what is left of a "__" separator at the end of a chain.
  std::string_view port = authority.substr(colon + 1);
  while (port.ends_with('_')) port.remove_suffix(1);
  out += uri.substr(0, colon + 1);
  out += port_text_for_display(port);
  // Trailing underscores and the query follow the port unchanged.
  out += uri.substr(colon + 1 + port.size());
}

}  // namespace

std::string_view port_text_for_display(std::string_view text) {
  // Text is returned unchanged unless it holds a non-digit. "8080", an empty text and a digit
  // string too large for 64 bits are all shown as they are, while "pa55" becomes "****".
  const auto port = parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
  if (port || port.error().kind() != ParseIntError::Kind::InvalidDigit) return text;
  return "****";
}

std::string mask_uri_credentials(std::string_view text) {
  std::string out;
  const std::size_t first = text.find("://");
  // Without a leading scheme, the whole text is masked as one URI.
  if (first == std::string_view::npos ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first),
                   is_scheme_char)) {
    mask_one(text, out);
    return out;
  }
  std::size_t body = first + 3;
  out += text.substr(0, body);
  for (;;) {
    // The next URI begins with a scheme right after a "__"; any other "://"
    // lies inside this one (a password or a query may hold one).
    std::size_t end = text.size();
    std::size_t next_body = std::string_view::npos;
    for (std::size_t sep = text.find("://", body); sep != std::string_view::npos;
         sep = text.find("://", sep + 3)) {
      std::size_t run = sep;
      while (run > body && is_scheme_char(text[run - 1])) --run;
      const std::size_t separator = text.substr(run, sep - run).rfind("__");
      if (separator != std::string_view::npos) {
        end = run + separator;
        next_body = sep + 3;
        break;
      }
    }
    mask_one(text.substr(body, end - body), out);
    if (next_body == std::string_view::npos) return out;
    // Copies the "__", the next scheme and its "://" unchanged before masking the next body.
    out += text.substr(end, next_body - end);
    body = next_body;
  }
}

}  // namespace wayvane::base
