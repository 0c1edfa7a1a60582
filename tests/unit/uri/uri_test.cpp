/*
 * Tests for the proxy-chain URI parser, built mostly as tables of input text and expected outcome.
 * Whole chains go through parse_proxy_chain, and the result is compared either as the redacted
 * display (RedactedUri formatted with fmt) or as the exact error text. Other tests check single
 * hops with parse_hop and the helpers percent_decode and parse_port. The ProtocolSpec enum is
 * pinned to fixed numeric codes and names, and the error factories are pinned to their texts. The
 * tests share no state, and each can run alone.
 */
#include "wayvane/uri/uri.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayvane::uri {
namespace {

// The redacted display of the parsed chain, or the error text.
std::string outcome(std::string_view text) {
  auto chain = parse_proxy_chain(text);
  if (!chain) return "error: " + chain.error().to_string();
  // The display is built from the parsed fields, not from the input. Credentials therefore come
  // out as ****:****, and the scheme comes out in its normalized spelling.
  return fmt::format("{}", RedactedUri(*chain));
}

// Every row must parse, or fail as written, and its display must equal the expected string
// exactly. Normalization is shown: "tls" is moved to the end of the scheme once, and aliases such
// as wss, socks4a, ss and tunnel are replaced by their canonical names.
TEST(ParseProxyChain, AcceptedFormsAndTheirDisplay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks5://proxy.example:1080", "socks5://proxy.example:1080"},
      {"http+tls://a:1__socks5://b:2", "http+tls://a:1__socks5://b:2"},
      // The display normalizes the scheme: aliases, "tls" last and once.
      {"tls+http://a:1", "http+tls://a:1"},
      {"tls+socks5+tls://h:1", "socks5+tls://h:1"},
      {"wss://h:443", "ws://h:443"},
      {"socks4a://h:1", "socks4://h:1"},
      {"ss://h:1", "shadowsocks://h:1"},
      {"tunnel://h:1", "raw://h:1"},
      {"h2://h:1", "h2://h:1"},
      {"ws+socks5://h:1", "ws+socks5://h:1"},
      {"socks5+socks5://h:1", "socks5+socks5://h:1"},    // repeats are kept
      {"socks5://H.Example:1", "socks5://H.Example:1"},  // host as written
      // Credentials never show.
      {"socks5://u:p@h:1", "socks5://****:****@h:1"},
      {"socks5://:pw@h:1", "socks5://****:****@h:1"},
      {"socks5://u:@h:1", "socks5://****:****@h:1"},
      {"trojan://secret@h:443", "trojan://****:****@h:443"},
      {"socks5://u:p@@h:1", "socks5://****:****@h:1"},
      // Brackets are removed from the host and rebuilt for the display.
      {"socks5://[2001:db8::1]:1080", "socks5://[2001:db8::1]:1080"},
      {"socks5://u:p@[::1]:1?rule=x", "socks5://****:****@[::1]:1?rule=x"},
      {"socks5://u:p@[a@b]:1", "socks5://****:****@a@b:1"},  // '@' inside brackets
      {"socks5://[a__b]:1", "socks5://a__b:1"},              // "__" inside brackets
      {"socks5://:1080", "socks5://:1080"},                  // empty host (refused later)
      {"socks5://h:+80", "socks5://h:80"},
      {"socks5://h:65535", "socks5://h:65535"},
      // Query: only the first non-empty "rule" counts, percent-decoded.
      {"socks5://h:1?x=1&rule=&rule=r1&rule=r2", "socks5://h:1?rule=r1"},
      {"socks5://h:1?rule", "socks5://h:1"},
      {"socks5://h:1?rule=a=b", "socks5://h:1?rule=a=b"},
      {"socks5://h:1?rule=%41", "socks5://h:1?rule=A"},
      {"socks5://h:1?rule=a%40b%26c%5F%5F", "socks5://h:1?rule=a@b&c__"},
      {"socks5://h:1?", "socks5://h:1"},
      // A separator at the end does not open an empty hop.
      {"socks5://h:1__", "socks5://h:1"},
      // Three underscores: the first two separate, the third starts the next hop.
      {"socks5://a:1___socks5://b:2", "error: unsupported protocol: _socks5"},
  };
  // Streaming the input into the failure message shows which row failed, because every row runs
  // inside one test.
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input), expected) << input;
}

TEST(ParseProxyChain, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid URI format: empty URI"},
      {"HTTP://h:1", "unsupported protocol: HTTP"},
      {"https://h:1", "unsupported protocol: https"},
      {"://h:1", "unsupported protocol: "},
      {"socks5+://h:1", "unsupported protocol: "},
      {"direct://h:1", "unsupported protocol: direct"},
      {"tls://h:1", "invalid URI format: hop 0: no protocol specified"},
      {"tls+tls://h:1", "invalid URI format: hop 0: no protocol specified"},
      {"h:1", "invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {"a__", "invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {"socks5://h:1__h:2", "invalid URI format: hop 1: missing scheme (expected protocol://)"},
      {"socks5://h:1____socks5://b:2",
       "invalid URI format: hop 1: missing scheme (expected protocol://)"},
      {"__socks5://h:1", "invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {"socks5://h", "invalid URI format: hop 0: missing port"},
      {"socks5://", "missing host"},
      {"socks5://u:p@", "missing host"},
      {"socks5://?rule=r", "missing host"},
      {"socks5://2001:db8::1:1080",
       "invalid URI format: hop 0: endpoint '2001:db8::1:1080' contains multiple ':' "
       "separators; use [ipv6]:port form for IPv6 literals"},
      {"socks5://[::1]", "invalid URI format: hop 0: expected ':' after IPv6 bracket"},
      {"socks5://[::1]x1", "invalid URI format: hop 0: expected ':' after IPv6 bracket"},
      {"socks5://[::1:1080", "invalid URI format: hop 0: unterminated IPv6 bracket"},
      {"socks5://h:0", "invalid port: port cannot be 0"},
      {"socks5://h:0?rule=r", "invalid port: port cannot be 0"},
      {"socks5://a:1__http://b:0", "invalid port: port cannot be 0"},  // not reworded
      {"socks5://h:", "invalid port: empty port"},
      {"socks5://[::1]:", "invalid port: empty port"},
      {"socks5://h:65536", "invalid port: 65536: number too large to fit in target type"},
      // A port text with more than digits may be a password: not shown.
      {"socks5://h:8o", "invalid port: ****: invalid digit found in string"},
      {"socks5://h:-1", "invalid port: ****: invalid digit found in string"},
      {"socks5://h:+", "invalid port: ****: invalid digit found in string"},
      {"socks5://user:secret", "invalid port: ****: invalid digit found in string"},
      // An '@' inside brackets leaves the user information in the endpoint.
      {"socks5://u:p[w@h:1",
       "invalid URI format: hop 0: endpoint '****:****@h:1' contains multiple ':' separators; use "
       "[ipv6]:port form for IPv6 literals"},
      // The last '@' splits, even inside the query.
      {"socks5://h:1?rule=a@b", "invalid URI format: hop 0: missing port"},
      {"socks5://user@h:1", "invalid URI format: hop 0: missing ':' in credentials"},
      {"socks5://@h:1", "invalid URI format: hop 0: missing ':' in credentials"},
      {"trojan://@h:1", "invalid URI format: hop 0: missing ':' in credentials"},
      {"socks5://:@h:1", "invalid URI format: hop 0: empty credentials"},
      {"socks5://%zz@h:1", "invalid URI format: hop 0: missing ':' in credentials"},
      // After an unmatched ']' no separator is recognised.
      {"socks5://h:1]__socks5://b:2",
       "invalid URI format: hop 0: endpoint 'h:1]__socks5://b:2' contains multiple ':' "
       "separators; use [ipv6]:port form for IPv6 literals"},
  };
  for (const auto& [input, expected] : cases) {
    // Each row is parsed directly instead of through outcome(), so the error object itself can be
    // inspected.
    auto chain = parse_proxy_chain(input);
    ASSERT_FALSE(chain.has_value()) << input;
    EXPECT_EQ(chain.error().to_string(), expected) << input;
    // The fmt formatter for the error must give the same text as to_string().
    EXPECT_EQ(fmt::format("{}", chain.error()), expected);
  }
}

// The user "u%40x" and the password "p%3Aw" are split at the raw ':' first and decoded afterwards.
// So the encoded ':' stays inside the password, and the user becomes "u@x".
TEST(ParseProxyChain, HopFields) {
  auto chain = parse_proxy_chain("http+tls://a:1__socks5://u%40x:p%3Aw@b:2?rule=r");
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->hops.size(), 2u);
  const ProxyHopSpec& first = chain->hops[0];
  // "tls" does not appear in the protocol list, because it only sets the tls flag checked below.
  EXPECT_EQ(first.protocols, std::vector<ProtocolSpec>{ProtocolSpec::Http});
  EXPECT_EQ(first.host, "a");
  EXPECT_EQ(first.port, 1);
  EXPECT_TRUE(first.tls);
  EXPECT_FALSE(first.credentials.has_value());
  EXPECT_FALSE(first.rule.has_value());
  // None of the optional fields are filled in for a hop written without user information or a
  // query.
  EXPECT_FALSE(first.sni.has_value());
  const ProxyHopSpec& second = chain->hops[1];
  EXPECT_EQ(second.protocols, std::vector<ProtocolSpec>{ProtocolSpec::Socks5});
  EXPECT_FALSE(second.tls);
  ASSERT_TRUE(second.credentials.has_value());
  EXPECT_EQ(second.credentials->username, "u@x");
  EXPECT_EQ(second.credentials->password, "p:w");
  EXPECT_EQ(second.rule, "r");
  // The display rebuilds "+tls" from the flag and the "?rule=" part from the rule field, and hides
  // both credential parts.
  EXPECT_EQ(fmt::format("{}", RedactedUri(*chain)),
            "http+tls://a:1__socks5://****:****@b:2?rule=r");
}

// The protocol list keeps the written order with "tls" removed: ws+tls+socks5 becomes WebSocket
// followed by Socks5. The brackets around an IPv6 host are stripped from the stored host.
TEST(ParseHop, SchemeOrderAndFlags) {
  auto hop = parse_hop("ws+tls+socks5://[::1]:443");
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->protocols,
            (std::vector<ProtocolSpec>{ProtocolSpec::WebSocket, ProtocolSpec::Socks5}));
  EXPECT_TRUE(hop->tls);
  EXPECT_EQ(hop->host, "::1");
  EXPECT_TRUE(hop->has_protocol(ProtocolSpec::Socks5));
  EXPECT_FALSE(hop->has_protocol(ProtocolSpec::Http));

  auto wss = parse_hop("wss://h:443");
  ASSERT_TRUE(wss.has_value());
  EXPECT_FALSE(wss->tls);  // only "tls" sets it

  // Errors of a single hop are not reworded with a hop index.
  EXPECT_EQ(parse_hop("h:1").error().to_string(),
            "invalid URI format: missing scheme (expected protocol://)");
}

TEST(ParseHop, Credentials) {
  // For trojan, user information without ':' is taken whole as the password, and the user name is
  // left empty. The same form is refused for socks5 with "missing ':' in credentials".
  auto trojan = parse_hop("trojan://pa%40ss@h:443");
  ASSERT_TRUE(trojan.has_value());
  EXPECT_EQ(trojan->credentials, (CredentialSpec{"", "pa@ss"}));

  // The split is at the last '@', so a password may hold a raw '@'.
  auto at = parse_hop("socks5://user:p@ss@h:1");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->credentials, (CredentialSpec{"user", "p@ss"}));
  EXPECT_EQ(at->host, "h");

  // Only the first ':' separates user from password.
  auto colon = parse_hop("socks5://user:a:b@h:1");
  ASSERT_TRUE(colon.has_value());
  EXPECT_EQ(colon->credentials, (CredentialSpec{"user", "a:b"}));

  // A non-ASCII user name, percent-encoded or raw, arrives as the same UTF-8.
  auto encoded = parse_hop("socks5://%C3%BCser:%E2%82%AC@h:1");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->credentials, (CredentialSpec{"\xc3\xbcser", "\xe2\x82\xac"}));
  // Raw UTF-8 bytes pass through unchanged, and for this input they give exactly the decoded
  // result of the escaped form above.
  auto raw = parse_hop("socks5://\xc3\xbcser:\xe2\x82\xac@h:1");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->credentials, encoded->credentials);
}

// Malformed escapes are copied as written, not refused, and each escape is decoded exactly once.
// The result is a byte string that is not checked as UTF-8: "%FF" gives the single byte 0xFF, and
// "%00" gives a one-character string holding a NUL.
TEST(PercentDecode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"%40", "@"},
      {"%3A", ":"},
      {"%3a", ":"},
      {"a%20b", "a b"},
      {"%zz", "%zz"},  // not hex: copied with the two characters
      {"%4g", "%4g"},
      {"%4", "%4"},  // fewer than two bytes after '%'
      {"%", "%"},
      {"a%", "a%"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once only
      {"%C3%A9", "\xc3\xa9"},
      {"%E2%82%AC", "\xe2\x82\xac"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"%00", std::string(1, '\0')},
      {"%FF", "\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// parse_port accepts a leading '+' and allows 0, which parse_hop refuses later. An error echoes
// the port text only when it is all digits, as "99999" is; otherwise, as with "8o", the text is
// shown as ****.
TEST(ParsePort, Table) {
  EXPECT_EQ(parse_port("1080"), 1080);
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("0"), 0);  // refused by parse_hop, not here
  EXPECT_EQ(parse_port("").error().to_string(), "invalid port: empty port");
  EXPECT_EQ(parse_port("8o").error().to_string(),
            "invalid port: ****: invalid digit found in string");
  EXPECT_EQ(parse_port("99999").error().to_string(),
            "invalid port: 99999: number too large to fit in target type");
  // A leading space is refused, and here only the error kind is checked, not its text.
  EXPECT_EQ(parse_port(" 1").error().kind(), UriParseError::Kind::InvalidPort);
}

// The position of each row must equal the enum's underlying value, which fixes the codes 0 to 7 in
// this order. debug_name gives the enumerator spelling, and uri_name gives the scheme used in the
// display, for example Http2 becomes "h2".
TEST(ProtocolSpecNames, DebugAndUriNames) {
  struct Row {
    ProtocolSpec protocol;
    std::string_view debug;
    std::string_view uri;
  };
  const std::vector<Row> table = {
      {ProtocolSpec::Http, "Http", "http"},
      {ProtocolSpec::Socks4, "Socks4", "socks4"},
      {ProtocolSpec::Socks5, "Socks5", "socks5"},
      {ProtocolSpec::Shadowsocks, "Shadowsocks", "shadowsocks"},
      {ProtocolSpec::Trojan, "Trojan", "trojan"},
      {ProtocolSpec::Http2, "Http2", "h2"},
      {ProtocolSpec::WebSocket, "WebSocket", "ws"},
      {ProtocolSpec::Raw, "Raw", "raw"},
  };
  for (std::size_t code = 0; code < table.size(); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(table[code].protocol), code);
    EXPECT_EQ(debug_name(table[code].protocol), table[code].debug);
    EXPECT_EQ(uri_name(table[code].protocol), table[code].uri);
  }
}

TEST(RedactedUri, BuiltHops) {
  // Hops built by hand (not parsed): the display still hides credentials and
  // brackets any host with a ':'.
  ProxyHopSpec hop;
  // A hop built by hand can hold values that parsing may not produce, such as an sni or empty
  // credentials.
  hop.protocols = {ProtocolSpec::Trojan};
  hop.host = "fe80::1";
  hop.port = 443;
  // Even empty credentials are displayed as ****:****, so the display does not show whether a
  // secret is set.
  hop.credentials = CredentialSpec{"", ""};
  hop.tls = true;
  hop.sni = "ignored.example";
  // RedactedUri also accepts a plain vector of hops, and it joins two identical hops with "__".
  const std::vector<ProxyHopSpec> hops{hop, hop};
  // The host "fe80::1" contains ':', so it gets brackets. "tls" is appended to the scheme from the
  // flag, and the sni is not shown at all.
  EXPECT_EQ(RedactedUri(hops).to_string(),
            "trojan+tls://****:****@[fe80::1]:443__trojan+tls://****:****@[fe80::1]:443");
  // A chain with no hops displays as an empty string.
  EXPECT_EQ(RedactedUri(ProxyChainSpec{}).to_string(), "");
}

// The parse tables above never expect the first two texts, so these error kinds are checked
// directly through their factories.
TEST(UriParseError, ExtraKindsHaveTexts) {
  EXPECT_EQ(UriParseError::empty_host().to_string(), "empty host not allowed");
  EXPECT_EQ(UriParseError::duplicate_hop_separator().to_string(), "duplicate hop separator");
  EXPECT_EQ(UriParseError::missing_host().to_string(), "missing host");
}

}  // namespace
}  // namespace wayvane::uri
