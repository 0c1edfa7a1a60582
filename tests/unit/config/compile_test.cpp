#include "wayvane/config/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config_test_util.h"

namespace wayvane::config {
namespace {

using routing::MatchExpr;
using testing::compile_error;
using testing::compile_ok;
using testing::doc;
using testing::ScopedEnv;
using testing::TempDir;
using Tag = routing::MatchExpr::Tag;

struct ErrorCase {
  const char* name;
  std::string toml;
  std::string error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(compile_error(c.toml), c.error) << c.name << "\n" << c.toml;
  }
}

TEST(Compile, EmptyDocumentGetsEveryDefault) {
  const RuntimeConfig config = compile_ok("");
  EXPECT_EQ(config.process.log_format, "text");
  EXPECT_EQ(config.process.log_level, "info");
  EXPECT_EQ(config.process.shutdown_grace, Duration::from_secs(30));
  EXPECT_EQ(config.handshake_timeout, Duration::from_secs(10));
  EXPECT_EQ(config.connect_timeout, Duration::from_secs(30));
  EXPECT_TRUE(config.listeners.empty());
  EXPECT_TRUE(config.upstreams.empty());
  EXPECT_TRUE(config.upstream_groups.empty());
  EXPECT_TRUE(config.rules.empty());
  EXPECT_TRUE(config.default_action.is_direct());
  EXPECT_FALSE(config.admin.has_value());
  EXPECT_TRUE(config.reverse_servers.empty());
  EXPECT_TRUE(config.reverse_clients.empty());
}

TEST(Compile, ProcessAndTimeouts) {
  auto config = compile_ok("[process]\nlog_level = \"debug\"\n");
  EXPECT_EQ(config.process.log_format, "text");
  EXPECT_EQ(config.process.log_level, "debug");
  EXPECT_EQ(config.process.shutdown_grace, Duration::from_secs(30));
  // An unparsable grace is left to validation; compilation keeps 30 s.
  EXPECT_EQ(compile_ok("[process]\nshutdown_grace = \"soon\"\n").process.shutdown_grace,
            Duration::from_secs(30));
  EXPECT_EQ(compile_ok("[process]\nshutdown_grace = \"1500ms\"\n").process.shutdown_grace,
            (Duration{1, 500000000}));

  config = compile_ok("[timeouts]\nconnect = \"5s\"\n");
  EXPECT_EQ(config.handshake_timeout, Duration::from_secs(10));
  EXPECT_EQ(config.connect_timeout, Duration::from_secs(5));
  expect_errors({
      {"bad connect", "[timeouts]\nconnect = \"30x\"\n",
       "configuration error at timeouts.connect: unknown duration unit: x"},
      {"handshake reported first", "[timeouts]\nconnect = \"30x\"\nhandshake = \"\"\n",
       "configuration error at timeouts.handshake: empty duration"},
  });
}

// ---- rules ------------------------------------------------------------------------

TEST(CompileRules, ExpressionsAndActions) {
  const std::string groups =
      "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1080\"\n[[upstream_groups]]\nid = "
      "\"g\"\nmembers = [\"u\"]\n";
  auto config = compile_ok(groups + R"(
[[rules]]
id = "any-wins"
any = true
host_exact = "x"
direct = true
[[rules]]
id = "everything"
reject = "blocked"
[[rules]]
id = "port"
destination_port = 443
upstream_group = "g"
[[rules]]
id = "match-only"
host_exact = "ignored"
host_suffix = "ignored"
match = { host_suffix = "example.com", destination_port = 443 }
direct = true
[[rules]]
id = "first-action"
direct = true
upstream_group = "does-not-exist"
)");
  ASSERT_EQ(config.rules.size(), 5u);
  EXPECT_EQ(config.rules[0].id.str(), "any-wins");
  EXPECT_EQ(config.rules[0].expression.tag(), Tag::Always);
  EXPECT_EQ(config.rules[1].expression.tag(), Tag::Always);
  ASSERT_NE(config.rules[1].action.as_reject(), nullptr);
  EXPECT_EQ(config.rules[1].action.as_reject()->reason, core::RejectReason::Blocked);
  EXPECT_EQ(static_cast<int>(config.rules[1].action.as_reject()->reason), 3);
  EXPECT_EQ(config.rules[2].expression.tag(), Tag::DestinationPort);
  ASSERT_NE(config.rules[2].action.as_group(), nullptr);
  EXPECT_EQ(config.rules[2].action.as_group()->group.str(), "g");
  // A leaf with two keys: All of the parts in key order.
  const auto& both = config.rules[3].expression;
  ASSERT_EQ(both.tag(), Tag::All);
  ASSERT_EQ(both.children().size(), 2u);
  EXPECT_EQ(both.children()[0].tag(), Tag::HostSuffix);
  EXPECT_EQ(both.children()[1].tag(), Tag::DestinationPort);
  EXPECT_TRUE(config.rules[4].action.is_direct());

  const std::pair<const char*, core::RejectReason> reasons[] = {
      {"unsupported-protocol", core::RejectReason::UnsupportedProtocol},
      {"auth-required", core::RejectReason::AuthRequired},
      {"access-denied", core::RejectReason::AccessDenied},
      {"internal-error", core::RejectReason::InternalError},
  };
  for (const auto& [spelling, reason] : reasons) {
    auto compiled = compile_ok(fmt::format("[[rules]]\nid = \"r\"\nreject = \"{}\"\n", spelling));
    ASSERT_EQ(compiled.rules.size(), 1u);
    EXPECT_EQ(compiled.rules[0].action.as_reject()->reason, reason) << spelling;
  }
}

TEST(CompileRules, Errors) {
  expect_errors({
      {"ambiguous",
       "[[rules]]\nid = \"r1\"\nhost_exact = \"a\"\nhost_suffix = \"b\"\ndirect = true\n",
       "configuration error at rules[0].matcher: rule 'r1': ambiguous matcher"},
      {"bad regex", "[[rules]]\nid = \"r1\"\nhost_regex = \"a(\"\ndirect = true\n",
       "configuration error at rules[0].host_regex: rule 'r1': invalid regex 'a(': missing ): a("},
      {"direct false", "[[rules]]\nid = \"r1\"\ndirect = false\n",
       "configuration error at rules[0].direct: rule 'r1': direct action must be true"},
      {"unknown group", "[[rules]]\nid = \"r1\"\nupstream_group = \"g\"\n",
       "configuration error at rules[0].upstream_group: rule 'r1': unknown upstream group: g"},
      {"reject spelling",
       "[[rules]]\nid = \"r0\"\ndirect = true\n[[rules]]\nid = \"r1\"\nreject = \"Blocked\"\n",
       "configuration error at rules[1].reject: rule 'r1': unknown reject reason: Blocked"},
      {"missing action", "[[rules]]\nid = \"r1\"\n",
       "configuration error at rules[0].action: rule 'r1': missing action"},
  });
}

TEST(CompileRules, DefaultRoute) {
  EXPECT_TRUE(compile_ok("[routing]\n").default_action.is_direct());
  EXPECT_TRUE(compile_ok("[routing]\ndefault = \"direct\"\n").default_action.is_direct());
  auto reject = compile_ok("[routing]\ndefault = \"reject\"\n").default_action;
  ASSERT_NE(reject.as_reject(), nullptr);
  EXPECT_EQ(reject.as_reject()->reason, core::RejectReason::Blocked);
  // Existence is validation's business; the case matters.
  auto group = compile_ok("[routing]\ndefault = \"Direct\"\n").default_action;
  ASSERT_NE(group.as_group(), nullptr);
  EXPECT_EQ(group.as_group()->group.str(), "Direct");
}

TEST(CompileRules, RulesFile) {
  TempDir dir;
  const auto rules_path =
      dir.write("rules.txt", "# comment\n\n  ^ads\\.  \r\ntracker\\.example$\n").string();
  const std::string upstreams = "[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:1080\"\n";
  const std::string one_group = upstreams + "[[upstream_groups]]\nid = \"g\"\nmembers = [\"u\"]\n";
  const std::string rule = "[[rules]]\nid = \"first\"\nhost_exact = \"a\"\ndirect = true\n";

  auto routed = compile_ok(fmt::format("rules_file = '{}'\n{}{}", rules_path, one_group, rule));
  ASSERT_EQ(routed.rules.size(), 3u);
  EXPECT_EQ(routed.rules[0].id.str(), "first");
  EXPECT_EQ(routed.rules[1].id.str(), "rules-file-1");
  EXPECT_EQ(routed.rules[2].id.str(), "rules-file-2");
  EXPECT_EQ(routed.rules[1].expression.tag(), Tag::HostRegex);
  EXPECT_EQ(routed.rules[1].expression.regex().source(), "^ads\\.");
  ASSERT_NE(routed.rules[2].action.as_group(), nullptr);
  EXPECT_EQ(routed.rules[2].action.as_group()->group.str(), "g");

  auto direct = compile_ok(fmt::format("rules_file = '{}'\n", rules_path));
  ASSERT_EQ(direct.rules.size(), 2u);
  EXPECT_TRUE(direct.rules[0].action.is_direct());

  const std::string two_groups = one_group + "[[upstream_groups]]\nid = \"h\"\nmembers = [\"u\"]\n";
  const auto bad_path = dir.write("bad.txt", "ok\n\n# x\n(unclosed\n").string();
  const auto missing = (dir.path() / "missing.txt").string();
  const auto binary = dir.write("binary.txt", "\xff\n").string();
  expect_errors({
      {"two groups refused before reading",
       fmt::format("rules_file = '{}'\n{}", missing, two_groups),
       "configuration error at rules_file: rules_file routes all rules to a single group; "
       "multiple groups are not supported with rules_file \u2014 use explicit [[rules]] instead"},
      {"missing file", fmt::format("rules_file = '{}'\n", missing),
       fmt::format("configuration error at rules_file: failed to read {}: No such file or "
                   "directory (os error 2)",
                   missing)},
      {"not UTF-8", fmt::format("rules_file = '{}'\n", binary),
       fmt::format("configuration error at rules_file: failed to read {}: stream did not contain "
                   "valid UTF-8",
                   binary)},
      {"bad line", fmt::format("rules_file = '{}'\n", bad_path),
       fmt::format("configuration error at rules_file: failed to parse '{}': invalid regex at line "
                   "4: missing ): (unclosed",
                   bad_path)},
  });
}

// ---- match expressions ------------------------------------------------------------

// A chain of `depth` nested `not` operators around a leaf.
std::string nested_nots(int depth) {
  std::string expr = "{ host_exact = \"x\" }";
  for (int i = 0; i < depth; ++i) expr = "{ not = " + expr + " }";
  return expr;
}

// An `all` of `count` leaves: 1 + count nodes.
std::string flat_all(int count) {
  std::string expr = "{ all = [";
  for (int i = 0; i < count; ++i) expr += (i ? ", " : "") + std::string("{ destination_port = 1 }");
  return expr + "] }";
}

std::string match_rule(const std::string& expr) {
  return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + expr + "\n";
}

TEST(CompileMatch, NodeAndDepthLimits) {
  EXPECT_EQ(compile_error(match_rule(flat_all(99))), "compiled");  // 100 nodes
  // The error names the node that passed the limit.
  EXPECT_EQ(compile_error(match_rule(flat_all(100))),
            "configuration error at rules[0].match.all[99]: rule 'r': expression exceeds maximum "
            "node count (100)");
  EXPECT_EQ(compile_error(match_rule(nested_nots(10))), "compiled");  // leaf at depth 10
  std::string eleventh = "rules[0]";
  for (int i = 0; i < 11; ++i) eleventh += ".match.not";
  EXPECT_EQ(
      compile_error(match_rule(nested_nots(11))),
      "configuration error at " + eleventh + ": rule 'r': expression exceeds maximum depth (10)");
  // One counter per rule: two 50-node subtrees under one `all` make 101.
  const std::string half = flat_all(49);
  EXPECT_EQ(compile_error(match_rule("{ all = [" + half + ", " + half + "] }")),
            "configuration error at rules[0].match.all[1].match.all[48]: rule 'r': expression "
            "exceeds maximum node count (100)");
  // A rule's own expression is at its `match` key.
  EXPECT_EQ(compile_error("[[rules]]\nid = \"r\"\ndirect = true\n" + match_rule(flat_all(99)) +
                          "[[rules]]\nid = \"deep\"\ndirect = true\nmatch = { not = {} }\n"),
            "configuration error at rules[2].match.not: rule 'deep': composite must have exactly "
            "one of: all, any_of, not");
  // ...but each rule starts again from zero.
  EXPECT_EQ(compile_error(match_rule(flat_all(99)) + match_rule(flat_all(99))), "compiled");

  // The node is counted before the depth is checked: with 100 nodes used up,
  // a node that is also too deep reports the count.
  std::uint32_t nodes = 100;
  auto expr = *doc(match_rule("{ host_exact = \"x\" }")).rules->front().match;
  auto result = compile_match_config_limited(expr, ConfigSite{"rules[0]", {}}, 11, nodes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "expression exceeds maximum node count (100)");
  EXPECT_EQ(nodes, 101u);
}

TEST(CompileMatch, Errors) {
  expect_errors({
      {"empty table", match_rule("{}"),
       "configuration error at rules[0].match: rule 'r': composite must have exactly one of: all, "
       "any_of, not"},
      {"two operators", match_rule("{ all = [{ listener = \"a\" }], not = { listener = \"b\" } }"),
       "configuration error at rules[0].match: rule 'r': composite must have exactly one of: all, "
       "any_of, not"},
      {"empty all", match_rule("{ all = [] }"),
       "configuration error at rules[0].match.all: rule 'r': must not be empty"},
      {"empty any_of", match_rule("{ any_of = [] }"),
       "configuration error at rules[0].match.any_of: rule 'r': must not be empty"},
      {"regex", match_rule("{ host_regex = \"[\" }"),
       "configuration error at rules[0].host_regex: rule 'r': invalid regex '[': missing ]: ["},
      {"range length", match_rule("{ destination_port_range = [1, 2, 3] }"),
       "configuration error at rules[0].destination_port_range: rule 'r': must have exactly 2 "
       "elements [start, end]"},
      {"range order", match_rule("{ destination_port_range = [444, 443] }"),
       "configuration error at rules[0].destination_port_range: rule 'r': start (444) must be <= "
       "end (443)"},
      {"empty set", match_rule("{ destination_port_set = [] }"),
       "configuration error at rules[0].destination_port_set: rule 'r': must not be empty"},
      {"destination cidr", match_rule("{ destination_cidr = \"10.0.0.0/40\" }"),
       "configuration error at rules[0].destination_cidr: rule 'r': invalid CIDR '10.0.0.0/40': "
       "invalid IP address syntax"},
      {"source cidr without prefix", match_rule("{ source_cidr = \"10.0.0.1\" }"),
       "configuration error at rules[0].source_cidr: rule 'r': invalid CIDR '10.0.0.1': invalid "
       "IP address syntax"},
      {"protocol", match_rule("{ protocol = \"ss\" }"),
       "configuration error at rules[0].protocol: rule 'r': unknown protocol: ss"},
      {"transport case", match_rule("{ transport = \"UDP\" }"),
       "configuration error at rules[0].transport: rule 'r': unknown transport: UDP"},
      {"error deep inside",
       match_rule("{ any_of = [{ listener = \"a\" }, { not = { all = [] } }] }"),
       "configuration error at rules[0].match.any_of[1].match.not.match.all: rule 'r': must not "
       "be empty"},
  });
}

TEST(CompileMatch, LeafValues) {
  auto config = compile_ok(match_rule("{ destination_port_range = [443, 443] }") +
                           match_rule("{ destination_port_set = [80, 80, 443] }") +
                           match_rule("{ protocol = \"ws\" }") +
                           match_rule("{ transport = \"reverse_tcp\" }") +
                           match_rule("{ source_cidr = \"2001:db8::/32\" }") +
                           match_rule("{ not = { any_of = [{ identity = \"u\" }, "
                                      "{ reverse_listener = \"rl\" }] } }"));
  ASSERT_EQ(config.rules.size(), 6u);
  const auto& range =
      std::get<routing::PortMatcher::Range>(config.rules[0].expression.ports().value());
  EXPECT_EQ(range.start, 443);
  EXPECT_EQ(range.end, 443);
  const auto& set = std::get<routing::PortMatcher::Set>(config.rules[1].expression.ports().value());
  EXPECT_EQ(*set.ports, (std::vector<std::uint16_t>{80, 80, 443}));
  EXPECT_EQ(config.rules[2].expression.protocol_id(), core::ProtocolId::WebSocket);
  EXPECT_EQ(config.rules[3].expression.transport_code(), routing::RouteTransport::ReverseTcp);
  EXPECT_EQ(config.rules[4].expression.network().prefix_len(), 32);
  const auto& negated = config.rules[5].expression;
  ASSERT_EQ(negated.tag(), Tag::Not);
  ASSERT_EQ(negated.children().front().tag(), Tag::Any);
  EXPECT_EQ(negated.children().front().children()[0].tag(), Tag::Identity);
  EXPECT_EQ(negated.children().front().children()[1].tag(), Tag::ReverseListener);
}

// ---- listeners ---------------------------------------------------------------------

std::string listener(std::string_view protocols, std::string_view extra = "") {
  return fmt::format(
      "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1080\"\nprotocols = [{}]\n{}\n", protocols,
      extra);
}

TEST(CompileListeners, ProtocolSpellings) {
  auto config = compile_ok(listener(
      R"("http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "ws", "wss", "websocket", "raw", "tunnel", "http")"));
  using core::ProtocolId;
  EXPECT_EQ(config.listeners.at(0).protocols,
            (std::vector<ProtocolId>{
                ProtocolId::Http, ProtocolId::Socks4, ProtocolId::Socks5, ProtocolId::Shadowsocks,
                ProtocolId::Trojan, ProtocolId::H2, ProtocolId::WebSocket, ProtocolId::WebSocket,
                ProtocolId::WebSocket, ProtocolId::Raw, ProtocolId::Raw, ProtocolId::Http}));
  for (const char* bad : {"socks4a", "ss", "HTTP", "reverse"}) {
    EXPECT_EQ(compile_error(listener(fmt::format("\"{}\"", bad))),
              fmt::format("configuration error at listeners[0].protocols[0]: listener 'l': unknown "
                          "protocol: {}",
                          bad));
  }
  EXPECT_EQ(compile_error(listener("")),
            "configuration error at listeners[0].protocols: listener 'l': protocols must not be "
            "empty");
}

TEST(CompileListeners, UdpDefaultsAndConflicts) {
  auto config = compile_ok(listener("\"socks5\"", "udp_enabled = true"));
  ASSERT_TRUE(config.listeners.at(0).udp.has_value());
  const auto& udp = *config.listeners[0].udp;
  EXPECT_TRUE(udp.enabled);
  EXPECT_EQ(udp.mode, UdpMode::Socks5UdpAssociate);
  EXPECT_EQ(udp.bind.to_string(), "127.0.0.1:0");
  EXPECT_EQ(udp.idle_timeout, Duration::from_secs(60));
  EXPECT_EQ(udp.target_idle_timeout, Duration::from_secs(30));
  EXPECT_EQ(udp.max_associations, 256u);
  EXPECT_EQ(udp.max_targets_per_association, 64u);
  EXPECT_EQ(udp.max_datagram_size, 65535u);
  EXPECT_EQ(udp.max_associations_global, 1024u);
  EXPECT_TRUE(udp.client_pin);
  EXPECT_TRUE(udp.allow_private_egress);
  EXPECT_FALSE(udp.advertise.has_value());

  EXPECT_FALSE(compile_ok(listener("\"socks5\"", "udp_enabled = false")).listeners[0].udp);
  EXPECT_FALSE(compile_ok(listener("\"socks5\"")).listeners[0].udp);

  auto disabled = compile_ok(
      listener("\"socks5\"",
               "udp_enabled = false\n[listeners.udp]\nenabled = false\nbind = \"bad\"\nmode "
               "= \"standalone\"\nmax_associations = 7"));
  ASSERT_TRUE(disabled.listeners[0].udp.has_value());
  EXPECT_FALSE(disabled.listeners[0].udp->enabled);
  EXPECT_EQ(disabled.listeners[0].udp->mode, UdpMode::Socks5UdpAssociate);
  EXPECT_EQ(disabled.listeners[0].udp->max_associations, 256u);

  auto standalone = compile_ok(listener("\"http\"",
                                        "[listeners.udp]\nmode = \"standalone\"\nbind = "
                                        "\"[::1]:5300\"\nadvertise = \"2001:db8::1\"\nidle_timeout "
                                        "= \"2m\"\nmax_datagram_size = 257"));
  const auto& s = *standalone.listeners[0].udp;
  EXPECT_EQ(s.mode, UdpMode::StandaloneTessalUdp);
  EXPECT_EQ(s.bind.to_string(), "[::1]:5300");
  EXPECT_EQ(core::ip_to_string(*s.advertise), "2001:db8::1");
  EXPECT_EQ(s.idle_timeout, Duration::from_secs(120));
  EXPECT_EQ(s.max_datagram_size, 257u);

  auto ss = compile_ok(listener("\"shadowsocks\"",
                                "shadowsocks = { method = \"aes-256-gcm\", password = \"p\" }\n"
                                "[listeners.udp]\nmode = \"shadowsocks_udp\""));
  EXPECT_EQ(ss.listeners[0].udp->mode, UdpMode::ShadowsocksUdp);
}

// Only the first UDP listener's max_associations_global limits the service;
// another SOCKS5 UDP listener that sets a different one is warned about.
TEST(CompileListeners, IgnoredServiceWideUdpLimitIsWarnedAbout) {
  const auto named = [](std::string_view name, std::string_view protocols, std::string_view extra) {
    return fmt::format(
        "[[listeners]]\nname = \"{}\"\nbind = \"127.0.0.1:0\"\nprotocols = [{}]\n{}\n", name,
        protocols, extra);
  };
  const std::string ss = "shadowsocks = { method = \"aes-256-gcm\", password = \"p\" }\n";
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"different",
       named("a", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 10") +
           named("b", "\"http\"", "") +
           named("c", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 20"),
       {"warning at listeners[2].udp.max_associations_global: listener 'c' sets "
        "max_associations_global = 20, but the service-wide UDP association limit is 10, taken "
        "from listener 'a', the first listener with UDP settings; this value is ignored"}},
      {"first one unset means 1024",
       named("a", "\"socks5\"", "udp_enabled = true") +
           named("c", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 20"),
       {"warning at listeners[1].udp.max_associations_global: listener 'c' sets "
        "max_associations_global = 20, but the service-wide UDP association limit is 1024, taken "
        "from listener 'a', the first listener with UDP settings; this value is ignored"}},
      {"same value",
       named("a", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 10") +
           named("c", "\"socks5\"", "[listeners.udp]\nmax_associations_global = 10"),
       {}},
      {"later one disabled",
       named("a", "\"socks5\"", "udp_enabled = true") +
           named("c", "\"socks5\"",
                 "[listeners.udp]\nenabled = false\nmax_associations_global = 5"),
       {}},
      // A standalone Shadowsocks relay holds to its own value.
      {"shadowsocks_udp",
       named("a", "\"socks5\"", "udp_enabled = true") +
           named("s", "\"shadowsocks\"",
                 ss + "[listeners.udp]\nmode = \"shadowsocks_udp\"\nmax_associations_global = 5"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConfigWarning> warnings;
    ASSERT_TRUE(compile_config(doc(c.toml), &warnings));
    EXPECT_EQ(testing::rendered(warnings), c.warnings);
  }
}

TEST(CompileListeners, Errors) {
  const std::string ss_table = "shadowsocks = { method = \"aes-256-gcm\", password = \"p\" }\n";
  expect_errors({
      {"udp_enabled needs socks5", listener("\"http\"", "udp_enabled = true"),
       "configuration error at listeners[0].udp_enabled: listener 'l': udp_enabled = true requires "
       "socks5 protocol"},
      {"conflict", listener("\"socks5\"", "udp_enabled = false\n[listeners.udp]\nbind = \"x\""),
       "configuration error at listeners[0].udp_enabled: listener 'l': udp_enabled = false "
       "conflicts with [listeners.udp] enabled = true"},
      {"unknown mode", listener("\"socks5\"", "[listeners.udp]\nmode = \"Socks5\""),
       "configuration error at listeners[0].udp.mode: listener 'l': unknown UDP mode 'Socks5'; "
       "expected 'socks5_udp_associate', 'standalone_tessal_udp', or 'shadowsocks_udp'"},
      {"mode 0 without socks5, even disabled",
       listener("\"http\"", "[listeners.udp]\nenabled = false"),
       "configuration error at listeners[0].udp: listener 'l': UDP config requires socks5 "
       "protocol"},
      {"mode 2 without shadowsocks",
       listener("\"socks5\"", "[listeners.udp]\nmode = \"shadowsocks\""),
       "configuration error at listeners[0].udp: listener 'l': shadowsocks_udp mode requires "
       "shadowsocks protocol"},
      {"mode 2 without client pin",
       listener("\"shadowsocks\"",
                ss_table + "[listeners.udp]\nmode = \"shadowsocks_udp\"\nclient_pin = false"),
       "configuration error at listeners[0].udp.client_pin: listener 'l': shadowsocks_udp mode "
       "requires client_pin = true for security"},
      {"mode 2 without table",
       listener("\"shadowsocks\"", "[listeners.udp]\nmode = \"shadowsocks\""),
       "configuration error at listeners[0].shadowsocks: listener 'l': shadowsocks_udp mode "
       "requires [listeners.shadowsocks] section with method and password"},
      {"mode 2 empty method",
       listener("\"shadowsocks\"",
                "shadowsocks = { method = \"\", password = \"p\" }\n[listeners.udp]\nmode = "
                "\"shadowsocks\""),
       "configuration error at listeners[0].shadowsocks.method: listener 'l': shadowsocks method "
       "must not be empty"},
      {"mode 2 empty password",
       listener("\"shadowsocks\"",
                "shadowsocks = { method = \"m\", password = \"\" }\n[listeners.udp]\nmode = "
                "\"shadowsocks\""),
       "configuration error at listeners[0].shadowsocks.password: listener 'l': shadowsocks "
       "password must not be empty"},
      {"udp bind", listener("\"socks5\"", "[listeners.udp]\nbind = \"localhost:0\""),
       "configuration error at listeners[0].udp.bind: listener 'l': invalid socket address: "
       "localhost:0"},
      {"udp advertise", listener("\"socks5\"", "[listeners.udp]\nadvertise = \"fe80::1%eth0\""),
       "configuration error at listeners[0].udp.advertise: listener 'l': invalid IP address: "
       "fe80::1%eth0"},
      {"duration error once, at its key",
       listener("\"socks5\"", "[listeners.udp]\nidle_timeout = \"30sec\""),
       "configuration error at listeners[0].udp.idle_timeout: listener 'l': unknown duration "
       "unit: sec"},
      {"target idle timeout", listener("\"socks5\"", "[listeners.udp]\ntarget_idle_timeout = \"\""),
       "configuration error at listeners[0].udp.target_idle_timeout: listener 'l': empty "
       "duration"},
      {"max associations", listener("\"socks5\"", "[listeners.udp]\nmax_associations = 0"),
       "configuration error at listeners[0].udp.max_associations: listener 'l': must be greater "
       "than 0"},
      {"max targets", listener("\"socks5\"", "[listeners.udp]\nmax_targets_per_association = 0"),
       "configuration error at listeners[0].udp.max_targets_per_association: listener 'l': must "
       "be greater than 0"},
      {"datagram size", listener("\"socks5\"", "[listeners.udp]\nmax_datagram_size = 256"),
       "configuration error at listeners[0].udp.max_datagram_size: listener 'l': must be between "
       "257 and 65535, got 256"},
      {"global associations",
       listener("\"socks5\"", "[listeners.udp]\nmax_associations_global = 0"),
       "configuration error at listeners[0].udp.max_associations_global: listener 'l': must be "
       "greater than 0"},
      {"transparent protocol", listener("\"http\"", "transparent = { protocol = \"PF\" }"),
       "configuration error at listeners[0].transparent.protocol: listener 'l': unknown "
       "transparent protocol 'PF'; expected 'redir' or 'pf'"},
      {"unix bare name",
       listener("\"http\"", "") + "[[listeners]]\nname = \"u\"\nbind = \"x\"\nprotocols = "
                                  "[\"http\"]\nunix = { path = \"proxy.sock\" }\n",
       "configuration error at listeners[1].unix.path: listener 'u': socket path must be absolute "
       "or have a valid parent directory: proxy.sock"},
      {"unix root", listener("\"http\"", "unix = { path = \"/\" }"),
       "configuration error at listeners[0].unix.path: listener 'l': socket path must be absolute "
       "or have a valid parent directory: /"},
      {"unix empty", listener("\"http\"", "unix = { path = \"\" }"),
       "configuration error at listeners[0].unix.path: listener 'l': socket path must be absolute "
       "or have a valid parent directory: "},
      {"missing cert file",
       listener("\"http\"",
                "tls = { cert = \"/nonexistent/c.pem\", key = \"/nonexistent/k.pem\" }"),
       "configuration error at listeners[0].tls.cert: listener 'l': failed to read cert file: No "
       "such file or directory (os error 2)"},
      {"endless cert file is cut at its bound",
       listener("\"http\"", "tls = { cert = \"/dev/zero\", key = \"/dev/zero\" }"),
       "configuration error at listeners[0].tls.cert: listener 'l': failed to read cert file: cert "
       "file exceeds maximum size of 16777216 bytes"},
  });
}

TEST(CompileListeners, SecondListenerLocationAndOrderOfSections) {
  EXPECT_EQ(compile_error(listener("\"http\"") + listener("\"socks5\"") +
                          listener("\"http\"", "udp_enabled = true") +
                          "[[upstreams]]\nid = \"-bad\"\nuri = \"socks5://127.0.0.1:1\"\n"),
            "configuration error at listeners[2].udp_enabled: listener 'l': udp_enabled = true "
            "requires socks5 protocol");
}

TEST(CompileListeners, TransparentUnixAndAuth) {
  auto config =
      compile_ok(listener("\"http\"", "transparent = {}\nunix = { path = \"./proxy.sock\" }"));
  ASSERT_TRUE(config.listeners[0].transparent.has_value());
  EXPECT_EQ(config.listeners[0].transparent->protocol, "redir");
  EXPECT_FALSE(config.listeners[0].transparent->enabled);
  ASSERT_TRUE(config.listeners[0].unix.has_value());
  EXPECT_EQ(config.listeners[0].unix->path, "./proxy.sock");
  EXPECT_EQ(config.listeners[0].unix->mode, 432u);
  EXPECT_TRUE(config.listeners[0].unix->unlink_existing);
  EXPECT_FALSE(config.listeners[0].connection_limit.has_value());

  for (const char* path : {"/run/proxy.sock", "sockets/proxy.sock", "../proxy.sock", "//x"}) {
    EXPECT_EQ(compile_error(listener("\"http\"", fmt::format("unix = {{ path = \"{}\" }}", path))),
              "compiled")
        << path;
  }
  for (const char* path : {"proxy.sock/", "./", ".", "a/."}) {
    EXPECT_NE(compile_error(listener("\"http\"", fmt::format("unix = {{ path = \"{}\" }}", path))),
              "compiled")
        << path;
  }
  auto pf = compile_ok(listener("\"http\"", "transparent = { protocol = \"pf\", enabled = true }"));
  EXPECT_EQ(pf.listeners[0].transparent->protocol, "pf");
  EXPECT_TRUE(pf.listeners[0].transparent->enabled);

  const std::string auth =
      "auth = { type = \"password\", username = \"u\", password = \"inline\", password_env = "
      "\"WAYVANE_TEST_LISTENER_PW\" }";
  {
    ScopedEnv env("WAYVANE_TEST_LISTENER_PW", "from-env");
    auto resolved = compile_ok(listener("\"socks5\"", auth));
    const auto& a = *resolved.listeners[0].auth;
    EXPECT_EQ(a.type, "password");
    EXPECT_EQ(a.username, "u");
    EXPECT_EQ(a.password, "from-env");
    EXPECT_FALSE(a.password_env.has_value());
  }
  {
    ScopedEnv env("WAYVANE_TEST_LISTENER_PW", "");
    EXPECT_EQ(compile_ok(listener("\"socks5\"", auth)).listeners[0].auth->password, "");
  }
  {
    ScopedEnv env("WAYVANE_TEST_LISTENER_PW", nullptr);
    EXPECT_EQ(compile_error(listener("\"socks5\"", auth)),
              "configuration error at listeners[0].auth.password_env: listener 'l': environment "
              "variable 'WAYVANE_TEST_LISTENER_PW' not set (referenced by auth_password_env)");
  }
  {
    ScopedEnv env("WAYVANE_TEST_LISTENER_PW", "\xff");
    EXPECT_NE(compile_error(listener("\"socks5\"", auth)), "compiled");
  }
  auto inline_only = compile_ok(
      listener("\"socks5\"", "auth = { type = \"password\", username = \"u\", password = \"p\" }"));
  EXPECT_EQ(inline_only.listeners[0].auth->password, "p");
  auto none =
      compile_ok(listener("\"socks5\"", "auth = { type = \"password\", username = \"u\" }"));
  EXPECT_FALSE(none.listeners[0].auth->password.has_value());
}

// ---- upstreams and groups ------------------------------------------------------------

std::string upstream(std::string_view id, std::string_view extra = "") {
  return fmt::format("[[upstreams]]\nid = \"{}\"\nuri = \"socks5://127.0.0.1:1080\"\n{}\n", id,
                     extra);
}

TEST(CompileUpstreams, DefaultsAndValues) {
  auto config =
      compile_ok(upstream("edge-1") +
                 upstream("edge-2",
                          "[upstreams.h2]\npool_size = 8\n[upstreams.health]\ninitial_state = "
                          "\"disabled\"\ninterval = \"1m\""));
  ASSERT_EQ(config.upstreams.size(), 2u);
  const auto& plain = config.upstreams[0];
  EXPECT_EQ(plain.id, "edge-1");
  ASSERT_EQ(plain.hops.hops.size(), 1u);
  EXPECT_EQ(plain.hops.hops[0].host, "127.0.0.1");
  EXPECT_EQ(plain.health.interval, Duration::from_secs(30));
  EXPECT_EQ(plain.health.timeout, Duration::from_secs(5));
  EXPECT_EQ(plain.health.failures_to_unhealthy, 3u);
  EXPECT_EQ(plain.health.successes_to_healthy, 2u);
  EXPECT_EQ(plain.health.initial_state, routing::HealthState::Unknown);
  EXPECT_FALSE(plain.h2.has_value());

  const auto& tuned = config.upstreams[1];
  EXPECT_EQ(tuned.health.initial_state, routing::HealthState::Disabled);
  EXPECT_EQ(static_cast<int>(tuned.health.initial_state), 5);
  EXPECT_EQ(tuned.health.to_health_config().interval, std::chrono::minutes(1));
  ASSERT_TRUE(tuned.h2.has_value());
  EXPECT_EQ(tuned.h2->pool_size, 8u);
  EXPECT_EQ(tuned.h2->max_concurrent_streams, 100u);
  EXPECT_EQ(tuned.h2->idle_timeout, Duration::from_secs(60));
  EXPECT_EQ(tuned.h2->keepalive_interval, Duration::from_secs(30));
  EXPECT_EQ(tuned.h2->keepalive_timeout, Duration::from_secs(10));
  EXPECT_EQ(tuned.h2->stream_receive_window, 65535u);
  EXPECT_EQ(tuned.h2->connection_receive_window, 65535u);
  EXPECT_EQ(tuned.h2->max_frame_size, 16384u);
  EXPECT_EQ(tuned.h2->max_header_list_size, 65535u);

  EXPECT_EQ(compile_error(upstream(std::string(64, 'a'))), "compiled");
}

TEST(CompileUpstreams, Errors) {
  const std::string pattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";
  const std::string long_id(65, 'a');
  expect_errors({
      {"65 characters", upstream(long_id),
       fmt::format("configuration error at upstreams[0].id: upstream '{0}': upstream ID '{0}' "
                   "must match {1}",
                   long_id, pattern)},
      {"leading hyphen", upstream("-a"),
       "configuration error at upstreams[0].id: upstream '-a': upstream ID '-a' must match " +
           pattern},
      {"space, second upstream", upstream("ok") + upstream("a b"),
       "configuration error at upstreams[1].id: upstream 'a b': upstream ID 'a b' must match " +
           pattern},
      {"uri", "[[upstreams]]\nid = \"edge-1\"\nuri = \"nope://x\"\n",
       "configuration error at upstreams[0].uri: upstream 'edge-1': invalid upstream URI: "
       "nope://x: "
       "unsupported protocol: nope"},
      {"uri port 0 with credentials",
       "[[upstreams]]\nid = \"edge-1\"\nuri = \"socks5://u:secret@127.0.0.1:0\"\n",
       "configuration error at upstreams[0].uri: upstream 'edge-1': invalid upstream URI: "
       "socks5://****:****@127.0.0.1:0: invalid port: port cannot be 0"},
      {"health duration", upstream("edge-1", "[upstreams.health]\ntimeout = \"5\""),
       "configuration error at upstreams[0].health.timeout: upstream 'edge-1': missing unit in "
       "duration: 5"},
      {"health threshold", upstream("edge-1", "[upstreams.health]\nfailures_to_unhealthy = 0"),
       "configuration error at upstreams[0].health.failures_to_unhealthy: upstream 'edge-1': must "
       "be greater than 0"},
      {"health successes", upstream("edge-1", "[upstreams.health]\nsuccesses_to_healthy = 0"),
       "configuration error at upstreams[0].health.successes_to_healthy: upstream 'edge-1': must "
       "be greater than 0"},
      {"health state", upstream("edge-1", "[upstreams.health]\ninitial_state = \"Healthy\""),
       "configuration error at upstreams[0].health.initial_state: upstream 'edge-1': unknown state "
       "'Healthy', must be one of: unknown, healthy, unhealthy, disabled"},
      {"h2 zero", upstream("edge-1", "[upstreams.h2]\npool_size = 0"),
       "configuration error at upstreams[0].h2.pool_size: upstream 'edge-1': must be greater than "
       "0"},
      {"h2 window", upstream("edge-1", "[upstreams.h2]\nmax_frame_size = 0"),
       "configuration error at upstreams[0].h2.max_frame_size: upstream 'edge-1': must be greater "
       "than 0"},
      {"h2 duration", upstream("edge-1", "[upstreams.h2]\nkeepalive_timeout = \"10 s\""),
       "configuration error at upstreams[0].h2.keepalive_timeout: upstream 'edge-1': invalid "
       "duration value: 10 "},
  });
}

TEST(CompileGroups, CodesAndErrors) {
  auto config = compile_ok(upstream("u") +
                           "[[upstream_groups]]\nid = \"plain\"\nmembers = [\"u\", \"u\"]\n"
                           "[[upstream_groups]]\nid = \"tuned\"\nmembers = [\"ghost\"]\nscheduler "
                           "= \"least-connections\"\nfallback = \"use-unhealthy\"\n");
  ASSERT_EQ(config.upstream_groups.size(), 2u);
  EXPECT_EQ(config.upstream_groups[0].id.str(), "plain");
  EXPECT_EQ(config.upstream_groups[0].members, (std::vector<std::string>{"u", "u"}));
  EXPECT_EQ(static_cast<int>(config.upstream_groups[0].scheduler), 1);
  EXPECT_EQ(static_cast<int>(config.upstream_groups[0].fallback), 0);
  EXPECT_EQ(static_cast<int>(config.upstream_groups[1].scheduler), 3);
  EXPECT_EQ(static_cast<int>(config.upstream_groups[1].fallback), 2);
  expect_errors({
      {"random-choice is not a scheduler",
       "[[upstream_groups]]\nid = \"g\"\nmembers = []\nscheduler = \"random-choice\"\n",
       "configuration error at upstream_groups[0].scheduler: group 'g': unknown scheduler: "
       "random-choice"},
      {"fallback case, second group",
       "[[upstream_groups]]\nid = \"f\"\nmembers = []\n[[upstream_groups]]\nid = \"g\"\nmembers = "
       "[]\nfallback = \"Reject\"\n",
       "configuration error at upstream_groups[1].fallback: group 'g': unknown fallback: Reject"},
  });
}

// ---- reverse tunnels ----------------------------------------------------------------------

const std::string kServer =
    "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = "
    "\"[::1]:7001\"\n";
const std::string kClient = "[[reverse_clients]]\nid = \"rc\"\nserver_addr = \"127.0.0.1:7000\"\n";

TEST(CompileReverse, ServerDefaultsAndValues) {
  auto config = compile_ok(kServer);
  ASSERT_EQ(config.reverse_servers.size(), 1u);
  const auto& s = config.reverse_servers[0];
  EXPECT_EQ(s.id, "rs");
  EXPECT_EQ(s.control_bind.to_string(), "127.0.0.1:7000");
  EXPECT_EQ(s.external_bind.to_string(), "[::1]:7001");
  EXPECT_FALSE(s.auth_username.has_value());
  EXPECT_FALSE(s.auth_password.has_value());
  EXPECT_FALSE(s.allow_bind.has_value());
  EXPECT_EQ(s.heartbeat_interval_ms, 300000u);
  EXPECT_EQ(s.max_control_connections, 256u);
  EXPECT_EQ(s.fixed_limit, 1u);
  EXPECT_EQ(s.max_streams, 1024u);
  EXPECT_EQ(s.max_pending_external, 1024u);

  auto tuned = compile_ok(kServer +
                          "auth_username = \"u\"\nauth_password = \"p\"\nmax_streams = "
                          "0\nheartbeat_interval = \"1500us\"\n");
  EXPECT_EQ(tuned.reverse_servers[0].auth_password, "p");
  EXPECT_EQ(tuned.reverse_servers[0].max_streams, 0u);
  EXPECT_EQ(tuned.reverse_servers[0].heartbeat_interval_ms, 1u);
  EXPECT_EQ(compile_ok(kServer + "heartbeat_interval = \"999us\"\n")
                .reverse_servers[0]
                .heartbeat_interval_ms,
            0u);
}

// A heartbeat too long for a 64-bit millisecond count saturates; it never
// wraps into a short interval.
TEST(CompileReverse, MillisecondConversionSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto server = compile_ok(kServer + "heartbeat_interval = \"18446744073709551615s\"\n");
  EXPECT_EQ(server.reverse_servers[0].heartbeat_interval_ms, kMax);
  auto client =
      compile_ok(kClient +
                 "default_target_host = \"127.0.0.1\"\ndefault_target_port = "
                 "80\nreconnect_initial = \"18446744073709551615s\"\nreconnect_max = "
                 "\"213503982334601d\"\nheartbeat_interval = \"18446744073709551615ms\"\n");
  const auto& c = client.reverse_clients[0];
  EXPECT_EQ(c.reconnect_initial_ms, kMax);
  EXPECT_EQ(c.reconnect_max_ms, kMax);
  EXPECT_EQ(c.heartbeat_interval_ms, 18446744073709551615ull);
}

TEST(CompileReverse, ClientDefaults) {
  auto config =
      compile_ok(kClient + "default_target_host = \"127.0.0.1\"\ndefault_target_port = 8080\n");
  ASSERT_EQ(config.reverse_clients.size(), 1u);
  const auto& c = config.reverse_clients[0];
  EXPECT_EQ(c.id, "rc");
  EXPECT_EQ(c.server_addr.to_string(), "127.0.0.1:7000");
  EXPECT_EQ(c.default_target_host, "127.0.0.1");
  EXPECT_EQ(c.default_target_port, 8080);
  EXPECT_EQ(c.reconnect_initial_ms, 1000u);
  EXPECT_EQ(c.reconnect_max_ms, 30000u);
  EXPECT_EQ(c.heartbeat_interval_ms, 60000u);
  EXPECT_EQ(c.fixed_timeout_ms, 5000u);
  EXPECT_EQ(c.parallel_connections, 1u);
  EXPECT_FALSE(c.auth_username.has_value());
  // A user name without a password is accepted for a client.
  EXPECT_EQ(compile_error(kClient + "auth_username = \"u\"\ndefault_target_host = "
                                    "\"h\"\ndefault_target_port = 1\nparallel_connections = 0\n"),
            "compiled");
}

TEST(CompileReverse, Errors) {
  const std::string target = "default_target_host = \"h\"\ndefault_target_port = 1\n";
  ScopedEnv env("WAYVANE_TEST_REVERSE_PW", nullptr);
  expect_errors({
      {"control bind name",
       "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"localhost:7000\"\nexternal_bind = "
       "\"x\"\n",
       "configuration error at reverse_servers[0].control_bind: reverse server 'rs': invalid "
       "socket address: localhost:7000"},
      {"external bind",
       "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"127.0.0.1:7000\"\nexternal_bind = "
       "\"[::1]\"\n",
       "configuration error at reverse_servers[0].external_bind: reverse server 'rs': invalid "
       "socket address: [::1]"},
      {"server env",
       kServer + "auth_username = \"u\"\nauth_password_env = \"WAYVANE_TEST_REVERSE_PW\"\n",
       "configuration error at reverse_servers[0].auth_password_env: reverse server 'rs': "
       "environment variable 'WAYVANE_TEST_REVERSE_PW' not set (referenced by auth_password_env)"},
      {"username only", kServer + "auth_username = \"u\"\n",
       "configuration error at reverse_servers[0].auth_password: reverse server 'rs': reverse "
       "server auth requires both auth_username and auth_password"},
      {"password only", kServer + "auth_password = \"p\"\n",
       "configuration error at reverse_servers[0].auth_username: reverse server 'rs': reverse "
       "server auth requires both auth_username and auth_password"},
      {"server heartbeat", kServer + "heartbeat_interval = \"5 m\"\n",
       "configuration error at reverse_servers[0].heartbeat_interval: reverse server 'rs': "
       "invalid duration value: 5 "},
      {"client address",
       "[[reverse_clients]]\nid = \"rc\"\nserver_addr = \"server:7000\"\n" + target,
       "configuration error at reverse_clients[0].server_addr: reverse client 'rc': invalid socket "
       "address: server:7000"},
      {"client env", kClient + target + "auth_password_env = \"WAYVANE_TEST_REVERSE_PW\"\n",
       "configuration error at reverse_clients[0].auth_password_env: reverse client 'rc': "
       "environment variable 'WAYVANE_TEST_REVERSE_PW' not set (referenced by auth_password_env)"},
      {"client reconnect", kClient + target + "reconnect_max = \"1x\"\n",
       "configuration error at reverse_clients[0].reconnect_max: reverse client 'rc': unknown "
       "duration unit: x"},
      {"client without port", kClient + "default_target_host = \"h\"\n",
       "configuration error at reverse_clients[0].default_target_port: reverse client 'rc': "
       "reverse client requires default_target_host and default_target_port"},
      {"second client", kClient + target + kClient,
       "configuration error at reverse_clients[1].default_target_host: reverse client 'rc': "
       "reverse client requires default_target_host and default_target_port"},
  });
}

// ---- admin ------------------------------------------------------------------------------

TEST(CompileAdmin, Defaults) {
  auto empty = compile_ok("[admin]\n");
  ASSERT_TRUE(empty.admin.has_value());
  EXPECT_EQ(empty.admin->bind, "127.0.0.1:9090");
  EXPECT_TRUE(empty.admin->enabled);
  EXPECT_TRUE(empty.admin->metrics);
  EXPECT_FALSE(empty.admin->pac.has_value());
  EXPECT_TRUE(empty.admin->static_routes.empty());

  auto full = compile_ok(R"([admin]
bind = "not checked here"
metrics = false
[admin.pac]
proxy = "PROXY 127.0.0.1:8080"
[[admin.static_content]]
path = "/hello"
[[admin.static_content]]
path = "/x"
content_type = "text/html"
body = "<p>x</p>"
)");
  EXPECT_EQ(full.admin->bind, "not checked here");
  EXPECT_FALSE(full.admin->metrics);
  ASSERT_TRUE(full.admin->pac.has_value());
  EXPECT_EQ(full.admin->pac->path, "/pac");
  EXPECT_EQ(full.admin->pac->proxy, "PROXY 127.0.0.1:8080");
  EXPECT_TRUE(full.admin->pac->direct_fallback);
  EXPECT_TRUE(full.admin->pac->direct_hosts.empty());
  ASSERT_EQ(full.admin->static_routes.size(), 2u);
  EXPECT_EQ(full.admin->static_routes[0].content_type, "text/plain");
  EXPECT_EQ(full.admin->static_routes[0].body, "");
  EXPECT_EQ(full.admin->static_routes[1].body, "<p>x</p>");
}

}  // namespace
}  // namespace wayvane::config
