/*
 * Tests route matching. MatchExpr leaves and composites are evaluated against requests built with
 * the fixtures, and the test checks that cloning shares pattern text. HostRegex must agree with
 * RE2 on every pattern, including those LiteralPattern takes on a literal path without the engine.
 * The file also checks exact-host normalization, IP network parsing and containment with
 * IPv4-mapped addresses, the host views MatchInput exposes, rules-file parsing with line-numbered
 * errors, upstream ID validation and debug text.
 */
#include "wayvane/routing/match.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <tuple>

#include "fixtures.h"
#include "wayvane/base/literal_pattern.h"
#include "wayvane/base/text.h"
#include "wayvane/routing/rules.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::routing {
namespace {

using testing::RequestData;
using testing::to_host;

// value() expects a pattern that compiles. Refusals are tested through HostRegex::compile
// directly.
MatchExpr regex(std::string_view pattern) {
  return MatchExpr::host_regex(HostRegex::compile(pattern).value());
}
IpNetwork net(std::string_view text) { return IpNetwork::parse(text).value(); }
// Dereferences the parse result, so the given text must be a valid IP address.
ClientAddress client(std::string_view ip, std::uint16_t port) {
  return ClientAddress{*core::parse_ip_address(ip), port};
}

// Each case stores factories rather than values, so every run builds a fresh expression and fresh
// request data.
struct LeafCase {
  const char* name;
  std::function<MatchExpr()> expr;
  std::function<RequestData()> request;
  bool expected;
};

// Takes the data by value and edits the copy, which lets a case change one field of a to_host
// result inside an expression.
RequestData with(RequestData data, std::function<void(RequestData&)> edit) {
  edit(data);
  return data;
}

TEST(MatchExprTest, LeavesAndComposites) {
  const std::vector<LeafCase> cases = {
      {"always", [] { return MatchExpr::always(); }, [] { return to_host("a.b:1"); }, true},
      {"empty all is true", [] { return MatchExpr::all({}); }, [] { return to_host("a.b:1"); },
       true},
      {"empty any is false", [] { return MatchExpr::any({}); }, [] { return to_host("a.b:1"); },
       false},
      {"all stops at false",
       [] {
         // The second child is false, so the whole all is false.
         std::vector<MatchExpr> v;
         v.push_back(MatchExpr::always());
         v.push_back(MatchExpr::negate(MatchExpr::always()));
         return MatchExpr::all(std::move(v));
       },
       [] { return to_host("a.b:1"); }, false},
      {"any finds true",
       [] {
         // The host does not equal x.y, but port 1 matches, so any is true through its second
         // child.
         std::vector<MatchExpr> v;
         v.push_back(MatchExpr::host_exact("x.y"));
         v.push_back(MatchExpr::destination_port(PortMatcher::single(1)));
         return MatchExpr::any(std::move(v));
       },
       [] { return to_host("a.b:1"); }, true},
      {"triple not flips",
       [] { return MatchExpr::negate(MatchExpr::negate(MatchExpr::negate(MatchExpr::always()))); },
       [] { return to_host("a.b:1"); }, false},
      {"double not keeps", [] { return MatchExpr::negate(MatchExpr::negate(MatchExpr::always())); },
       [] { return to_host("a.b:1"); }, true},

      // Exact host: one trailing dot removed, ASCII case folded, IP text kept.
      {"exact folds case and dot", [] { return MatchExpr::host_exact("Example.COM."); },
       [] { return to_host("example.com:443"); }, true},
      {"exact host with dot", [] { return MatchExpr::host_exact("Example.COM."); },
       [] { return to_host("EXAMPLE.com.:443"); }, true},
      {"exact removes only one dot", [] { return MatchExpr::host_exact("example.com"); },
       [] { return to_host("example.com..:443"); }, false},
      {"exact upper-case v6 pattern", [] { return MatchExpr::host_exact("2001:DB8::1"); },
       [] { return to_host("[2001:db8::1]:443"); }, false},
      {"exact canonical v6 pattern", [] { return MatchExpr::host_exact("2001:db8::1"); },
       [] { return to_host("[2001:db8::1]:443"); }, true},
      {"exact v4", [] { return MatchExpr::host_exact("192.0.2.1"); },
       [] { return to_host("192.0.2.1:80"); }, true},

      // Suffix.
      {"suffix equal", [] { return MatchExpr::host_suffix("example.com"); },
       [] { return to_host("example.com:1"); }, true},
      {"suffix sub-domain mixed case", [] { return MatchExpr::host_suffix("example.com"); },
       [] { return to_host("A.Example.Com.:1"); }, true},
      {"suffix needs label boundary", [] { return MatchExpr::host_suffix("example.com"); },
       [] { return to_host("badexample.com:1"); }, false},
      {"suffix not a prefix", [] { return MatchExpr::host_suffix("example.com"); },
       [] { return to_host("example.com.evil.net:1"); }, false},
      {"suffix pattern folded", [] { return MatchExpr::host_suffix("EXAMPLE.com."); },
       [] { return to_host("www.example.com:1"); }, true},

      // Regex: unanchored, over the host text and over its normal form.
      {"regex unanchored", [] { return regex(R"(example\.com)"); },
       [] { return to_host("a.example.com.evil.net:1"); }, true},
      {"regex sees the host in lower case", [] { return regex(R"(^ads\.example$)"); },
       [] { return to_host("ADS.example:1"); }, true},
      {"regex sees the host without its final dot", [] { return regex(R"(^ads\.example$)"); },
       [] { return to_host("ads.example.:1"); }, true},
      {"regex sees both at once", [] { return regex(R"(^ads\.example$)"); },
       [] { return to_host("Ads.Example.:1"); }, true},
      {"regex removes only one dot", [] { return regex(R"(^ads\.example$)"); },
       [] { return to_host("ads.example..:1"); }, false},
      {"regex still sees the host as given", [] { return regex(R"(^ADS\.example\.$)"); },
       [] { return to_host("ADS.example.:1"); }, true},
      {"regex upper-case pattern", [] { return regex(R"(EXAMPLE\.COM)"); },
       [] { return to_host("example.com:1"); }, false},
      {"regex anchors are the pattern's", [] { return regex(R"(^example\.com$)"); },
       [] { return to_host("a.example.com:1"); }, false},
      {"regex inline case folding", [] { return regex(R"((?i)example\.com)"); },
       [] { return to_host("EXAMPLE.COM:1"); }, true},
      {"regex over ip text", [] { return regex(R"(^10\.)"); }, [] { return to_host("10.1.2.3:1"); },
       true},
      {"regex unicode letters", [] { return regex(R"(^\pL+\.example$)"); },
       [] { return to_host("bücher.example:1"); }, true},
      // The engine's Perl classes are ASCII-only: \w does not take ü.
      {"regex perl class is ascii", [] { return regex(R"(^\w+\.example$)"); },
       [] { return to_host("bücher.example:1"); }, false},

      // Destination CIDR.
      {"cidr v4 inside", [] { return MatchExpr::destination_cidr(net("10.0.0.0/8")); },
       [] { return to_host("10.200.0.1:1"); }, true},
      {"cidr v4 outside", [] { return MatchExpr::destination_cidr(net("10.0.0.0/8")); },
       [] { return to_host("11.0.0.1:1"); }, false},
      {"cidr never resolves names", [] { return MatchExpr::destination_cidr(net("10.0.0.0/8")); },
       [] { return to_host("ten.example:1"); }, false},
      {"cidr odd prefix", [] { return MatchExpr::destination_cidr(net("192.168.4.0/22")); },
       [] { return to_host("192.168.7.255:1"); }, true},
      {"cidr odd prefix outside", [] { return MatchExpr::destination_cidr(net("192.168.4.0/22")); },
       [] { return to_host("192.168.8.0:1"); }, false},
      {"cidr v4-mapped v6 in v4 net",
       [] { return MatchExpr::destination_cidr(net("127.0.0.0/8")); },
       [] { return to_host("[::ffff:127.0.0.1]:1"); }, true},
      {"cidr v4-mapped v6 outside v4 net",
       [] { return MatchExpr::destination_cidr(net("10.0.0.0/8")); },
       [] { return to_host("[::ffff:11.0.0.1]:1"); }, false},
      {"cidr v4-mapped v6 in v6 net",
       [] { return MatchExpr::destination_cidr(net("::ffff:0:0/96")); },
       [] { return to_host("[::ffff:10.0.0.1]:1"); }, true},
      {"cidr v4-compatible v6 not in v4 net",
       [] { return MatchExpr::destination_cidr(net("127.0.0.0/8")); },
       [] { return to_host("[::127.0.0.1]:1"); }, false},
      {"cidr v4 not in v6 net", [] { return MatchExpr::destination_cidr(net("::/0")); },
       [] { return to_host("10.0.0.1:1"); }, false},
      {"cidr v6 inside", [] { return MatchExpr::destination_cidr(net("2001:db8::/32")); },
       [] { return to_host("[2001:db8:1::5]:1"); }, true},
      {"cidr /0 v4", [] { return MatchExpr::destination_cidr(net("0.0.0.0/0")); },
       [] { return to_host("203.0.113.9:1"); }, true},

      // Ports.
      {"port single", [] { return MatchExpr::destination_port(PortMatcher::single(443)); },
       [] { return to_host("a.b:443"); }, true},
      {"port range inclusive end",
       [] { return MatchExpr::destination_port(PortMatcher::range(1000, 2000)); },
       [] { return to_host("a.b:2000"); }, true},
      {"port range outside",
       [] { return MatchExpr::destination_port(PortMatcher::range(1000, 2000)); },
       [] { return to_host("a.b:2001"); }, false},
      {"port set",
       [] {
         // 443 is last in the list, so a match does not depend on its position.
         return MatchExpr::destination_port(PortMatcher::set({80, 8080, 443}));
       },
       [] { return to_host("a.b:443"); }, true},
      {"port set miss",
       [] {
         return MatchExpr::destination_port(PortMatcher::set({80, 8080}));
       },
       [] { return to_host("a.b:443"); }, false},

      // Source leaves need a client address.
      {"source cidr without client", [] { return MatchExpr::source_cidr(net("0.0.0.0/0")); },
       [] { return to_host("a.b:1"); }, false},
      {"not source cidr without client",
       [] { return MatchExpr::negate(MatchExpr::source_cidr(net("0.0.0.0/0"))); },
       [] { return to_host("a.b:1"); }, true},
      {"source port without client",
       [] { return MatchExpr::source_port(PortMatcher::range(0, 65535)); },
       [] { return to_host("a.b:1"); }, false},
      {"source cidr with client", [] { return MatchExpr::source_cidr(net("127.0.0.0/8")); },
       [] { return with(to_host("a.b:1"), [](auto& r) { r.client = client("127.0.0.1", 5000); }); },
       true},
      // A dual-stack listener sees an IPv4 client as an IPv4-mapped address.
      {"source cidr with mapped client", [] { return MatchExpr::source_cidr(net("127.0.0.0/8")); },
       [] {
         // The mapped address is checked against the IPv4 network by the IPv4 address it carries.
         return with(to_host("a.b:1"),
                     [](auto& r) { r.client = client("::ffff:127.0.0.1", 5000); });
       },
       true},
      {"source cidr with mapped client outside",
       [] { return MatchExpr::source_cidr(net("127.0.0.0/8")); },
       [] {
         return with(to_host("a.b:1"), [](auto& r) { r.client = client("::ffff:10.0.0.1", 5000); });
       },
       false},
      {"source port with client", [] { return MatchExpr::source_port(PortMatcher::single(5000)); },
       [] { return with(to_host("a.b:1"), [](auto& r) { r.client = client("::1", 5000); }); },
       true},

      // Listener, protocol, identity, transport, reverse listener.
      {"listener exact", [] { return MatchExpr::listener("main"); },
       [] { return to_host("a.b:1"); }, true},
      {"listener case-sensitive", [] { return MatchExpr::listener("Main"); },
       [] { return to_host("a.b:1"); }, false},
      {"protocol", [] { return MatchExpr::protocol(core::ProtocolId::Socks5); },
       [] { return to_host("a.b:1"); }, true},
      {"protocol other", [] { return MatchExpr::protocol(core::ProtocolId::Http); },
       [] { return to_host("a.b:1"); }, false},
      {"identity never anonymous", [] { return MatchExpr::identity(""); },
       [] { return to_host("a.b:1"); }, false},
      {"identity user", [] { return MatchExpr::identity("alice"); },
       [] {
         // The next case differs only by case and fails, so identity names are compared exactly.
         return with(to_host("a.b:1"),
                     [](auto& r) { r.identity = core::ClientIdentity::user("alice"); });
       },
       true},
      {"identity other user", [] { return MatchExpr::identity("alice"); },
       [] {
         return with(to_host("a.b:1"),
                     [](auto& r) { r.identity = core::ClientIdentity::user("Alice"); });
       },
       false},
      {"transport", [] { return MatchExpr::transport(RouteTransport::Udp); },
       [] { return with(to_host("a.b:1"), [](auto& r) { r.transport = RouteTransport::Udp; }); },
       true},
      {"transport other", [] { return MatchExpr::transport(RouteTransport::Udp); },
       [] { return to_host("a.b:1"); }, false},
      {"reverse listener needs reverse_tcp", [] { return MatchExpr::reverse_listener("main"); },
       [] { return to_host("a.b:1"); }, false},
      {"reverse listener", [] { return MatchExpr::reverse_listener("main"); },
       [] {
         // The same listener name without ReverseTcp fails, so this leaf needs both the name and
         // the transport.
         return with(to_host("a.b:1"), [](auto& r) { r.transport = RouteTransport::ReverseTcp; });
       },
       true},
      {"listener ignores transport", [] { return MatchExpr::listener("main"); },
       [] {
         // The plain listener leaf ignores the transport, unlike reverse_listener.
         return with(to_host("a.b:1"), [](auto& r) { r.transport = RouteTransport::ReverseTcp; });
       },
       true},
  };
  // data is kept in a local because data.request() borrows from it during matches.
  for (const auto& c : cases) {
    RequestData data = c.request();
    EXPECT_EQ(c.expr().matches(data.request()), c.expected) << c.name;
  }
}

// Checks that clone gives child objects of its own but returns the same text object, so pattern
// text is shared rather than duplicated.
TEST(MatchExprTest, CopyIsDeepAndSharesTexts) {
  std::vector<MatchExpr> children;
  children.push_back(MatchExpr::host_suffix("example.com"));
  children.push_back(MatchExpr::negate(MatchExpr::destination_port(PortMatcher::set({25}))));
  MatchExpr original = MatchExpr::all(std::move(children));
  MatchExpr copy = original.clone();
  ASSERT_EQ(copy.tag(), MatchExpr::Tag::All);
  ASSERT_EQ(copy.children().size(), 2u);
  EXPECT_NE(&copy.children()[0], &original.children()[0]);
  EXPECT_EQ(&copy.children()[0].text(), &original.children()[0].text());
  auto data = to_host("www.example.com:443");
  EXPECT_TRUE(copy.matches(data.request()));
  // Port 25 is in the negated set, so the second child and the whole all become false.
  data.target.port = 25;
  EXPECT_FALSE(copy.matches(data.request()));
}

// Host patterns of literal text are matched without the engine; every host
// pattern must be accepted, refused and answered exactly as the engine
// compiles and searches it with the options host patterns always had.
class HostRegexLikeEngine : public ::testing::Test {
 protected:
  void expect_like_engine(const std::string& pattern, const std::vector<std::string>& hosts) {
    // Logging is off so the many refused patterns do not flood the output. Only that option
    // differs from RE2's defaults.
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 engine(pattern, options);
    const auto compiled = HostRegex::compile(pattern);
    // Shown values are cut to 80 bytes, which keeps failure messages short for the 800,000-byte
    // pattern.
    const std::string shown = base::debug_quote(pattern.substr(0, 80));
    ASSERT_EQ(compiled.has_value(), engine.ok()) << shown;
    if (!engine.ok()) {
      // On refusal the error texts must match exactly, not just the refusal itself.
      EXPECT_EQ(compiled.error(), engine.error()) << shown;
      return;
    }
    EXPECT_EQ(compiled->source(), pattern);
    for (const auto& host : hosts) {
      // PartialMatch searches anywhere in the host, which is the unanchored behaviour the leaf
      // cases expect. This ASSERT stops at the first disagreement.
      ASSERT_EQ(compiled->is_match(host), RE2::PartialMatch(host, engine))
          << shown << " on " << base::debug_quote(host.substr(0, 80));
    }
  }
};

TEST_F(HostRegexLikeEngine, EdgeCases) {
  // Every pattern is tried on these hosts. They include the empty string, anchor and bar
  // characters, line feeds at either end, upper-case and non-ASCII letters, and byte strings that
  // are not valid UTF-8.
  const std::vector<std::string> hosts = {"",
                                          "a",
                                          "b",
                                          "ab",
                                          "ba",
                                          "a b",
                                          "A",
                                          "ads.example.com",
                                          "xads.example.comx",
                                          "ads.example.com.evil.net",
                                          "ADS.example.com",
                                          "example.com",
                                          "a.example.com",
                                          "badexample.com",
                                          "example.com\n",
                                          "\nexample.com",
                                          "track.example",
                                          "ads.example",
                                          "xtrack.example",
                                          "ads-example",
                                          "café.fr",
                                          "CAFÉ.fr",
                                          "bücher.de",
                                          "BÜCHER.de",
                                          "xn--bcher-kva.de",
                                          "10.1.2.3",
                                          "110.1.2.3",
                                          "::1",
                                          "2001:db8::1",
                                          "a^b",
                                          "a$",
                                          "^",
                                          "$",
                                          "x|y",
                                          "a|b",
                                          "a.b",
                                          "axb",
                                          "c",
                                          "cd",
                                          "xcd",
                                          "\xff\xfe",
                                          "caf\xc3",
                                          "-/:@!#%&',;<=>`~\"{}[]()*+?.\\"};
  struct Case {
    std::string pattern;
    bool literal;  // taken without the engine
    std::vector<std::string> hosts = {};
  };
  // literal is what LiteralPattern::parse must return for the pattern. Whatever the path, the
  // answers must still agree with the engine.
  std::vector<Case> cases = {
      {R"(ads\.example\.com)", true},
      {"ads.example.com", false},  // '.' is any character
      {R"(^ads\.example\.com$)", true},
      {R"(^ads\.)", true},
      {R"(\.com$)", true},
      {"com$", true},  // the end of the text, not before a final line feed
      {"^$", true},
      {"^", true},
      {"$", true},
      {"", true},
      {"|", true},
      {"a|", true},
      {"|a", true},
      {"^a|", true},
      {R"((^|\.)example\.com$)", true},
      {R"((\.|^)example\.com$)", true},
      {R"(^(ads|track)\.example$)", true},
      {R"(^(?:ads|track)\.example$)", true},
      {"(ads|track)", true},
      {"x(a|b)y|^c(d|$)", true},
      {"^a$|^b$|c", true},
      {"()", true},
      {"(|)", true},
      {"(?:)", true},
      {"a()b", true},
      {R"(Example\.COM)", true},
      {R"(café\.fr)", true},
      {R"(^bücher\.de$)", true},
      {"a b", true},
      {"^::1$", true},
      {R"(^10\.)", true},
      {R"(\^a\$)", true},
      {R"(a\|b)", true},
      {R"(\-\/\:\@\!\#\%\&\'\,\;\<\=\>\`\~\"\{\}\[\]\(\)\*\+\?\.\\)", true},
      // Anchors that cannot hold where they stand, and everything beyond
      // literal text, stay with the engine (refusals included).
      {"x(^a)", false},
      {"(a$)b", false},
      {"a^b", false},
      {"a$b", false},
      {"^^a", false},
      {"(a)(b)", false},
      {"((a))", false},
      {"(?i)example", false},
      {"(?P<n>a)", false},
      {"(?:a", false},
      {"a)", false},
      {"(a", false},
      {"a{2}", false},
      {"a{", false},
      {"a}", false},
      {"a]", false},
      {"[a]", false},
      {"a+", false},
      {"a*", false},
      {"a?", false},
      {R"(\d)", false},
      {R"(\_)", false},
      {"a\\", false},
      {R"(\Qa.b\E)", false},
      {R"(\x41)", false},
      {R"(\1)", false},
      {"\\é", false},
      {"\t", false},
      {"a\nb", false},
      {"\xff", false},
      {"\xed\xa0\x80", false},  // a surrogate
      {"caf\xc3", false},
  };
  // Long patterns: a 4,000-byte literal, an alternation of host names as
  // long, literal text at the size the literal path takes and just over it,
  // and one too large for the engine's budget.
  const std::string long_literal = std::string(3994, 'x') + "000123";
  // 3994 + 6 bytes makes a 4,000-byte literal. The extra hosts check an exact match, a match with
  // text on both sides, and a miss with one byte short.
  cases.push_back(
      {long_literal, true, {long_literal, "a" + long_literal + "b", long_literal.substr(1)}});
  std::string names;
  // Appends escaped names joined by '|' until the alternation reaches at least 3,980 bytes.
  for (int n = 0; names.size() < 3980; ++n) {
    names += fmt::format("{}ads{}\\.example7\\.com", names.empty() ? "" : "|", n);
  }
  // ads5xexample7.com must miss because the dots are escaped, and ads5.example8.com misses on the
  // digit.
  cases.push_back({names,
                   true,
                   {"ads100.example7.com", "cdn.ads5.example7.com.x", "ads5.example8.com",
                    "ads5xexample7.com"}});
  // The anchored form must match a whole name only, so a trailing ".x" fails.
  cases.push_back({"^(" + names + ")$", true, {"ads100.example7.com", "ads100.example7.com.x"}});
  // (Counting, not one letter repeated: the engine needs seconds to search
  // a long run of one letter for such a run.)
  std::string at_bound;
  // Builds "0-1-2-…" and then cuts it to exactly kMaxBytes. One more byte turns the pattern
  // non-literal, so kMaxBytes is the largest size the literal path takes.
  for (int n = 0; at_bound.size() < base::LiteralPattern::kMaxBytes; ++n) {
    at_bound += fmt::format("{}-", n);
  }
  at_bound.resize(base::LiteralPattern::kMaxBytes);
  cases.push_back({at_bound, true, {at_bound, "x" + at_bound, at_bound.substr(1)}});
  cases.push_back({at_bound + "9", false, {at_bound + "9", at_bound}});
  // No extra hosts are given. The compile result must still agree with the engine, refusal and
  // error text included.
  cases.push_back({std::string(800'000, 'z'), false});
  // A branch whose group would spell out far more than the pattern holds.
  std::string wide = std::string(100, 'p') + "(";
  // 26 two-letter branches inside one group after 100 'p's. The test expects LiteralPattern to
  // refuse this pattern.
  for (char c = 'a'; c <= 'z'; ++c) wide += fmt::format("{}{}|", c, c);
  wide += "q)";
  cases.push_back({wide, false, {std::string(100, 'p') + "q", std::string(100, 'p') + "mm"}});

  // Checks the literal classification first, then compares with the engine. An ASSERT inside the
  // helper only returns from the helper, so HasFatalFailure ends the test here.
  for (const auto& c : cases) {
    EXPECT_EQ(base::LiteralPattern::parse(c.pattern).has_value(), c.literal)
        << base::debug_quote(c.pattern.substr(0, 80));
    // Copies the shared hosts so each case's extras are added without growing the list for later
    // cases.
    auto all = hosts;
    all.insert(all.end(), c.hosts.begin(), c.hosts.end());
    expect_like_engine(c.pattern, all);
    if (HasFatalFailure()) return;
  }
}

TEST_F(HostRegexLikeEngine, GeneratedPatterns) {
  // Patterns and hosts made of the pieces where literal text and the
  // engine's syntax meet.
  const std::vector<std::string> pieces = {"a",   "b", "A", ".",   "\\.", "^", "$", "|", "(",
                                           "(?:", ")", "é", "\\-", "-",   "*", "{", "\\"};
  // "\n" and the lone lead byte "\xc3" bring line-feed and invalid UTF-8 hosts into the generated
  // mix.
  const std::vector<std::string> host_pieces = {"a", "b", "A", ".", "-", "é", "\n", "\xc3"};
  // A fixed seed makes every run generate the same patterns.
  std::mt19937 random(20261213);
  // Joins between 0 and most random pieces, so the empty string can come out too.
  const auto pick = [&](const std::vector<std::string>& from, std::size_t most) {
    std::string out;
    const std::size_t count = random() % (most + 1);
    for (std::size_t i = 0; i < count; ++i) out += from[random() % from.size()];
    return out;
  };
  // Counts the patterns LiteralPattern accepts, for the threshold check at the end.
  std::size_t literal = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = pick(pieces, 8);
    std::vector<std::string> hosts;
    for (int h = 0; h < 12; ++h) hosts.push_back(pick(host_pieces, 6));
    if (base::LiteralPattern::parse(pattern)) ++literal;
    expect_like_engine(pattern, hosts);
    if (HasFatalFailure()) return;
  }
  // Enough of them take the literal path for the comparison to mean something.
  EXPECT_GT(literal, 2000u);
}

// By the table, only ASCII letters are lowered (Ä stays), exactly one trailing dot is removed, and
// "." becomes empty. IPv6 text keeps its case while still losing a final dot.
TEST(NormalizeHostTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com..", "example.com."},
      {"2001:DB8::1", "2001:DB8::1"},
      {"2001:DB8::1.", "2001:DB8::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"ÄB.c", "Äb.c"},
      {"", ""},
      {".", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_host_for_exact(in), out) << in;
}

// By the table, the network's host bits are ignored. An IPv4 address is never in an IPv6 network.
// An IPv4-mapped address is tested against IPv4 networks by the address it carries; other IPv6
// addresses are not.
TEST(IpNetworkTest, Contains) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network are ignored
      {"10.0.0.0/8", "9.255.255.255", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"128.0.0.0/1", "127.255.255.255", false},
      {"128.0.0.0/1", "128.0.0.0", true},
      {"192.0.2.4/31", "192.0.2.5", true},
      {"192.0.2.4/31", "192.0.2.6", false},
      {"192.0.2.4/32", "192.0.2.4", true},
      {"192.0.2.4/32", "192.0.2.5", false},
      {"::/0", "ffff::1", true},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::1/128", "::1", true},
      {"::/0", "10.0.0.1", false},  // an IPv4 address is never in an IPv6 network
      // An IPv4-mapped address is in an IPv4 network by the address it
      // carries, and in an IPv6 network by its own bits.
      {"0.0.0.0/0", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.255.255.255", true},
      {"10.0.0.0/8", "::ffff:11.0.0.0", false},
      {"10.0.0.1/32", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::/0", "::ffff:10.0.0.1", true},
      {"0.0.0.0/0", "::10.0.0.1", false},  // other IPv6 addresses are not
      {"0.0.0.0/0", "::1", false},
  };
  for (auto [network, address, inside] : cases) {
    EXPECT_EQ(net(network).contains(*core::parse_ip_address(address)), inside)
        << network << " " << address;
  }
}

// host_text is the target host text as given, and normalized_host is normalized only for names.
// target_ip is present exactly for IP hosts. ":1" covers the empty host.
TEST(MatchInputTest, HostTextIsTheTargetHostText) {
  for (const char* target : {"0.0.0.0:1", "255.255.255.255:1", "10.20.3.100:1", "[::]:1",
                             "[2001:db8::1]:1", "[::ffff:10.0.0.1]:1", "Example.COM.:1", ":1"}) {
    const RequestData data = to_host(target);
    const RouteRequest request = data.request();
    // Built from request, which borrows data, so all three locals are declared in this order and
    // live together.
    const MatchInput input(request);
    EXPECT_EQ(input.host_text(), data.target.host.to_string()) << target;
    EXPECT_EQ(input.normalized_host(), data.target.host.is_ip()
                                           ? data.target.host.to_string()
                                           : normalize_host_for_exact(data.target.host.to_string()))
        << target;
    EXPECT_EQ(input.target_ip().has_value(), data.target.host.is_ip()) << target;
  }
}

// By these cases, the prefix is required and made only of digits: up to three of them (008 is
// accepted, 0008 is refused), at most 32 for IPv4, and four IPv4 octets are needed.
TEST(IpNetworkTest, Parse) {
  EXPECT_EQ(IpNetwork::parse("10.0.0.0/8")->to_string(), "10.0.0.0/8");
  // The configuration's syntax: the prefix is required, digits only.
  EXPECT_FALSE(IpNetwork::parse("::1"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.1"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/+8"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/ 8"));
  EXPECT_EQ(IpNetwork::parse("::1/128")->prefix_len(), 128);
  EXPECT_EQ(IpNetwork::parse("10.0.0.0/008")->prefix_len(), 8);
  EXPECT_EQ(IpNetwork::parse("10.0.0.0/0008").error(), "invalid IP network '10.0.0.0/0008'");
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/33"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0/8"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/"));
}

TEST(RulesFileTest, SkipsBlankAndCommentLines) {
  // Lines end at LF with a CR dropped. Lines that are blank, whitespace-only (U+3000 included) or
  // start with '#' after spaces are skipped, and the surrounding whitespace is trimmed from
  // patterns.
  auto rules = CompatRegexRule::parse_file(
      "# header\r\n\n   \t\n\u3000\n  # indented comment\r\n^a\\.example$\r\n  b#c  \nlast");
  ASSERT_TRUE(rules) << rules.error().to_string();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].regex.source(), "^a\\.example$");
  EXPECT_EQ((*rules)[1].regex.source(), "b#c");  // '#' inside a line belongs to the pattern
  EXPECT_EQ((*rules)[2].regex.source(), "last");
  // is_match searches unanchored, so "b#c" is found inside "xb#cx".
  EXPECT_TRUE((*rules)[1].regex.is_match("xb#cx"));
}

TEST(RulesFileTest, OnlyBlankAndComments) {
  for (const char* text : {"", "\n", "# a\n\n  \n", "\r\n\r\n"}) {
    auto rules = CompatRegexRule::parse_file(text);
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->empty());
  }
}

TEST(RulesFileTest, ErrorNamesTheLine) {
  struct Case {
    const char* text;
    std::size_t line;
  };
  const Case cases[] = {
      {"# comment\nok\n\n   \nbad(\nlater(", 5},
      {"(", 1},
      {"a\r\nb\r\n[z-a]", 3},
      {"\n\n\n\n\n\n(?P<x", 7},
      {"ok\nback\\1ref", 2},  // back-references are refused by the linear-time engine
      {"ok\n(?=ahead)", 2},   // and so is look-around
  };
  for (const auto& c : cases) {
    auto rules = CompatRegexRule::parse_file(c.text);
    ASSERT_FALSE(rules) << c.text;
    EXPECT_EQ(rules.error().line, c.line) << c.text;
    EXPECT_FALSE(rules.error().message.empty());
    EXPECT_EQ(rules.error().to_string(),
              fmt::format("invalid regex at line {}: {}", c.line, rules.error().message));
  }
}

// The first character must be an ASCII letter or digit, followed by up to 63 characters from
// letters, digits, '.', '_' and '-', so 64 characters at most. The error quotes the rejected ID.
TEST(UpstreamIdTest, Validation) {
  const std::string max_len(64, 'a');
  for (const std::string& ok :
       {std::string("a"), std::string("Z9"), max_len, std::string("a.b_c-d")}) {
    EXPECT_TRUE(validate_upstream_id(ok)) << ok;
  }
  for (const std::string& bad : {std::string(65, 'a'), std::string("-a"), std::string(".a"),
                                 std::string("_a"), std::string("a b"), std::string("a/b"),
                                 std::string("é"), std::string(""), std::string("a\n")}) {
    auto r = validate_upstream_id(bad);
    ASSERT_FALSE(r) << bad;
    // The doubled braces print a literal "{0,63}" through fmt.
    EXPECT_EQ(r.error(),
              fmt::format("upstream ID '{}' must match ^[A-Za-z0-9][A-Za-z0-9._-]{{0,63}}$", bad));
  }
}

// IDs print with quotes, and embedded quotes are escaped. Transport names print in lower case and
// parse case-sensitively, so "UDP" is refused.
TEST(DebugFormsTest, ActionsAndIds) {
  EXPECT_EQ(RouteActionSpec::direct().debug(), "Direct");
  EXPECT_EQ(RouteActionSpec::upstream_group(UpstreamGroupId("g")).debug(),
            "UpstreamGroup(UpstreamGroupId(\"g\"))");
  EXPECT_EQ(RouteActionSpec::reject(core::RejectReason::Blocked).debug(), "Reject(Blocked)");
  EXPECT_EQ(UpstreamGroupId("a\"b").debug(), "UpstreamGroupId(\"a\\\"b\")");
  EXPECT_EQ(to_string(RouteTransport::ReverseTcp), "reverse_tcp");
  EXPECT_EQ(route_transport_from_text("udp"), RouteTransport::Udp);
  EXPECT_FALSE(route_transport_from_text("UDP"));
}

}  // namespace
}  // namespace wayvane::routing
