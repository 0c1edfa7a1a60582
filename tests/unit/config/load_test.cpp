// The load pipeline from a file path, and the example configuration.
#include "wayvane/config/load.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config_test_util.h"
#include "wayvane/config/file.h"
#include "wayvane/config/tools/dump.h"

namespace wayvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Runs the start-up path and folds the result into one string: "loaded" on success, otherwise the
// rendered error. Each case then needs only one comparison.
std::string load_error(const std::filesystem::path& path) {
  auto loaded = load_and_validate_with_warnings(path);
  return loaded ? std::string("loaded") : loaded.error().to_string();
}

TEST(LoadPipeline, VersionIsCheckedBeforeValidation) {
  TempDir dir;
  const std::string body = "[process]\nlog_level = \"debug\"\n";
  // Documents with no version and with version = 1 must both compile and give the same log level.
  auto without = load_and_compile(dir.write("a.toml", body));
  auto one = load_and_compile(dir.write("b.toml", "version = 1\n" + body));
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(without->process.log_level, one->process.log_level);

  // log_level "x" alone would also fail validation. The error is still the version error, which
  // shows the version is checked first.
  auto two = load_and_compile(dir.write("c.toml", "version = 2\n[process]\nlog_level = \"x\"\n"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind(), ConfigError::Kind::UnsupportedVersion);
  EXPECT_EQ(two.error().to_string(), "unsupported config version: 2");
  EXPECT_EQ(load_error(dir.write("d.toml", "version = 0\n")), "unsupported config version: 0");
  // 4294967295 is the largest u32, and the message echoes it unchanged.
  EXPECT_EQ(load_error(dir.write("e.toml", "version = 4294967295\n")),
            "unsupported config version: 4294967295");
}

TEST(LoadPipeline, ReadAndParseFailures) {
  TempDir dir;
  // The text names the file: a service reloads it long after it started.
  const auto missing = dir.path() / "missing.toml";
  EXPECT_EQ(load_error(missing),
            fmt::format("failed to read config file: {}: No such file or directory (os error 2)",
                        missing.string()));
  // A valid document padded past the bound fails before parsing.
  std::string big = "version = 1\n";
  // The '#' padding is a TOML comment, and it makes the file exactly 1048577 bytes, one over the
  // bound. Only the size can refuse it.
  big += std::string(1048577 - big.size(), '#');
  const auto big_path = dir.write("big.toml", big);
  EXPECT_EQ(load_error(big_path),
            fmt::format("failed to read config file: {}: config file exceeds maximum size of "
                        "1048576 bytes",
                        big_path.string()));
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte, so this is invalid
  // UTF-8.
  const auto bin_path = dir.write("bin.toml", "\xc3\x28");
  EXPECT_EQ(load_error(bin_path),
            fmt::format("failed to read config file: {}: stream did not contain valid UTF-8",
                        bin_path.string()));

  // `listeners` must be an array of tables. The integer is a type error, pointed at column 13
  // where the value starts.
  auto parse = load_and_compile(dir.write("bad.toml", "version = 1\nlisteners = 3\n"));
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().kind(), ConfigError::Kind::Parse);
  // The prefix and the first line of the reader's rendering share a line.
  EXPECT_EQ(parse.error().to_string(),
            "failed to parse TOML: TOML parse error at line 2, column 13\n"
            "  |\n"
            "2 | listeners = 3\n"
            "  |             ^\n"
            "invalid type: integer `3`, expected a sequence\n");
}

// Several errors share one "configuration error at": each follows as
// "{location}: {message}".
TEST(LoadPipeline, ValidationErrorsAreJoinedUnderOnePrefix) {
  TempDir dir;
  // Two independent errors. location() gives only the first one's path, while to_string lists
  // both.
  auto loaded = load_and_compile(
      dir.write("v.toml", "[process]\nlog_level = \"loud\"\n[routing]\ndefault = \"nowhere\"\n"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().location(), "process.log_level");
  EXPECT_EQ(loaded.error().to_string(),
            "configuration error at process.log_level: unknown log level: loud; routing.default: "
            "unknown upstream group or action: nowhere");
}

// Independent mistakes in every section, written in the reverse of the
// order validation checks them: all come back in one error, in check order,
// with the UDP capability errors last.
TEST(LoadPipeline, EveryMistakeInOneJoinedError) {
  TempDir dir;
  const auto path = dir.write("many.toml", R"(version = 1

[routing]
default = "ghost"

[admin]
bind = "0.0.0.0"

[process]
log_level = "verbose"

[timeouts]
connect = "30"

[[rules]]
id = "web"
upstream_group = "plain"

[[rules]]
id = "r2"
reject = "Blocked"

[[upstream_groups]]
id = "plain"
members = ["http-proxy", "ghost"]

[[upstreams]]
id = "http-proxy"
uri = "http://127.0.0.1:8080"

[[upstreams]]
id = "broken"
uri = "ftp://x"

[[listeners]]
name = "socks"
bind = "127.0.0.1:1080"
protocols = ["socks5", "socks6"]
udp_enabled = true
)");
  // Check order: listeners, upstreams, groups, rules, timeouts, process, admin, routing, then the
  // two UDP capability errors. This order is the reverse of the document above.
  const std::vector<std::string> expected = {
      "listeners[0].protocols[1]: listener 'socks': unknown protocol: socks6",
      "upstreams[1].uri: upstream 'broken': invalid upstream URI: ftp://x: unsupported protocol: "
      "ftp",
      "upstream_groups[0].members[1]: group 'plain': member 1 references unknown upstream: ghost",
      "rules[1].reject: rule 'r2': unknown reject reason: Blocked",
      "timeouts.connect: invalid duration: 30",
      "process.log_level: unknown log level: verbose",
      "admin.bind: invalid bind address: 0.0.0.0",
      "routing.default: unknown upstream group or action: ghost",
      "rules[0].upstream_group: rule 'web': upstream group 'plain' contains no UDP-capable "
      "upstreams but is referenced by a rule that could match UDP traffic",
      "routing.default: upstream group 'ghost' contains no UDP-capable upstreams but is the "
      "default route while UDP listeners exist",
  };
  std::string joined;
  // The first entry is added without a separator, so there is no leading "; ".
  for (const auto& error : expected) joined += (joined.empty() ? "" : "; ") + error;

  // Generic so it fits both result types. Only has_value(), error(), kind(), location() and
  // to_string() are used, and both entry points must report the identical error.
  auto check = [&](const auto& loaded) {
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Validation);
    EXPECT_EQ(loaded.error().location(), "listeners[0].protocols[1]");
    EXPECT_EQ(loaded.error().to_string(), "configuration error at " + joined);
  };
  check(load_and_compile(path));
  check(load_and_validate_with_warnings(path));
}

// A compile-only failure comes back as it is, not wrapped at "config".
TEST(LoadPipeline, CompileErrorsAreReturnedUnchanged) {
  TempDir dir;
  // The certificate path does not exist, so reading the document succeeds and the cert read fails
  // only in compilation. The error keeps the listener's key path.
  EXPECT_EQ(load_error(dir.write("c.toml",
                                 "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1\"\nprotocols = "
                                 "[\"http\"]\ntls = { cert = \"/nonexistent/c\", key = \"k\" }\n")),
            "configuration error at listeners[0].tls.cert: listener 'l': failed to read cert file: "
            "No such file or directory (os error 2)");
  // `direct = false` reads fine; only compilation refuses it.
  EXPECT_EQ(load_error(dir.write("d.toml", "[[rules]]\nid = \"r\"\ndirect = false\n")),
            "configuration error at rules[0].direct: rule 'r': direct action must be true");
}

TEST(LoadPipeline, SecurityReviewOnlyAtStart) {
  TempDir dir;
  const auto path = dir.write(
      "open.toml",
      "[[listeners]]\nname = \"open\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n");
  auto start = load_and_validate_with_warnings(path);
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  ASSERT_EQ(start->warnings.size(), 1u);
  EXPECT_EQ(start->warnings[0].to_string(),
            "warning at listeners[0].bind: listener 'open' binds to 0.0.0.0:1080 without "
            "authentication \u2014 this may expose the proxy to untrusted networks");
  EXPECT_EQ(start->config.listeners.size(), 1u);
  // load_and_compile returns only the config, with no warnings. The same document still loads on
  // this path.
  auto reload = load_and_compile(path);
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(reload->listeners.size(), 1u);
}

// The example uses every table of the document, loads without warnings, and
// the dump tool shows its compiled form.
class ExampleConfig : public ::testing::Test {
 protected:
  // chdir changes the directory of the whole test process, not just this test. A failed ASSERT in
  // SetUp skips the test body.
  void SetUp() override {
    // Relative paths of the example resolve against the repository root.
    ASSERT_EQ(::chdir(WAYVANE_SOURCE_DIR), 0);
  }
};

TEST_F(ExampleConfig, UsesEveryTableAndCompiles) {
  // The raw document is parsed with `doc` so each optional table can be checked for presence
  // before compilation fills defaults.
  auto text = load_bounded_text_file("examples/full.toml", "config");
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  auto document = testing::doc(*text);
  // All twelve top-level tables must be present.
  EXPECT_TRUE(document.version && document.process && document.timeouts && document.listeners &&
              document.upstreams && document.upstream_groups && document.rules &&
              document.rules_file && document.routing && document.admin &&
              document.reverse_servers && document.reverse_clients);
  // Each flag becomes true once any listener has that sub-table, so the example must contain each
  // kind at least once.
  bool auth = false, udp = false, tls = false, ss = false, trojan = false, transparent = false,
       unix_socket = false;
  for (const auto& l : *document.listeners) {
    auth |= l.auth.has_value();
    udp |= l.udp.has_value();
    tls |= l.tls.has_value();
    ss |= l.shadowsocks.has_value();
    trojan |= l.trojan.has_value();
    transparent |= l.transparent.has_value();
    unix_socket |= l.unix.has_value();
  }
  EXPECT_TRUE(auth && udp && tls && ss && trojan && transparent && unix_socket);
  bool health = false, h2 = false;
  for (const auto& u : *document.upstreams) {
    health |= u.health.has_value();
    h2 |= u.h2.has_value();
  }
  EXPECT_TRUE(health && h2);
  EXPECT_TRUE(document.admin->pac && document.admin->static_content);
  bool match = false;
  for (const auto& r : *document.rules) match |= r.match.has_value();
  EXPECT_TRUE(match);

  auto loaded = load_and_validate_with_warnings("examples/full.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_THAT(testing::rendered(loaded->warnings), ::testing::IsEmpty());
  const auto& config = loaded->config;
  EXPECT_EQ(config.listeners.size(), 5u);
  ASSERT_EQ(config.rules.size(), 5u);  // three rules, then two from the rules file
  // The first rule taken from the rules file has the id "rules-file-1".
  EXPECT_EQ(config.rules[3].id.str(), "rules-file-1");
  EXPECT_EQ(config.rules[4].action.as_group()->group.str(), "edge");
  // 0660 is an octal file mode.
  EXPECT_EQ(config.listeners[4].unix->mode, 0660u);
}

TEST_F(ExampleConfig, DumpToolShowsTheCompiledForm) {
  bool ok = false;
  // Returns the JSON text and sets `ok` on success. On failure it returns the rendered error
  // followed by a newline and clears `ok`.
  const std::string out = tools::dump_compiled("examples/full.toml", ok);
  ASSERT_TRUE(ok) << out;
  // json::parse throws on malformed output, which fails the test.
  auto json = nlohmann::json::parse(out);
  EXPECT_EQ(json["config"]["listeners"][0]["udp"]["mode"], "socks5_udp_associate");
  EXPECT_EQ(json["config"]["listeners"][1]["udp"]["mode"], "shadowsocks_udp");
  EXPECT_EQ(json["config"]["listeners"][2]["tls"]["alpn"][0], "http/1.1");
  EXPECT_EQ(json["config"]["upstream_groups"][0]["scheduler"], "round-robin");
  EXPECT_EQ(json["config"]["rules"][1]["expression"]["any"][0]["destination_cidr"], "10.0.0.0/8");
  EXPECT_EQ(json["config"]["reverse_clients"][0]["parallel_connections"], 2);
  EXPECT_EQ(json["warnings"].size(), 0u);
  // Secrets stay out of the dump.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("change-me")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tunnel-secret")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("PRIVATE KEY")));

  // `ok` is reused here and must come back false.
  const std::string error = tools::dump_compiled("examples/missing.toml", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error,
            "failed to read config file: examples/missing.toml: No such file or directory (os "
            "error 2)\n");
}

}  // namespace
}  // namespace wayvane::config
