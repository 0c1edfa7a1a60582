/*
 * Tests ConfigFile::deserialize on its own, before any validation. It checks which documents are
 * accepted, which fields are filled, and for refused documents the message, the byte span the
 * error points at, and the dotted key path. Many cases check that different TOML spellings read
 * alike: headers, dotted keys, inline tables, and positional arrays, where an array stands for a
 * struct and its elements are read by position. Match expressions are tested apart because they
 * are read by trying the composite form and then the leaf form, and every failure inside them
 * surfaces as one untagged-enum message at the match value.
 */
#include "wayvane/config/model.h"

#include <gtest/gtest.h>

#include <string>

namespace wayvane::config::model {
namespace {

// Returns the parsed document. On refusal it records a non-fatal failure and returns an empty
// ConfigFile.
ConfigFile read_ok(std::string_view text) {
  auto config = ConfigFile::deserialize(text);
  if (!config) ADD_FAILURE() << text << "\n" << config.error().render();
  return config ? *config : ConfigFile{};
}

struct Failure {
  std::string message;
  // The slice [start, end) of the input that the error's position names. It stays empty when the
  // error carries no position.
  std::string located;  // the text under the position
  std::string key_path;
};

// Accepted input yields the message "accepted", so an unexpected success shows up in the message
// comparison. Key path segments are joined with dots, so {"listeners", "udp", "max_associations"}
// becomes "listeners.udp.max_associations".
Failure read_fail(std::string_view text) {
  auto config = ConfigFile::deserialize(text);
  if (config) return {"accepted", "", ""};
  const auto& error = config.error();
  Failure out{error.message(), "", ""};
  if (const auto& p = error.position())
    out.located = std::string(text.substr(p->start, p->end - p->start));
  for (const auto& key : error.key_path()) out.key_path += (out.key_path.empty() ? "" : ".") + key;
  return out;
}

TEST(ConfigModel, EmptyAndCommentOnlyDocumentsHaveEveryKeyAbsent) {
  // Every top-level table is optional, so both documents equal a default ConfigFile.
  EXPECT_EQ(read_ok(""), ConfigFile{});
  EXPECT_EQ(read_ok("# nothing\n\n   # here\n"), ConfigFile{});
}

// Each case: document, message, the text the position points at, key path.
TEST(ConfigModel, FailuresCarryMessagePositionAndKeyPath) {
  struct Case {
    const char* text;
    Failure want;
  };
  // The five admin keys as the reader lists them in its unknown-field message.
  const char* const kAdminKeys = "one of `bind`, `enabled`, `metrics`, `pac`, `static_content`";
  // Array elements add no index to the key path, so it reads "listeners.protocols". An array given
  // where a struct is expected is read by position, and a short array is an "invalid length"
  // naming the field count. With duplicate keys that differ only in case, the first key in the
  // text decides the error: "bind" first gives its type error, "Bind" first gives an unknown
  // field.
  const Case cases[] = {
      {"version = -1", {"invalid value: integer `-1`, expected u32", "-1", "version"}},
      {"version = \"1\"", {"invalid type: string \"1\", expected u32", "\"1\"", "version"}},
      {"[listeners]\nname = \"a\"",
       {"invalid type: map, expected a sequence", "[listeners]", "listeners"}},
      {"process = \"x\"",
       {"invalid type: string \"x\", expected struct ProcessConfig", "\"x\"", "process"}},
      {"timeouts = []",
       {"invalid length 0, expected struct TimeoutConfig with 2 elements", "[]", "timeouts"}},
      {"timeouts = [\"1s\"]",
       {"invalid length 1, expected struct TimeoutConfig with 2 elements", "[\"1s\"]", "timeouts"}},
      {"timeouts = [5]", {"invalid type: integer `5`, expected a string", "5", "timeouts"}},
      {"process = [\"a\", 2]", {"invalid type: integer `2`, expected a string", "2", "process"}},
      {"[[routing]]\ndefault = \"x\"",
       {"invalid type: map, expected a string", "[[routing]]", "routing"}},
      {"[routing]\nx = 1", {"unknown field `x`, expected `default`", "x", "routing"}},
      {"[process.sub]",
       {"unknown field `sub`, expected one of `log_format`, `log_level`, `shutdown_grace`", "sub",
        "process"}},
      {"process.log_level.x = 1",
       {"invalid type: map, expected a string", "log_level", "process.log_level"}},
      {"[admin]\nbind = 1\nBind = 2",
       {"invalid type: integer `1`, expected a string", "1", "admin.bind"}},
      {"[admin]\nBind = 2\nbind = 1",
       {std::string("unknown field `Bind`, expected ") + kAdminKeys, "Bind", "admin"}},
      {"admin = 1979-05-27T00:00:00",
       {std::string("unknown field `$__toml_private_datetime`, expected ") + kAdminKeys,
        "1979-05-27T00:00:00", "admin"}},
      {"admin = 9090",
       {"invalid type: integer `9090`, expected struct AdminConfig", "9090", "admin"}},
      {"admin = [\"b\", true, false]",
       {"invalid length 3, expected struct AdminConfig with 5 elements", "[\"b\", true, false]",
        "admin"}},
      {"reverse_servers = {}", {"invalid type: map, expected a sequence", "{}", "reverse_servers"}},
      {"reverse_clients = 5",
       {"invalid type: integer `5`, expected a sequence", "5", "reverse_clients"}},
      {"[[reverse_clients]]\nid = \"a\"\nserver_addr = \"b\"\ndefault_target_port = 65536",
       {"invalid value: integer `65536`, expected u16", "65536",
        "reverse_clients.default_target_port"}},
      {"[[reverse_servers]]\nid = \"a\"\nexternal_bind = \"b\"",
       {"missing field `control_bind`", "[[reverse_servers]]", "reverse_servers"}},
      {"[[listeners]]\nname = \"a\"", {"missing field `bind`", "[[listeners]]", "listeners"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = [1]",
       {"invalid type: integer `1`, expected a string", "1", "listeners.protocols"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = "
       "[]\n[listeners.udp]\nmax_associations = -1",
       {"invalid value: integer `-1`, expected usize", "-1", "listeners.udp.max_associations"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\n[listeners.auth]",
       {"missing field `type`", "[listeners.auth]", "listeners.auth"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\nauth.username = \"u\"",
       {"missing field `type`", "auth", "listeners.auth"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\n[[listeners.udp]]",
       {"invalid type: map, expected a boolean", "[[listeners.udp]]", "listeners.udp"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\ntls = true",
       {"invalid type: boolean `true`, expected struct ListenerTlsConfig", "true",
        "listeners.tls"}},
      {"listeners = [5]",
       {"invalid type: integer `5`, expected struct ListenerConfig", "5", "listeners"}},
      {"listeners = [[\"a\", \"b\", [], 1, {}]]", {"missing field `type`", "{}", "listeners"}},
      {"upstreams = [[\"a\"]]",
       {"invalid length 1, expected struct UpstreamConfig with 4 elements", "[\"a\"]",
        "upstreams"}},
      {"upstream_groups = [[\"a\", \"s\", []]]",
       {"invalid length 3, expected struct UpstreamGroupConfig with 4 elements",
        "[\"a\", \"s\", []]", "upstream_groups"}},
      {"[[upstreams]]\nid = \"a\"\nuri = \"b\"\nh2 = [1, 2, \"x\", \"y\", \"z\", 1, 1, 1]",
       {"invalid length 8, expected struct H2UpstreamConfig with 9 elements",
        "[1, 2, \"x\", \"y\", \"z\", 1, 1, 1]", "upstreams.h2"}},
      {"[[upstreams]]\nid = \"a\"\nuri = \"b\"\nhealth.failures_to_unhealthy = 1.0",
       {"invalid type: floating point `1.0`, expected u32", "1.0",
        "upstreams.health.failures_to_unhealthy"}},
      {"[[rules]]\nid = \"r\"\nany = \"true\"",
       {"invalid type: string \"true\", expected a boolean", "\"true\"", "rules.any"}},
      {"rules = [\"r\"]",
       {"invalid type: string \"r\", expected struct RuleConfig", "\"r\"", "rules"}},
      {"[[rules]]\nid = \"r\"\ndestination_port = 80.0",
       {"invalid type: floating point `80.0`, expected u16", "80.0", "rules.destination_port"}},
      {"[admin.pac]\nproxy = \"p\"\ndirect_hosts = [\"a\", 1]",
       {"invalid type: integer `1`, expected a string", "1", "admin.pac.direct_hosts"}},
      {"admin.static_content = [[\"/a\"]]",
       {"invalid length 1, expected struct StaticContentToml with 3 elements", "[\"/a\"]",
        "admin.static_content"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\nunix = [\"/s\", true]",
       {"invalid length 2, expected struct UnixListenerConfig with 3 elements", "[\"/s\", true]",
        "listeners.unix"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\ntrojan = []",
       {"invalid length 0, expected struct ListenerTrojanConfig with 2 elements", "[]",
        "listeners.trojan"}},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\ntls = [\"c\"]",
       {"invalid length 1, expected struct ListenerTlsConfig with 3 elements", "[\"c\"]",
        "listeners.tls"}},
  };
  // Each part is compared on its own so the failure shows which one differs.
  for (const Case& c : cases) {
    const Failure got = read_fail(c.text);
    EXPECT_EQ(got.message, c.want.message) << c.text;
    EXPECT_EQ(got.located, c.want.located) << c.text;
    EXPECT_EQ(got.key_path, c.want.key_path) << c.text;
  }
}

TEST(ConfigModel, RangesAndAbsenceAreKeptApart) {
  // Values sit at their type limits: u32 max, i64 max, port 65535. An empty name and duplicated
  // protocols are also accepted, because the reader checks types, not meaning.
  auto config = read_ok(
      "version = 4294967295\n[[listeners]]\nname = \"\"\nbind = \"b\"\nprotocols = []\n"
      "udp_enabled = false\nudp = { max_datagram_size = 9223372036854775807 }\n"
      "[[listeners]]\nname = \"n\"\nbind = \"b\"\nprotocols = [\"x\", \"x\"]\n"
      "[[rules]]\nid = \"r\"\ndestination_port = 65535\n[admin]\nstatic_content = []\n");
  EXPECT_EQ(config.version, 4294967295u);
  ASSERT_EQ(config.listeners->size(), 2u);
  const auto& first = (*config.listeners)[0];
  const auto& second = (*config.listeners)[1];
  EXPECT_EQ(first.name, "");
  // An explicit false is kept apart from an absent key, which stays nullopt.
  EXPECT_EQ(first.udp_enabled, false);
  EXPECT_EQ(second.udp_enabled, std::nullopt);
  EXPECT_EQ(first.udp->max_datagram_size, 9223372036854775807u);
  EXPECT_EQ(first.udp->enabled, std::nullopt);
  EXPECT_EQ(second.protocols, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ((*config.rules)[0].destination_port, 65535);
  // Present but empty static_content is different from an absent pac.
  EXPECT_TRUE(config.admin->static_content.has_value());
  EXPECT_TRUE(config.admin->static_content->empty());
  EXPECT_FALSE(config.admin->pac.has_value());
}

TEST(ConfigModel, PositionalRuleNamesTheFirstMissingKeyWithoutDefault) {
  const char* values[] = {"\"id\"", "\"h\"", "\"s\"", "\"re\"", "80",
                          "true",   "{}",    "true",  "\"g\"",  "\"blocked\""};
  for (int n = 0; n <= 10; ++n) {
    std::string text = "rules = [[";
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + values[i];
    text += "]]";
    // A positional RuleConfig has 10 elements. The reported length is the index of the first
    // missing element with no default. For n = 5, the reported length is 7: indexes 5 and 6 may be
    // left out, index 7 may not. For n = 8 and n = 9, it is n.
    const int want = n <= 4 ? n : n <= 7 ? 7 : n;
    if (n == 10) {
      auto config = read_ok(text);
      const RuleConfig& rule = (*config.rules)[0];
      EXPECT_EQ(rule.reject, "blocked");
      // Element 6 is "{}", which reads as a composite match.
      EXPECT_TRUE(rule.match->is_composite());
    } else {
      EXPECT_EQ(read_fail(text).message, "invalid length " + std::to_string(want) +
                                             ", expected struct RuleConfig with 10 elements")
          << n;
    }
  }
  // Surplus elements of a direct positional read are ignored, whatever they hold.
  auto config = read_ok("routing = [\"reject\", {x = 1}, [[]]]\ntimeouts = [\"1s\", \"2s\", 3]");
  // The trailing underscore keeps the field name clear of the C++ keyword.
  EXPECT_EQ(config.routing->default_, "reject");
  // Connect is the second positional element of timeouts, so it reads "2s".
  EXPECT_EQ(config.timeouts->connect, "2s");
}

TEST(ConfigModel, HeaderDottedInlineAndArrayFormsReadAlike) {
  const char* forms[] = {
      "[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = [\"http\"]\nconnection_limit = 5\n"
      "auth = { type = \"password\" }\n[listeners.tls]\nkey = \"k\"\ncert = \"c\"\n"
      "[listeners.trojan]\npassword = \"p\"\n",
      "[[listeners]]\nprotocols = [\"http\"]\nname = \"a\"\nbind = \"b\"\nconnection_limit = 5\n"
      "auth.type = \"password\"\ntls.cert = \"c\"\ntls.key = \"k\"\ntrojan.password = \"p\"\n",
      "listeners = [{ name = \"a\", bind = \"b\", protocols = [\"http\"], connection_limit = 5, "
      "auth = { type = \"password\" }, tls = { cert = \"c\", key = \"k\" }, trojan = { password = "
      "\"p\" } }]\n",
      "listeners = [[\"a\", \"b\", [\"http\"], 5, [\"password\", \"u\", \"p\", \"e\"], false]]\n",
  };
  const ConfigFile reference = read_ok(forms[0]);
  ASSERT_TRUE(reference.listeners);
  const auto& listener = reference.listeners->front();
  // The third TLS field and the second Trojan field were not given, so they stay absent.
  EXPECT_EQ(listener.tls, (ListenerTlsConfig{"c", "k", std::nullopt}));
  EXPECT_EQ(listener.trojan, (ListenerTrojanConfig{"p", std::nullopt}));
  EXPECT_EQ(read_ok(forms[1]), reference);
  EXPECT_EQ(read_ok(forms[2]), reference);

  // The fifth element fills auth with four positional fields and the sixth sets udp_enabled. Every
  // listener sub-table after that stays absent.
  const ConfigFile positional = read_ok(forms[3]);
  const auto& p = positional.listeners->front();
  EXPECT_EQ(p.auth, (AuthConfig{"password", "u", "p", "e"}));
  EXPECT_EQ(p.udp_enabled, false);
  EXPECT_FALSE(p.udp || p.tls || p.shadowsocks || p.trojan || p.transparent || p.unix);
}

// Each group writes one record several ways: headers, dotted keys, inline
// tables, arrays of tables and, where the record allows leaving out its
// trailing keys, the positional form.
TEST(ConfigModel, RulesUpstreamsAndAdminReadAlikeInEveryForm) {
  const std::vector<std::vector<const char*>> groups = {
      {
          "[[rules]]\nid = \"r\"\nreject = \"blocked\"\n[[rules.match.all]]\nhost_suffix = \".a\"\n"
          "[[rules.match.all]]\n[rules.match.all.not]\nsource_cidr = \"10.0.0.0/8\"\n",
          "[[rules]]\nid = \"r\"\nmatch.all = [{ host_suffix = \".a\" }, { not.source_cidr = "
          "\"10.0.0.0/8\" }]\nreject = \"blocked\"\n",
          "rules = [{ reject = \"blocked\", id = \"r\", match = { all = [{ host_suffix = \".a\" }, "
          "{ not = { source_cidr = \"10.0.0.0/8\" } }] } }]\n",
          "[[rules]]\nid = \"r\"\nreject = \"blocked\"\nmatch = [[{ host_suffix = \".a\" }, "
          "{ not = { source_cidr = \"10.0.0.0/8\" } }]]\n",
      },
      {
          "[[upstreams]]\nid = \"u\"\nuri = \"socks5://h:1\"\n[upstreams.health]\ninterval = "
          "\"5s\"\n"
          "failures_to_unhealthy = 3\n",
          "[[upstreams]]\nuri = \"socks5://h:1\"\nhealth.failures_to_unhealthy = 3\nid = \"u\"\n"
          "health.interval = \"5s\"\n",
          "upstreams = [{ id = \"u\", uri = \"socks5://h:1\", health = { interval = \"5s\", "
          "failures_to_unhealthy = 3 } }]\n",
          "upstreams = [[\"u\", \"socks5://h:1\", { interval = \"5s\", failures_to_unhealthy = 3 "
          "}]]\n",
      },
      {
          "[admin]\nbind = \"b\"\n[admin.pac]\nproxy = \"p\"\ndirect_hosts = [\"h\"]\n"
          "[[admin.static_content]]\npath = \"/x\"\nbody = \"y\"\n",
          "[[admin.static_content]]\npath = \"/x\"\nbody = \"y\"\n[admin.pac]\nproxy = \"p\"\n"
          "direct_hosts = [\"h\"]\n[admin]\nbind = \"b\"\n",
          "admin.bind = \"b\"\nadmin.pac.proxy = \"p\"\nadmin.pac.direct_hosts = [\"h\"]\n"
          "admin.static_content = [[\"/x\", \"y\", \"y\"]]\n",
          "admin = { bind = \"b\", pac = { proxy = \"p\", direct_hosts = [\"h\"] }, "
          "static_content = [{ path = \"/x\", body = \"y\" }] }\n",
      },
  };
  for (const auto& group : groups) {
    const ConfigFile reference = read_ok(group[0]);
    // Guards against a reference that silently read as empty, which would make every comparison
    // trivially true.
    EXPECT_NE(reference, ConfigFile{}) << group[0];
    for (std::size_t i = 1; i < group.size(); ++i) {
      ConfigFile other = read_ok(group[i]);
      // The positional static entry has to give a content type.
      if (other.admin && other.admin->static_content && !other.admin->static_content->empty() &&
          other.admin->static_content->front().content_type) {
        // The named forms leave content_type absent. Clearing it lets the rest of the entry be
        // compared with the reference.
        other.admin->static_content->front().content_type.reset();
      }
      EXPECT_EQ(other, reference) << group[i];
    }
  }
  const ConfigFile rule = read_ok(groups[0][0]);
  // Two [[rules.match.all]] headers build a two-element `all` list. The second element holds `not`
  // around a leaf.
  const MatchExprConfig& match = *rule.rules->front().match;
  ASSERT_TRUE(match.composite() && match.composite()->all);
  EXPECT_EQ(match.composite()->all->at(0).leaf()->host_suffix, ".a");
  EXPECT_EQ((**match.composite()->all->at(1).composite()->not_).leaf()->source_cidr, "10.0.0.0/8");
}

TEST(ConfigModel, MatchExpressionsTryCompositeThenLeaf) {
  // Yields the rule's match, or nullopt if the document had no rules, for example after a read
  // failure.
  const auto match_of = [](const std::string& value) {
    auto config = read_ok("[[rules]]\nid = \"r\"\nmatch = " + value + "\n");
    return config.rules ? (*config.rules)[0].match : std::nullopt;
  };
  // An empty table fits the composite form first, so it becomes a CompositeMatcher with nothing
  // set.
  auto empty_table = match_of("{}");
  ASSERT_TRUE(empty_table && empty_table->is_composite());
  EXPECT_EQ(*empty_table->composite(), CompositeMatcher{});
  auto empty_list = match_of("[]");
  ASSERT_TRUE(empty_list && empty_list->is_composite());

  // `all` and `any_of` may both be set in one composite.
  auto both = match_of("{ all = [], any_of = [{ host_exact = \"a\" }] }");
  ASSERT_TRUE(both && both->composite());
  EXPECT_TRUE(both->composite()->all->empty());
  EXPECT_EQ(both->composite()->any_of->at(0).leaf()->host_exact, "a");

  // Leaf keys make the composite form fail, so the leaf form is used. A one-element port range is
  // kept as given.
  auto leaf = match_of("{ host_exact = \"a\", transport = \"tcp\", destination_port_range = [1] }");
  ASSERT_TRUE(leaf && leaf->leaf());
  EXPECT_EQ(leaf->leaf()->transport, "tcp");
  EXPECT_EQ(leaf->leaf()->destination_port_range, (std::vector<std::uint16_t>{1}));

  // An array of tables reads positionally as a composite whose first element is `all`.
  auto nested_list = match_of("[[{ host_suffix = \"x\" }, { source_port = 0 }]]");
  ASSERT_TRUE(nested_list && nested_list->composite());
  EXPECT_EQ(nested_list->composite()->all->size(), 2u);

  // Fourteen elements fill a positional leaf. The last one is reverse_listener.
  auto fourteen = match_of(
      "[\"a\", \"b\", \"c\", 1, [1, 2], [3], \"d\", \"e\", 2, \"f\", \"g\", \"h\", \"i\", \"j\"]");
  ASSERT_TRUE(fourteen && fourteen->leaf());
  EXPECT_EQ(fourteen->leaf()->reverse_listener, "j");

  // Depth 10, the most compilation accepts, still reads.
  std::string deep = "{ host_exact = \"x\" }";
  for (int i = 0; i < 10; ++i) deep = "{ not = " + deep + " }";
  auto ten = match_of(deep);
  ASSERT_TRUE(ten);
  const MatchExprConfig* node = &*ten;
  // Walks down the ten `not` links to the leaf.
  for (int i = 0; i < 10; ++i) node = &**node->composite()->not_;
  EXPECT_EQ(node->leaf()->host_exact, "x");

  // Copies are deep and compare equal.
  MatchExprConfig copy = *ten;
  EXPECT_EQ(copy, *ten);
}

TEST(ConfigModel, EveryFaultInsideAMatchIsTheUntaggedMessageAtTheMatchValue) {
  const std::string untagged = "data did not match any variant of untagged enum MatchExprConfig";
  // Each value fails both forms, either through a wrong type, an out-of-range port (70000 >
  // 65535), an unknown key, or mixed leaf and composite keys. The 15-element array is one more
  // than the leaf's fourteen.
  const char* values[] = {
      "{ host_exact = \"a\", not = {} }",
      "{ any = true }",
      "\"host\"",
      "5",
      "1.5",
      "true",
      "1979-05-27",
      "{ destination_port = 70000 }",
      "{ destination_port = \"80\" }",
      "{ destination_port_set = [\"a\"] }",
      "{ all = [{ not = { bogus = 1 } }] }",
      "[[], [], {}, []]",
      "[\"a\", \"b\", \"c\", 1, [1, 2], [3], \"d\", \"e\", 2, \"f\", \"g\", \"h\", \"i\", \"j\", "
      "\"k\"]",
      "{ all = {} }",
      "{ not = \"x\" }",
  };
  for (const char* value : values) {
    const Failure got = read_fail(std::string("[[rules]]\nid = \"r\"\nmatch = ") + value + "\n");
    EXPECT_EQ(got.message, untagged) << value;
    EXPECT_EQ(got.located, value) << value;
    EXPECT_EQ(got.key_path, "rules.match") << value;
  }
  // A match table with no span of its own points at the key; in the
  // positional form no key joins the path.
  Failure implied = read_fail("[[rules]]\nid = \"r\"\n[rules.match.not]\nbogus = 1\n");
  EXPECT_EQ(implied.message, untagged);
  EXPECT_EQ(implied.located, "match");
  // Element index 6 of a positional rule is the match. The integer 7 fits neither form, so the
  // span is that value and the path stops at "rules".
  Failure positional = read_fail("rules = [[\"r\", \"h\", \"s\", \"x\", 1, true, 7, true]]");
  EXPECT_EQ(positional.message, untagged);
  EXPECT_EQ(positional.located, "7");
  EXPECT_EQ(positional.key_path, "rules");

  // Nesting past the trial cap does not fit, and reading stays bounded.
  std::string deep = "{}";
  for (int i = 0; i < 100; ++i) deep = "{ not = " + deep + " }";
  // A hundred nested `not`s give the same single message.
  EXPECT_EQ(read_fail("[[rules]]\nid = \"r\"\nmatch = " + deep).message, untagged);
}

}  // namespace
}  // namespace wayvane::config::model
