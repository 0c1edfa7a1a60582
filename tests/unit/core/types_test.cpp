/*
 * Checks the core value types against fixed tables of inputs and expected outputs.
 * TargetAddr::from_str is run on accepted inputs, each compared with its debug form, its text
 * form, its fmt output and a parse of its own text form. It is also run on refused inputs, each
 * compared with its exact error text. The IP text helpers, the protocol and reject-reason code and
 * text mappings, UpstreamId, ClientIdentity and ConnectError texts are checked one type at a time.
 * Two closing tables fix the reserved-address predicates and both address guards at range edges,
 * including IPv6 forms that carry an IPv4 address.
 */
#include "wayvane/core/types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

namespace wayvane::core {
namespace {

// Parses a literal the test expects to be valid. If parsing fails, it records a non-fatal failure
// that names the text and returns a default IpAddress, so a table loop keeps running instead of
// stopping halfway.
IpAddress ip(std::string_view text) {
  auto parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress());
}

// One accepted input and the two renderings it must give. The text form is parsed again, so it
// must itself be an accepted input that yields the same value.
struct ParseOk {
  std::string input;
  std::string debug;  // the parsed value's debug form
  std::string text;   // and its text form
};

TEST(TargetAddrParse, Accepted) {
  const std::vector<ParseOk> cases = {
      {"example.com:443", R"(TargetAddr { host: Domain("example.com"), port: 443 })",
       "example.com:443"},
      // Domains are kept exactly: no case folding, no trailing-dot removal.
      {"EXAMPLE.com.:443", R"(TargetAddr { host: Domain("EXAMPLE.com."), port: 443 })",
       "EXAMPLE.com.:443"},
      {"192.0.2.1:80", "TargetAddr { host: Ip(192.0.2.1), port: 80 }", "192.0.2.1:80"},
      {"[192.0.2.1]:80", "TargetAddr { host: Ip(192.0.2.1), port: 80 }", "192.0.2.1:80"},
      {"[2001:db8::1]:443", "TargetAddr { host: Ip(2001:db8::1), port: 443 }", "[2001:db8::1]:443"},
      {"[2001:0DB8:0:0:0:0:0:1]:443", "TargetAddr { host: Ip(2001:db8::1), port: 443 }",
       "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:1", "TargetAddr { host: Ip(::ffff:192.0.2.1), port: 1 }",
       "[::ffff:192.0.2.1]:1"},
      {"[::192.0.2.1]:1", "TargetAddr { host: Ip(::c000:201), port: 1 }", "[::c000:201]:1"},
      {"[::]:65535", "TargetAddr { host: Ip(::), port: 65535 }", "[::]:65535"},
      {"h:+80", R"(TargetAddr { host: Domain("h"), port: 80 })", "h:80"},
      {"h:0080", R"(TargetAddr { host: Domain("h"), port: 80 })", "h:80"},
      // Nothing before the colon: an empty domain; port 0 is representable.
      {":0", R"(TargetAddr { host: Domain(""), port: 0 })", ":0"},
      // Not IP literals, so domains: leading-zero octets, five parts, a zone.
      {"01.2.3.4:80", R"(TargetAddr { host: Domain("01.2.3.4"), port: 80 })", "01.2.3.4:80"},
      {"1.2.3.4.5:80", R"(TargetAddr { host: Domain("1.2.3.4.5"), port: 80 })", "1.2.3.4.5:80"},
      {"a\"b:1", R"(TargetAddr { host: Domain("a\"b"), port: 1 })", "a\"b:1"},
  };
  // Each case checks four views of one parse. The last check, reparsing the text form, is why IPv6
  // must print inside brackets: "2001:db8::1:443" would be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = TargetAddr::from_str(c.input);
    // An assertion rather than an expectation, so a refused case stops before the result is
    // dereferenced; the streamed error is only evaluated when the assertion fails.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->debug(), c.debug);
    EXPECT_EQ(parsed->to_string(), c.text);
    // The fmt formatter must agree with to_string for every case.
    EXPECT_EQ(fmt::format("{}", *parsed), c.text);
    // The text form reads back to the same value.
    EXPECT_EQ(TargetAddr::from_str(c.text), parsed);
  }
}

// A host with colons that would be read as IPv6 is refused outright rather than split at its last
// colon. Brackets must be closed and followed directly by ':'. Port and IPv6 errors quote the
// offending text and then append the underlying parser's message.
TEST(TargetAddrParse, Refused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8::1:443",
       "invalid target format: unbracketed IPv6 literal in '2001:db8::1:443' (use [addr]:port)"},
      {"::1", "invalid target format: unbracketed IPv6 literal in '::1' (use [addr]:port)"},
      {"[2001:db8::1]", "invalid target format: missing ':port' after ']' in '[2001:db8::1]'"},
      {"[2001:db8::1]x80",
       "invalid target format: missing ':port' after ']' in '[2001:db8::1]x80'"},
      {"[2001:db8::1:443", "invalid target format: missing closing ']' in '[2001:db8::1:443'"},
      {"[", "invalid target format: missing closing ']' in '['"},
      {"[zz]:80", "invalid IPv6 address 'zz': invalid IP address syntax"},
      {"[]:80", "invalid IPv6 address '': invalid IP address syntax"},
      {"[example.com]:80", "invalid IPv6 address 'example.com': invalid IP address syntax"},
      {"[fe80::1%eth0]:80", "invalid IPv6 address 'fe80::1%eth0': invalid IP address syntax"},
      {"[01.2.3.4]:80", "invalid IPv6 address '01.2.3.4': invalid IP address syntax"},
      {"example.com", "invalid target format: example.com"},
      {"", "invalid target format: "},
      {"h:", "invalid port '': cannot parse integer from empty string"},
      {"h:70000", "invalid port '70000': number too large to fit in target type"},
      {"h:65536", "invalid port '65536': number too large to fit in target type"},
      {"h:-1", "invalid port '-1': invalid digit found in string"},
      {"h:+", "invalid port '+': invalid digit found in string"},
      {"h:8 0", "invalid port '8 0': invalid digit found in string"},
      {"[::1]:", "invalid port '': cannot parse integer from empty string"},
      // The port is judged before the host.
      {"[zz]:x", "invalid port 'x': invalid digit found in string"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto parsed = TargetAddr::from_str(input);
    // The streamed debug() is evaluated only when the assertion fails, that is, only when parsing
    // wrongly succeeded and a value exists.
    ASSERT_FALSE(parsed.has_value()) << parsed->debug();
    EXPECT_EQ(parsed.error(), message);
  }
}

// Parsing takes the whole string as the address, so a blank, a zero-padded octet, nine groups or
// trailing bytes are refused, while six groups plus a dotted tail (worth eight groups) are
// accepted. Printing compresses the first of equal zero runs: "2001:db8:0:0:1:0:0:1" has two runs
// of length 2 and becomes "2001:db8::1:0:0:1". An IPv4-mapped address is printed with a dotted
// tail.
TEST(IpAddressText, ParsesStrictlyAndPrintsRfc5952) {
  // The explicit length 12 keeps the NUL and the bytes after it in the string; constructing from
  // the C string alone would stop at the NUL.
  EXPECT_FALSE(parse_ip_address(std::string("1.2.3.4\0junk", 12)).has_value());
  EXPECT_FALSE(parse_ip_address("1.2.3.04").has_value());
  EXPECT_FALSE(parse_ip_address(" 1.2.3.4").has_value());
  EXPECT_FALSE(parse_ip_address("").has_value());
  EXPECT_FALSE(parse_ip_address("1:2:3:4:5:6:7:8:9").has_value());
  EXPECT_TRUE(parse_ip_address("1:2:3:4:5:6:1.2.3.4").has_value());
  EXPECT_EQ(ip_to_string(ip("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(ip_to_string(ip("0:0:0:0:0:ffff:c000:0201")), "::ffff:192.0.2.1");
  EXPECT_EQ(ip_to_string(ip("10.0.0.1")), "10.0.0.1");
}

// Equality compares host kind, host value and port. The bracketed and bare IPv4 forms parse to one
// value, but the same text as a domain, another port, or the mapped IPv6 form each differ.
TEST(TargetAddr, EqualityHashAndConstruction) {
  const auto a = TargetAddr::from_str("[192.0.2.1]:80").value();
  const auto b = TargetAddr::from_str("192.0.2.1:80").value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, TargetAddr::from_ip(ip("192.0.2.1"), 80));
  EXPECT_NE(a, TargetAddr::from_domain("192.0.2.1", 80));  // a domain is never an address
  EXPECT_NE(a, TargetAddr::from_ip(ip("192.0.2.1"), 81));
  EXPECT_NE(TargetAddr::from_ip(ip("::ffff:192.0.2.1"), 80), a);  // mapped stays IPv6
  // Four elements are inserted, but a equals b, which leaves three distinct keys: the IPv4 value,
  // the domain with the same text, and ::1.
  std::unordered_set<TargetAddr> set{a, b, TargetAddr::from_domain("192.0.2.1", 80),
                                     TargetAddr::from_ip(ip("::1"), 80)};
  EXPECT_EQ(set.size(), 3u);
  // Host formatting honours fmt width and alignment: "{:>12}" pads the three-character "x.y" with
  // nine leading spaces.
  EXPECT_EQ(fmt::format("{}|{:>12}", a.host, TargetHost::make_domain("x.y")),
            "192.0.2.1|         x.y");
}

// Each protocol's numeric value is its index in this table, and codes and lowercase texts map both
// ways. Lookups are exact, so code 9 (one past the last), "HTTP" and "ws" give nullopt.
TEST(ProtocolId, CodesAndTexts) {
  const std::vector<std::pair<ProtocolId, std::string_view>> table = {
      {ProtocolId::Http, "http"},           {ProtocolId::Socks4, "socks4"},
      {ProtocolId::Socks5, "socks5"},       {ProtocolId::Shadowsocks, "shadowsocks"},
      {ProtocolId::Trojan, "trojan"},       {ProtocolId::H2, "h2"},
      {ProtocolId::WebSocket, "websocket"}, {ProtocolId::Raw, "raw"},
      {ProtocolId::Reverse, "reverse"},
  };
  for (std::size_t code = 0; code < table.size(); ++code) {
    const auto& [id, text] = table[code];
    // The enum's underlying value must equal the row index, which ties the wire code to the
    // declaration order.
    EXPECT_EQ(static_cast<std::size_t>(id), code);
    EXPECT_EQ(to_string(id), text);
    EXPECT_EQ(fmt::format("{}", id), text);
    EXPECT_EQ(protocol_id_from_code(static_cast<std::uint8_t>(code)), id);
    EXPECT_EQ(protocol_id_from_text(text), id);
  }
  EXPECT_EQ(protocol_id_from_code(9), std::nullopt);
  EXPECT_EQ(protocol_id_from_text("HTTP"), std::nullopt);
  EXPECT_EQ(protocol_id_from_text("ws"), std::nullopt);
}

// Reasons are numbered 0 to 4 in table order. debug_name gives the enumerator's spelling, while
// to_string and fmt give the human-readable text.
TEST(RejectReason, CodesNamesAndTexts) {
  struct Row {
    RejectReason reason;
    std::string_view name;
    std::string_view text;
  };
  const std::vector<Row> table = {
      {RejectReason::UnsupportedProtocol, "UnsupportedProtocol", "unsupported protocol"},
      {RejectReason::AuthRequired, "AuthRequired", "authentication required"},
      {RejectReason::AccessDenied, "AccessDenied", "access denied"},
      {RejectReason::Blocked, "Blocked", "target address blocked"},
      {RejectReason::InternalError, "InternalError", "internal error"},
  };
  for (std::size_t code = 0; code < table.size(); ++code) {
    const Row& row = table[code];
    EXPECT_EQ(static_cast<std::size_t>(row.reason), code);
    EXPECT_EQ(debug_name(row.reason), row.name);
    EXPECT_EQ(to_string(row.reason), row.text);
    EXPECT_EQ(fmt::format("{}", row.reason), row.text);
    EXPECT_EQ(reject_reason_from_code(static_cast<std::uint8_t>(code)), row.reason);
  }
  // Code 5 is the first value past the last reason.
  EXPECT_EQ(reject_reason_from_code(5), std::nullopt);
}

// Copying an UpstreamId shares its text, so str() returns the same object for the original and the
// copy. Comparison and ordering go by text ("edge-1" < "edge-2"), and equal texts hash equally
// even when they are separate objects.
TEST(UpstreamId, SharedImmutableText) {
  const UpstreamId id("edge-1");
  const UpstreamId copy = id;
  EXPECT_EQ(&id.str(), &copy.str());  // copies share the text
  EXPECT_EQ(id, UpstreamId("edge-1"));
  EXPECT_NE(id, UpstreamId("edge-2"));
  EXPECT_LT(id, UpstreamId("edge-2"));
  EXPECT_EQ(fmt::format("{}", id), "edge-1");
  EXPECT_EQ(std::hash<UpstreamId>()(id), std::hash<UpstreamId>()(UpstreamId("edge-1")));
}

TEST(ClientIdentity, AnonymousOrUser) {
  EXPECT_TRUE(ClientIdentity().is_anonymous());
  EXPECT_EQ(ClientIdentity(), ClientIdentity::anonymous());
  // An anonymous identity exposes no name, so user_name() returns null instead of an empty string.
  EXPECT_EQ(ClientIdentity().user_name(), nullptr);
  EXPECT_EQ(ClientIdentity().debug(), "Anonymous");
  const auto alice = ClientIdentity::user("alice");
  ASSERT_NE(alice.user_name(), nullptr);
  EXPECT_EQ(*alice.user_name(), "alice");
  EXPECT_EQ(alice.debug(), R"(User("alice"))");
  // An empty user name is still a user, not anonymous.
  EXPECT_FALSE(ClientIdentity::user("").is_anonymous());
  EXPECT_NE(ClientIdentity::user(""), ClientIdentity::anonymous());
}

// Each kind has its own fixed prefix, and reserved_address prints its address compressed, so
// "fe80::0:1" appears as "fe80::1".
TEST(ConnectError, Texts) {
  EXPECT_EQ(ConnectError::refused().to_string(), "connection refused");
  EXPECT_EQ(ConnectError::timed_out().to_string(), "connection timed out");
  EXPECT_EQ(ConnectError::dns("no addresses found").to_string(),
            "DNS resolution failed: no addresses found");
  EXPECT_EQ(ConnectError::tls("bad certificate").to_string(),
            "TLS handshake failed: bad certificate");
  EXPECT_EQ(ConnectError::reserved_address(ip("127.0.0.1")).to_string(),
            "reserved or private target IP: 127.0.0.1");
  EXPECT_EQ(ConnectError::reserved_address(ip("fe80::0:1")).to_string(),
            "reserved or private target IP: fe80::1");
  const auto io = ConnectError::io(base::IoError::from_os(ECONNREFUSED));
  // Only the Io kind carries an IoError; for every other kind io_error() returns null, as the last
  // check shows for refused().
  EXPECT_EQ(io.kind(), ConnectError::Kind::Io);
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->raw_os_error(), ECONNREFUSED);
  EXPECT_EQ(io.to_string(), "IO error: Connection refused (os error 111)");
  EXPECT_EQ(fmt::format("{}", io), io.to_string());
  EXPECT_EQ(ConnectError::refused().io_error(), nullptr);
}

TEST(ReservedAddresses, Table) {
  const std::vector<std::pair<std::string_view, bool>> table = {
      // IPv4: each range at its edges, and its neighbours outside.
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},  // shared address space is allowed
      {"126.255.255.255", false},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.1", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.1", false},
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.3.0", false},
      {"192.88.98.255", false},
      {"192.88.99.1", true},
      {"192.88.100.0", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.99.255", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.112.255", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"254.255.255.255", true},
      {"255.0.0.0", false},
      {"255.1.2.3", false},
      {"255.255.255.254", false},
      {"255.255.255.255", true},
      // IPv6.
      {"::", true},
      {"::1", true},
      {"::2", true},  // IPv4-compatible 0.0.0.2
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:255.255.255.255", true},
      {"::ffff:0.0.0.0", true},
      // IPv6 forms that carry an IPv4 address are judged by it too.
      {"::10.0.0.1", true},  // IPv4-compatible
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},  // NAT64
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", false},  // not the well-known prefix
      {"2002:7f00:1::", true},       // 6to4
      {"2002:c0a8:101:1::1", true},
      {"2002:808:808::1", false},
      {"2003:7f00:1::", false},
      {"::ffff:0:10.0.0.1", false},  // IPv4-translated: not among the forms
      {"ff00::1", true},
      {"ff02::1", true},
      {"feff::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fbff::1", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"2001:db7::1", false},
      {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", false},
      {"101::1", false},
      {"2606:4700::1111", false},
  };
  // The ip helper flags any row that fails to parse, and such a row would then be judged as the
  // default address.
  for (const auto& [text, reserved] : table) {
    const IpAddress address = ip(text);
    EXPECT_EQ(is_reserved_or_private_ip(address), reserved) << text;
    EXPECT_EQ(is_dns_rebinding_risk(address), reserved) << text;
  }
}

// The two guards side by side: the private-egress guard refuses only the
// private, loopback and link-local ranges, each at its edges.
TEST(ReservedAddresses, PrivateEgressGuardBesideTheReservedTest) {
  struct Row {
    std::string_view address;
    bool reserved_or_private;
    bool private_egress;
  };
  const std::vector<Row> table = {
      {"10.0.0.0", true, true},
      {"10.255.255.255", true, true},
      {"11.0.0.0", false, false},
      {"127.0.0.1", true, true},
      {"127.255.255.255", true, true},
      {"169.254.0.1", true, true},
      {"169.255.0.0", false, false},
      {"172.16.0.0", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.0", false, false},
      {"192.168.1.1", true, true},
      {"192.169.0.0", false, false},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"1.0.0.0", false, false},
      {"192.0.2.1", true, false},
      {"198.18.0.1", true, false},
      {"203.0.113.9", true, false},
      {"224.0.0.1", true, false},
      {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},
      {"100.64.0.1", false, false},
      {"8.8.8.8", false, false},
      {"::1", true, true},
      {"::", true, true},
      {"fc00::1", true, true},
      {"fdff:ffff::1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", false, false},
      {"ff02::1", true, false},
      {"2001:db8::1", true, false},
      {"100::1", true, false},
      {"::ffff:192.168.0.1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:192.0.2.1", true, false},
      {"::ffff:8.8.8.8", false, false},
      {"::ffff:0.0.0.0", true, true},
      // The IPv4 column of the same guard judges the embedded address.
      {"::127.0.0.1", true, true},
      {"::192.0.2.1", true, false},
      {"::8.8.8.8", false, false},
      {"64:ff9b::7f00:1", true, true},
      {"64:ff9b::c000:201", true, false},
      {"64:ff9b::808:808", false, false},
      {"2002:7f00:1::", true, true},
      {"2002:a00:1:2::3", true, true},
      {"2002:c000:201::", true, false},
      {"2002:808:808::", false, false},
      {"2606:4700::1111", false, false},
  };
  // The same parsed address is judged under both guard modes, so each row checks both columns at
  // once.
  for (const auto& row : table) {
    const IpAddress address = ip(row.address);
    EXPECT_EQ(is_guarded_address(address, AddressGuard::ReservedOrPrivate), row.reserved_or_private)
        << row.address;
    EXPECT_EQ(is_guarded_address(address, AddressGuard::PrivateEgress), row.private_egress)
        << row.address;
  }
}

}  // namespace
}  // namespace wayvane::core
