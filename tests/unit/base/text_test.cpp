#include "wayvane/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace wayvane::base {
namespace {

using Kind = ParseIntError::Kind;

TEST(OsErrorText, ShowsStrerrorAndNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(ParseInt, Messages) {
  EXPECT_EQ(ParseIntError(Kind::Empty).message(), "cannot parse integer from empty string");
  EXPECT_EQ(ParseIntError(Kind::InvalidDigit).message(), "invalid digit found in string");
  EXPECT_EQ(ParseIntError(Kind::PosOverflow).message(), "number too large to fit in target type");
  EXPECT_EQ(ParseIntError(Kind::NegOverflow).message(), "number too small to fit in target type");
}

struct U16Case {
  std::string text;
  std::optional<std::uint16_t> value;
  Kind error = Kind::Empty;
};

TEST(ParseInt, Unsigned16Table) {
  const std::vector<U16Case> cases = {
      {"0", 0},
      {"80", 80},
      {"+80", 80},
      {"65535", 65535},
      {"00000000000000000000065535", 65535},  // leading zeros never overflow
      {"", std::nullopt, Kind::Empty},
      {"+", std::nullopt, Kind::InvalidDigit},  // a lone sign is not "empty"
      {"-", std::nullopt, Kind::InvalidDigit},
      {"-1", std::nullopt, Kind::InvalidDigit},
      {"-0", std::nullopt, Kind::InvalidDigit},
      {"++1", std::nullopt, Kind::InvalidDigit},
      {"+-1", std::nullopt, Kind::InvalidDigit},
      {" 1", std::nullopt, Kind::InvalidDigit},
      {"1 ", std::nullopt, Kind::InvalidDigit},
      {"8o", std::nullopt, Kind::InvalidDigit},
      {"0x10", std::nullopt, Kind::InvalidDigit},
      {"65536", std::nullopt, Kind::PosOverflow},
      {"70000", std::nullopt, Kind::PosOverflow},
      // The first fault from the left decides.
      {"70000a", std::nullopt, Kind::PosOverflow},
      {"7000a0", std::nullopt, Kind::InvalidDigit},
      {"99999999999999999999999", std::nullopt, Kind::PosOverflow},
      {std::string("1\0", 2), std::nullopt, Kind::InvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_uint<std::uint16_t>(c.text);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().kind(), c.error);
    }
  }
}

TEST(ParseInt, Unsigned64Limits) {
  EXPECT_EQ(parse_uint<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_uint<std::uint64_t>("18446744073709551616").error().kind(), Kind::PosOverflow);
  EXPECT_EQ(parse_uint<std::uint64_t>("18446744073709551620").error().kind(), Kind::PosOverflow);
  EXPECT_EQ(parse_uint<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_uint<std::uint8_t>("256").error().kind(), Kind::PosOverflow);
  EXPECT_EQ(parse_unsigned("1000", 1000), 1000u);
  EXPECT_EQ(parse_unsigned("1001", 1000).error().kind(), Kind::PosOverflow);
  EXPECT_EQ(parse_unsigned("1", 0).error().kind(), Kind::PosOverflow);
}

TEST(ParseInt, Signed) {
  EXPECT_EQ(parse_signed("-128", -128, 127), -128);
  EXPECT_EQ(parse_signed("127", -128, 127), 127);
  EXPECT_EQ(parse_signed("+127", -128, 127), 127);
  EXPECT_EQ(parse_signed("-0", -128, 127), 0);
  EXPECT_EQ(parse_signed("-129", -128, 127).error().kind(), Kind::NegOverflow);
  EXPECT_EQ(parse_signed("128", -128, 127).error().kind(), Kind::PosOverflow);
  EXPECT_EQ(parse_signed("-", -128, 127).error().kind(), Kind::InvalidDigit);
  EXPECT_EQ(parse_signed("+", -128, 127).error().kind(), Kind::InvalidDigit);
  EXPECT_EQ(parse_signed("--1", -128, 127).error().kind(), Kind::InvalidDigit);
  EXPECT_EQ(parse_signed("", -128, 127).error().kind(), Kind::Empty);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(parse_signed("-9223372036854775808", kMin, kMax), kMin);
  EXPECT_EQ(parse_signed("9223372036854775807", kMin, kMax), kMax);
  EXPECT_EQ(parse_signed("-9223372036854775809", kMin, kMax).error().kind(), Kind::NegOverflow);
  EXPECT_EQ(parse_signed("9223372036854775808", kMin, kMax).error().kind(), Kind::PosOverflow);
}

std::array<std::uint8_t, 16> v6(std::array<std::uint16_t, 8> groups) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return bytes;
}

TEST(IpText, Rfc5952Forms) {
  const std::vector<std::pair<std::array<std::uint16_t, 8>, std::string>> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x2001, 0xDB8, 0xABCD, 0xEF01, 0, 0, 0, 0}, "2001:db8:abcd:ef01::"},
      // A single zero group is never compressed.
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      // Equal runs: the first is compressed.
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{1, 0, 0, 0, 1, 0, 0, 0}, "1::1:0:0:0"},
      // The longest run wins even when it comes later.
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Only the IPv4-mapped form is dotted; glibc also dots these others.
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}, "::ffff:192.0.2.1"},
      {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0xc000, 0x201}, "::c000:201"},
      {{0, 0, 0, 0, 0, 0, 0, 2}, "::2"},
      {{0, 0, 0, 0, 0xffff, 0, 0xc000, 0x201}, "::ffff:0:c000:201"},
      {{0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x201}, "64:ff9b::c000:201"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
  };
  for (const auto& [groups, text] : cases) {
    EXPECT_EQ(ipv6_to_string(v6(groups)), text);
  }
  EXPECT_EQ(ipv4_to_string({192, 0, 2, 1}), "192.0.2.1");
  EXPECT_EQ(ipv4_to_string({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4_to_string({255, 255, 255, 255}), "255.255.255.255");
}

TEST(UnicodeWhitespace, TheTwentyFiveCodePoints) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  static_assert(std::size(white) == 25);
  for (char32_t c : white) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
    std::string padded;
    append_utf8(padded, c);
    padded += "x y";
    append_utf8(padded, c);
    EXPECT_EQ(trim_unicode_whitespace(padded), "x y") << std::hex << static_cast<std::uint32_t>(c);
  }
  // Look-alikes that are not White_Space.
  for (char32_t c : {char32_t{0x08}, char32_t{0x1C}, char32_t{0x180E}, char32_t{0x200B},
                     char32_t{0x2060}, char32_t{0xFEFF}, char32_t{'a'}}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(UnicodeWhitespace, Trimming) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_start_unicode_whitespace(" \u2003a "), "a ");
  EXPECT_EQ(trim_end_unicode_whitespace(" a\u205f\u2029"), " a");
  EXPECT_EQ(trim_unicode_whitespace(" \u1680\r\n"), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim_unicode_whitespace("x\u20ac"), "x\u20ac");  // 3-byte, not white
  // Broken sequences are content, never whitespace.
  EXPECT_EQ(trim_unicode_whitespace("\xa0x\xc2"), "\xa0x\xc2");
  EXPECT_EQ(trim_unicode_whitespace(" \x85 "), "\x85");
  EXPECT_EQ(trim_end_unicode_whitespace("\xe3\x80"), "\xe3\x80");
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xc0\xaf", r + r},                  // overlong: C0 is never a lead byte
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf5\x80", r + r},
      {"\xff", r},
      {"ab\xe2\x82", "ab" + r},  // truncated at the end: one replacement
      {"\xf0\x9f\x98", r},
      {"\xf0\x9f\x98x", r + "x"},
      {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // ASCII runs around ill-formed and well-formed sequences.
      {"GET /\xff HTTP/1.1\r\n\xc3\xa9t\xc3\xa9\r\n",
       "GET /" + r + " HTTP/1.1\r\n\xc3\xa9t\xc3\xa9\r\n"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Utf8, IsAsciiSeesAHighByteAnywhere) {
  EXPECT_TRUE(is_ascii(""));
  for (std::size_t size = 1; size <= 19; ++size) {
    const std::string plain(size, '\x7f');
    EXPECT_TRUE(is_ascii(plain)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = plain;
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii(text)) << size << " " << at;
    }
  }
}

TEST(Utf8, EncodeDecodeBoundaries) {
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(text, c);
    ASSERT_TRUE(is_valid_utf8(text));
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(text, pos), c);
    EXPECT_EQ(pos, text.size());
  }
  std::size_t pos = 0;
  const std::string broken = "\xe2\x82x";
  EXPECT_EQ(next_code_point(broken, pos), U'\uFFFD');
  EXPECT_EQ(pos, 2u);
}

TEST(DebugQuote, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")"},  // C1 controls
      {"a\xc2\xa0z", R"("a\u{a0}z")"},            // no-break space
      {"soft\xc2\xadhyphen", R"("soft\u{ad}hyphen")"},
      {"\u200b\u200f\u2028\u202e\u2060\u2064\ufeff",
       R"("\u{200b}\u{200f}\u{2028}\u{202e}\u{2060}\u{2064}\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},                    // combining mark
      {"\ue000\U000F0000", R"("\u{e000}\u{f0000}")"},  // private use
      {"\xef\xbf\xbe", R"("\u{fffe}")"},               // noncharacter
      {"caf\u00e9 \u65e5\u672c \U0001F600 ~", "\"caf\u00e9 \u65e5\u672c \U0001F600 ~\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // invalid UTF-8 shown as U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("a\"b")), R"(Some("a\"b"))");
  EXPECT_EQ(debug_option(std::string()), R"(Some(""))");
}

// Texts that did not parse as URIs, shown in errors: no secret may survive,
// whatever characters it holds, and everything else stays readable.
TEST(MaskUriCredentials, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://user:pw@h:1", "socks5://****:****@h:1"},
      {"socks5://user:pa,ss@h:1", "socks5://****:****@h:1"},
      {"socks5://user:pa[ss@h:1", "socks5://****:****@h:1"},
      {"socks5://user:pa?ss@h:1", "socks5://****:****@h:1"},
      {"socks5://user:p@ss@h:1", "socks5://****:****@h:1"},
      {"socks5://user:a://b@h:1", "socks5://****:****@h:1"},
      {"socks5://user:p__ss@h:1", "socks5://****:****@h:1"},
      // Each hop of a chain on its own; the separator needs a scheme after it.
      {"http://a:b@h:1__socks5://c:d@i:2", "http://****:****@h:1__socks5://****:****@i:2"},
      {"http://h:1__socks5://c:d@i:2", "http://h:1__socks5://****:****@i:2"},
      // Without '@', a port that is not a number may be a password.
      {"socks5://user:secret", "socks5://user:****"},
      {"socks5://h:80/path", "socks5://h:****"},
      {"socks5://[::1]:x?rule=r", "socks5://[::1]:****?rule=r"},
      {"socks5://h:1080?rule=r", "socks5://h:1080?rule=r"},
      {"socks5://h:99999", "socks5://h:99999"},
      {"socks5://h", "socks5://h"},
      // No scheme (or text before "://" that is no scheme): one URI.
      {"user:pw@h:1", "****:****@h:1"},
      {"u:pw@h?x://y", "****:****@h?x://y"},
      {"a.b?c://d", "a.b?c://d"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_uri_credentials(text), masked) << text;
  EXPECT_EQ(port_text_for_display("+80"), "+80");
  EXPECT_EQ(port_text_for_display(""), "");
  EXPECT_EQ(port_text_for_display("-1"), "****");
  EXPECT_EQ(port_text_for_display("secret"), "****");
}

TEST(ConstantTimeEquals, ComparesBytes) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secret!"));
  EXPECT_FALSE(constant_time_equals("", "x"));
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace wayvane::base
