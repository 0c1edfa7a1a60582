// Whole translations of tessal command lines: golden documents, the exact
// order of warnings and unsupported records, errors, and every document of
// the corpus loaded through the configuration pipeline.
#include "wayvane/tessal_compat/translate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/test_pki.h"
#include "wayvane/base/events.h"
#include "wayvane/config/load.h"
#include "wayvane/config/model.h"
#include "wayvane/tessal_compat/args.h"
#include "wayvane/uri/uri.h"

namespace wayvane::tessal_compat {
namespace {

using Args = std::vector<std::string>;

std::expected<TranslationOutput, CompatError> translate(const Args& args) {
  auto parsed = TessalArgs::parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  return translate_tessal_args(*parsed);
}

TranslationOutput translated(const Args& args) {
  auto output = translate(args);
  EXPECT_TRUE(output.has_value()) << output.error().to_string();
  return output.value_or(TranslationOutput{});
}

std::vector<std::string> codes(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.code);
  return out;
}

TEST(TessalTranslate, GoldenListenerAndTwoChains) {
  const auto out = translated(
      {"-l", "http://u:p@0.0.0.0:8080", "-r", "socks5://a:1", "-r", "http://b:2__socks5://c:3"});
  EXPECT_EQ(out.toml, R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "0.0.0.0:8080"
protocols = ["http"]

[listeners.auth]
type = "password"
username = "u"
password = "p"

[[upstreams]]
id = "tessal-upstream-0"
uri = "socks5://a:1"

[[upstreams]]
id = "tessal-upstream-1"
uri = "http://b:2__socks5://c:3"

[[upstream_groups]]
id = "tessal-chain"
scheduler = "round-robin"
members = [
    "tessal-upstream-0",
    "tessal-upstream-1",
]
fallback = "reject"

[[rules]]
id = "tessal-default"
any = true
upstream_group = "tessal-chain"
)");
  EXPECT_EQ(out.warnings,
            (std::vector<CompatWarning>{
                {"credential-in-toml",
                 "Listener 'tessal-local-0' has plaintext credentials in generated TOML"},
            }));
  EXPECT_TRUE(out.unsupported.empty());
}

TEST(TessalTranslate, GoldenWorkedExamples) {
  const struct {
    Args args;
    const char* toml;
  } cases[] = {
      {{"-l", "http://u:p@0.0.0.0:8080"}, R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "0.0.0.0:8080"
protocols = ["http"]

[listeners.auth]
type = "password"
username = "u"
password = "p"

[[rules]]
id = "tessal-default"
any = true
direct = true
)"},
      {{"-ul", ":5353"}, R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "0.0.0.0:1080"
protocols = ["socks5"]

[listeners.udp]
mode = "standalone_tessal_udp"
bind = "0.0.0.0:5353"

[[rules]]
id = "tessal-default"
any = true
direct = true
)"},
      // A reverse server only: no listener, so no catch-all rule.
      {{"-l", "bind://u:p@127.0.0.1:9000"}, R"(version = 1
listeners = []

[[reverse_servers]]
id = "tessal-reverse-server-0"
control_bind = "127.0.0.1:9000"
external_bind = "127.0.0.1:9001"
auth_username = "u"
auth_password = "p"
)"},
      // A backward remote hands its connections to the first listener.
      {{"-l", "socks5://:1080", "-r", "socks5+in+in://10.0.0.1:7000", "--pac"}, R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "0.0.0.0:1080"
protocols = ["socks5"]

[[rules]]
id = "tessal-default"
any = true
direct = true

[[reverse_clients]]
id = "tessal-reverse-client-0"
server_addr = "10.0.0.1:7000"
parallel_connections = 2
default_target_host = "127.0.0.1"
default_target_port = 1080

[admin.pac]
path = "/proxy.pac"
proxy = "127.0.0.1:1080"
direct_fallback = true
)"},
      {{"-l", "socks5://[::]:1080", "-ur", "socks5://h:1080", "-b", "ads\\.", "-b", "x\"y", "-a",
        "7"},
       R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "[::]:1080"
protocols = ["socks5"]

[[upstreams]]
id = "tessal-udp-upstream-0"
uri = "socks5://h:1080"

[upstreams.health]
interval = "7s"

[[upstream_groups]]
id = "tessal-udp-chain"
scheduler = "first-available"
members = ["tessal-udp-upstream-0"]
fallback = "reject"

[[rules]]
id = "tessal-block-0"
any = false
host_regex = "ads\\."
reject = "blocked"

[[rules]]
id = "tessal-block-1"
any = false
host_regex = "x\"y"
reject = "blocked"

[[rules]]
id = "tessal-udp-default"
any = false
upstream_group = "tessal-udp-chain"

[rules.match]
transport = "udp"

[[rules]]
id = "tessal-default"
any = true
direct = true
)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translated(c.args).toml, c.toml) << ::testing::PrintToString(c.args);
  }
}

TEST(TessalTranslate, RecordsOfTheWorkedExamples) {
  const struct {
    Args args;
    std::vector<std::string> warnings;
    std::vector<std::string> unsupported;
    std::vector<std::string> in_toml;
  } cases[] = {
      {{"-l", "ssh://h:22", "-l", "http://h:1"},
       {"direct-mode"},
       {"ssh-listener"},
       {"name = \"tessal-local-1\""}},
      {{"-l", "ss://rc4-md5:pw@h:1"},
       {"credential-in-toml", "direct-mode"},
       {"legacy-cipher"},
       {"[listeners.shadowsocks]\nmethod = \"rc4-md5\"\npassword = \"pw\""}},
      {{"-l", "trojan://h:443"},
       {"trojan-auto-tls", "direct-mode"},
       {"trojan-no-password"},
       {"cert = \"/path/to/cert.pem\"\nkey = \"/path/to/key.pem\""}},
      {{"-l", "trojan://pw@h:443", "--ssl", "c.pem,k.pem"},
       {"trojan-auto-tls", "credential-in-toml", "direct-mode"},
       {},
       {"[listeners.trojan]\npassword = \"pw\"", "cert = \"c.pem\"\nkey = \"k.pem\""}},
      // Without a key path the certificate file holds the key too.
      {{"-l", "http://h:1", "--ssl", "c.pem"},
       {"direct-mode"},
       {},
       {"cert = \"c.pem\"\nkey = \"c.pem\""}},
      {{"-l", "http://h:1", "--ssl", "c.pem,"},
       {"direct-mode"},
       {},
       {"cert = \"c.pem\"\nkey = \"c.pem\""}},
      {{"-ul", ":1", "--ssl", "c.pem"}, {"ssl-no-listener", "ul-no-listener"}, {}, {}},
      {{"-l", "bind://127.0.0.1:9000"}, {"reverse-server-external-bind"}, {}, {}},
      {{"-l", "bind://:0"},
       {"reverse-server-external-bind"},
       {},
       {"external_bind = \"0.0.0.0:0\""}},
      {{"-l", "redir://:8080"},
       {"direct-mode"},
       {},
       {"protocols = [\"http\"]\n\n[listeners.transparent]\nenabled = true\nprotocol = \"redir\""}},
      {{"-l", "unix:///tmp/t.sock"},
       {"direct-mode"},
       {},
       {"bind = \"0.0.0.0:0\"",
        "[listeners.unix]\npath = \"/tmp/t.sock\"\nunlink_existing = false"}},
      {{"-l", "h2://h:1", "-l", "direct://h:2"}, {}, {"scheme", "direct-listener"}, {}},
      {{"-l", "socks5://h:1", "-r", "socks5://a:1", "-s", "xyz", "-s", "lc"},
       {"scheduler"},
       {},
       {"scheduler = \"least-connections\""}},
      {{"-l", "socks5://h:1", "-r", "socks5://a:1", "-s", "rc"},
       {},
       {},
       {"scheduler = \"random\""}},
      {{"-l", "socks5://h:1", "-r", "socks5://a:1"}, {}, {}, {"scheduler = \"first-available\""}},
      {{"-l", "socks5://h:1", "-r", "socks5+in://h:7000", "-r", "socks5+ssl+in://h:7001"},
       {},
       {"backward-tls"},
       {"id = \"tessal-reverse-client-1\"\nserver_addr = \"h:7001\"\ndefault_target_host"}},
      {{"-r", "socks5+in://h:7000", "-ul", ":1"},
       {"ul-no-listener"},
       {},
       {"default_target_port = 1080"}},
      {{"-l", "bind://127.0.0.1:1", "-r", "socks5+in://h:7000"},
       {"reverse-server-external-bind"},
       {"backward-no-target"},
       {}},
      {{"-l", "socks5://h:1", "-r", "socks5://a:1__http+in://b:2"},
       {},
       {"chain-backward-composition"},
       {}},
      // Each bad hop raises its record, then the command line's own; the
      // next chain keeps its index.
      {{"-l", "socks5://h:1", "-r", "ssh://h:22__unix:///s", "-r", "socks5://a:1"},
       {},
       {"ssh-upstream", "unix-upstream", "chain-unsupported-hop", "chain-unsupported-hop"},
       {"id = \"tessal-upstream-1\""}},
      {{"-l", "socks5://h:1", "-r", "ws://h:1"}, {}, {"scheme"}, {}},
      // A lone direct remote is carried over by the catch-all direct rule.
      {{"-l", "socks5://h:1", "-r", "direct://"}, {}, {}, {"direct = true"}},
      {{"-l", "socks5://h:1", "-r", "socks5://a:1__direct://x:1"},
       {},
       {"direct-hop", "chain-unsupported-hop"},
       {"direct = true"}},
      {{"-l", "socks5://h:1", "-ur", "direct://"}, {}, {}, {"direct = true"}},
      {{"-l", "socks5://h:1", "-ur", "trojan://h:1", "-ur", "http://h:1", "-ur", "socks4://h:1",
        "-ur", "ssr://h:1", "-ur", "ws://h:1"},
       {},
       {"udp-trojan-transport", "udp-http-transport", "udp-socks4-transport", "ssr-upstream",
        "scheme"},
       {}},
      {{"-l", "socks5://h:1", "--pac", "--pac"},
       {"pac-serving", "pac-serving", "direct-mode"},
       {},
       {}},
      {{"-l", "socks5://h:1", "-b", "("}, {"rulefile-read", "direct-mode"}, {}, {}},
      {{"-l", "socks5://h:1", "-d"}, {"direct-mode"}, {"daemon"}, {}},
      {{"-l", "socks5://h:1", "-v", "--sys", "--get", "--test", "-log", "f", "--reuse"},
       {"verbose-mode", "system-proxy", "get-url", "test-mode", "log-file", "reuse-connection",
        "direct-mode"},
       {},
       {}},
      // Only upstreams, as the outbound connector translates: no listener,
      // no direct-mode warning.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto out = translated(c.args);
    EXPECT_EQ(codes(out.warnings), c.warnings);
    EXPECT_EQ(codes(out.unsupported), c.unsupported);
    for (const auto& fragment : c.in_toml) {
      EXPECT_NE(out.toml.find(fragment), std::string::npos) << fragment << "\n" << out.toml;
    }
  }
}

TEST(TessalTranslate, DebugEventsNameListenersWithoutSecrets) {
  base::EventCapture capture;
  translated({"-l", "ss://aes-256-gcm:secret@127.0.0.1:1", "-l", "redir://:2", "-l",
              "unix:///run/x.sock", "-l", "trojan://secret@h:4", "-l", "http://h:5"});
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    if (event.target != "wayvane_tessal_compat::translate") continue;
    EXPECT_EQ(event.level, base::Level::Debug);
    messages.push_back(event.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "shadowsocks listener 'ss://****:****@127.0.0.1:1' accepted (explicit protocol "
                "mode)",
                "redir listener 'redir://:2' accepted (transparent proxy mode)",
                "unix socket listener 'unix:///run/****' accepted (unix socket mode)",
                "Trojan listener 'trojan://****:****@h:4' accepted (TLS required)"}));
}

TEST(TessalTranslate, UpstreamsOnlyAsTheConnectorAsks) {
  auto chain = parse_tessal_chain("socks5://u:p@127.0.0.1:1080");
  ASSERT_TRUE(chain);
  auto out = translate_from_uris({}, {*chain}, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->toml.starts_with("version = 1\nlisteners = []\n\n[[upstreams]]"));
  EXPECT_TRUE(out->warnings.empty());
  EXPECT_NE(out->toml.find("uri = \"socks5://u:p@127.0.0.1:1080\""), std::string::npos);
}

TEST(TessalTranslate, WarningsInTheirExactOrder) {
  char path[] = "/tmp/wayvane-tessal-rulefile-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "a\\.example -> block\n(?=b)c -> block\nd -> allow\ne( -> block\n";
  const auto out = translated({"-l",
                               "socks5://u:p@127.0.0.1:1080",
                               "-l",
                               "bind://127.0.0.1:9000",
                               "-b",
                               "first",
                               "--rulefile",
                               path,
                               "-b",
                               "last",
                               "-v",
                               "--bogus",
                               "-a",
                               "3",
                               "-s",
                               "nope",
                               "-log",
                               "x.log",
                               "--pac",
                               "-r",
                               "socks5://127.0.0.1:1"});
  std::filesystem::remove(path);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"rulefile-backtracking",
       "line 2: pattern '(?=b)c' compiled with the backtracking regex engine (look-around and "
       "back-references enabled)"},
      {"rulefile-partial",
       "line 3: complex rule 'd' -> 'allow' cannot be auto-translated; use wayvane TOML [[rules]] "
       "with structured matchers"},
      {"rulefile-read", ""},  // the engine's text follows the prefix checked below
      {"verbose-mode",
       "tessal -v flag detected; set the environment variable WAYVANE_LOG=debug for the same "
       "effect (events are written to standard error)"},
      {"alive-check",
       "tessal -a 3 (alive check interval) maps to wayvane health probes; health.interval = "
       "\"3s\" is set on each generated [[upstreams]] entry"},
      {"scheduler", "tessal scheduler 'nope' is not recognized; using first-available"},
      {"log-file",
       "tessal --log flag detected; wayvane writes its events to standard error (when WAYVANE_LOG "
       "names a level); redirect standard error with the shell to log into a file"},
      {"pac-serving",
       "tessal --pac flag detected; configure PAC serving in wayvane TOML admin.pac block"},
      {"credential-in-toml",
       "Listener 'tessal-local-0' has plaintext credentials in generated TOML"},
      {"reverse-server-external-bind",
       "Reverse server 'tessal-reverse-server-1': tessal gives one address; control connections "
       "are accepted on 127.0.0.1:9000 and external clients on 127.0.0.1:9001"},
      {"unknown-flag", "unrecognized flag '--bogus'; it will be ignored in translation"},
  };
  ASSERT_EQ(out.warnings.size(), expected.size()) << ::testing::PrintToString(codes(out.warnings));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.warnings[i].code, expected[i].first) << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(out.warnings[i].message, expected[i].second) << i;
    }
  }
  EXPECT_TRUE(out.warnings[2].message.starts_with(
      "line 4: failed to compile regex 'e(': failed to compile regex 'e(': "))
      << out.warnings[2].message;
  // Block patterns in option order, the rule file's in between.
  for (const char* fragment :
       {"id = \"tessal-block-0\"\nany = false\nhost_regex = \"first\"",
        "id = \"tessal-block-1\"\nany = false\nhost_regex = \"a\\\\.example\"",
        "id = \"tessal-block-3\"\nany = false\nhost_regex = \"last\""}) {
    EXPECT_NE(out.toml.find(fragment), std::string::npos) << fragment << "\n" << out.toml;
  }
  // The look-ahead pattern cannot be a host rule here: left out, and said so.
  EXPECT_EQ(out.toml.find("tessal-block-2"), std::string::npos);
  EXPECT_EQ(out.unsupported,
            (std::vector<UnsupportedFeature>{
                {"block-regex-backtracking",
                 "block pattern '(?=b)c' needs the backtracking regex engine (look-around or "
                 "back-references), which host rules do not support; rule 'tessal-block-2' is left "
                 "out"}}));
  EXPECT_NE(out.toml.find("[upstreams.health]\ninterval = \"3s\""), std::string::npos);
  EXPECT_NE(out.toml.find("scheduler = \"first-available\""), std::string::npos);
}

TEST(TessalTranslate, RuleFileThatCannotBeRead) {
  const auto out = translated({"-l", "socks5://h:1", "--rulefile", "/nonexistent/r.txt"});
  ASSERT_FALSE(out.warnings.empty());
  EXPECT_EQ(out.warnings[0],
            (CompatWarning{"rulefile-read",
                           "failed to load rulefile '/nonexistent/r.txt': failed to read "
                           "'/nonexistent/r.txt': No such file or directory (os error 2); "
                           "configure rules in wayvane TOML instead"}));
}

// No record shows a password, however its hop places the '@': every record
// renders the hops as the grammar that parsed them found them, redacted.
TEST(TessalTranslate, RecordsShowNoPassword) {
  const Args cases[] = {
      {"-l", "socks5://127.0.0.1:0", "-r",
       "http+in://?rule=r2:Pw@127.0.0.1:49037__https://u:p@__socks5://"},
      {"-l", "socks5://127.0.0.1:0", "-r", "socks5://a:1__ssh://:22?rule=r2:Pw@h:1"},
      {"-l", "socks5://127.0.0.1:0", "-r", "ws://:1?rule=r2:Pw@h:1"},
      {"-l", "socks5+in://?rule=r2:Pw@127.0.0.1:1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const auto out = translate(args);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_FALSE(out->warnings.empty() && out->unsupported.empty());
    for (const auto& record : out->warnings)
      EXPECT_EQ(record.message.find("Pw"), std::string::npos) << record.message;
    for (const auto& record : out->unsupported) {
      EXPECT_EQ(record.message.find("Pw"), std::string::npos) << record.message;
    }
  }
  const auto chain = translated({"-l", "socks5://127.0.0.1:0", "-r",
                                 "http+in://?rule=r2:Pw@127.0.0.1:49037__https://u:p@__socks5://"});
  ASSERT_EQ(chain.unsupported.size(), 1u);
  EXPECT_EQ(chain.unsupported[0].message,
            "chain 'http+in://****:****@127.0.0.1:49037__https://****:****@:0__socks5://:0' "
            "contains backward (+in) hops; multi-hop backward chain composition is not "
            "supported");
}

TEST(TessalTranslate, Errors) {
  const std::pair<Args, const char*> cases[] = {
      {{}, "invalid tessal arguments: no local listener specified (use -l or positional args)"},
      {{"-r", "socks5://a:1"},
       "invalid tessal arguments: no local listener specified (use -l or positional args)"},
      {{"-l"}, "missing required argument: -l requires a value"},
      {{"-l", "http://h:1", "--udp-listen"},
       "missing required argument: --udp-listen requires a value"},
      {{"-l", "-r"}, "invalid URI: missing scheme in URI: -r"},
      {{"-l", "http://h:1", "-r", "a,b"},
       "invalid URI: semicolon and comma are not chain separators in tessal; use '__' (double "
       "underscore) to separate hops: a,b"},
      {{"-l", "ftp://h", "-r", "bad"}, "unsupported protocol: ftp"},
      {{"-l", "http://h:1", "-ur", "nope"},
       "invalid tessal arguments: invalid UDP remote URI 'nope': invalid URI: missing scheme in "
       "URI: nope"},
  };
  for (const auto& [args, text] : cases) {
    auto out = translate(args);
    ASSERT_FALSE(out) << ::testing::PrintToString(args);
    EXPECT_EQ(out.error().to_string(), text);
  }
}

TEST(TessalArgs, Parse) {
  const struct {
    Args args;
    TessalArgs parsed;
  } cases[] = {
      {{}, {}},
      {{"a", "b", "c"}, {{"a"}, {"b", "c"}, {}}},
      {{"-l", "a", "b"}, {{"a"}, {"b"}, {}}},
      {{"a", "-l", "b"}, {{"a", "b"}, {}, {}}},
      {{""}, {{""}, {}, {}}},
      {{"-v", "-vvv", "-vvvv", "--verbose", "--ssl=a.pem", "--ssl", "a.pem", "-"},
       {{}, {}, {"verbose", "verbose", "-vvvv", "--verbose", "--ssl=a.pem", "ssl=a.pem", "-"}}},
      {{"-ul", "0.0.0.0:1080", "-ur",   "-x",        "-s",    "rr",     "-a",
        "",    "-b",           "x",     "-rulefile", "f",     "--log",  "l",
        "-d",  "--daemon",     "--pac", "--sys",     "--get", "--test", "--reuse"},
       {{},
        {},
        {"udp-listen=0.0.0.0:1080", "udp-remote=-x", "scheduler=rr", "alive=", "block=x",
         "rulefile=f", "log=l", "daemon", "daemon", "pac", "sys", "get", "test", "reuse"}}},
  };
  for (const auto& c : cases) {
    auto parsed = TessalArgs::parse(c.args);
    ASSERT_TRUE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->locals, c.parsed.locals);
    EXPECT_EQ(parsed->remotes, c.parsed.remotes);
    EXPECT_EQ(parsed->options, c.parsed.options);
  }
  auto unknown =
      TessalArgs::parse({"-vvvv", "--verbose", "--ssl=a.pem", "-v"})->unknown_flag_warnings();
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0].message, "unrecognized flag '-vvvv'; it will be ignored in translation");
  EXPECT_EQ(unknown[2].message,
            "unrecognized flag '--ssl=a.pem'; it will be ignored in translation");
}

TEST(TessalTranslate, HopUris) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h", "http+tls://h:443"},
      {"https+tls://h", "http+tls://h:443"},
      {"socks4a+ssl://h:1080?rule=x&rules_file=f", "socks4+tls://h:1080?rule=x"},
      {"socks5://u:p@ss@h:1", "socks5://u:p%40ss@h:1"},
      {"ss://aes-256-gcm:p a@h:1", "ss://aes-256-gcm:p%20a@h:1"},
      {"trojan://pw@h:1", "trojan://pw@h:1"},
      {"socks5://user@h:1", "socks5://:user@h:1"},  // no ':' makes it all password
      {"socks5://user:@h:1", "socks5://user:@h:1"},
      {"http://@h:1", "http://h:1"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      // Values are escaped so that the chain grammar reads them back: an
      // '@' in a rule would otherwise move the upstream.
      {"socks5://h:8080?rule=x@evil.example:9", "socks5://h:8080?rule=x%40evil.example%3A9"},
      {"socks5://u_1:p__w@h:1?rule=a_", "socks5://u%5F1:p%5F%5Fw@h:1?rule=a%5F"},
  };
  for (const auto& [input, expected] : cases) {
    auto uri = parse_tessal_uri(input);
    ASSERT_TRUE(uri) << input;
    EXPECT_EQ(build_config_uri(*uri), expected) << input;
  }
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  EXPECT_EQ(percent_encode("é:@/%"), "%C3%A9%3A%40%2F%25");
}

// What the translator writes into an upstream's `uri` reads back, through
// the TOML reader and the chain grammar, as exactly the hop it translated:
// protocol, TLS, host, port, credentials and rule, whatever bytes they hold.
TEST(TessalTranslate, UpstreamUrisReadBackAsTranslated) {
  using uri::ProtocolSpec;
  const std::pair<const char*, ProtocolSpec> schemes[] = {
      {"ss", ProtocolSpec::Shadowsocks}, {"shadowsocks", ProtocolSpec::Shadowsocks},
      {"socks4", ProtocolSpec::Socks4},  {"socks4a", ProtocolSpec::Socks4},
      {"socks5", ProtocolSpec::Socks5},  {"http", ProtocolSpec::Http},
      {"https", ProtocolSpec::Http},     {"trojan", ProtocolSpec::Trojan},
  };
  const std::vector<std::string> hostile = {
      "@",
      ":",
      "/",
      "?",
      "#",
      "%",
      "%41",
      ",",
      "[",
      "]",
      " ",
      "_",
      "__",
      "a_",
      "&rule=x",
      "\u00e9\u4e2d",
      "p@ss:w/rd?#%,[] __\u00e9",
  };
  const std::vector<std::string> hosts = {
      "h", "proxy.example", "10.0.0.1", "::1", "h/x", "h#x", "h%41", "h x", "h,x", "h\u00e9", "h_"};
  const auto hop = [](std::string scheme, std::string host, std::uint16_t port) {
    TessalUri uri;
    uri.scheme = std::move(scheme);
    uri.host = std::move(host);
    uri.port = port;
    return uri;
  };
  std::vector<TessalUri> cases;
  for (const auto& [scheme, protocol] : schemes) {
    for (const auto& host : hosts) cases.push_back(hop(scheme, host, 1080));
    for (const auto& value : hostile) {
      auto both = hop(scheme, "h", 1);
      both.username = "u" + value;
      both.password = value;
      both.rule = value;
      cases.push_back(both);
      auto password_only = hop(scheme, "h", 2);
      password_only.username = "";
      password_only.password = value;
      password_only.tls = true;
      cases.push_back(password_only);
      auto user_only = hop(scheme, "h", 3);
      user_only.username = value;
      user_only.password = "";
      user_only.rules_file = value;  // dropped
      cases.push_back(user_only);
    }
    auto empty = hop(scheme, "h", 4);
    empty.username = "";
    empty.password = "";
    cases.push_back(empty);
  }
  // One chain of every case, and each case alone.
  std::vector<TessalChain> chains{TessalChain{cases}};
  for (const auto& c : cases) chains.push_back(TessalChain{{c}});

  for (const auto& chain : chains) {
    auto out = translate_from_uris({}, {chain}, {});
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->unsupported.empty()) << out->unsupported.front().message;
    auto document = config::model::ConfigFile::deserialize(out->toml);
    ASSERT_TRUE(document) << out->toml;
    const std::string& written = document->upstreams.value().at(0).uri;
    auto parsed = uri::parse_proxy_chain(written);
    ASSERT_TRUE(parsed) << written << ": " << parsed.error().to_string();
    ASSERT_EQ(parsed->hops.size(), chain.hops.size()) << written;
    for (std::size_t i = 0; i < chain.hops.size(); ++i) {
      const TessalUri& in = chain.hops[i];
      const uri::ProxyHopSpec& back = parsed->hops[i];
      SCOPED_TRACE(written);
      const auto protocol = std::ranges::find(schemes, in.scheme, [](const auto& row) {
                              return std::string_view(row.first);
                            })->second;
      EXPECT_EQ(back.protocols, std::vector<ProtocolSpec>{protocol});
      EXPECT_EQ(back.tls, in.tls || in.scheme == "https");
      EXPECT_EQ(back.host, in.host);
      EXPECT_EQ(back.port, in.port);
      const std::string user = in.username.value_or("");
      const std::string password = in.password.value_or("");
      if (user.empty() && password.empty()) {
        EXPECT_FALSE(back.credentials);
      } else {
        EXPECT_EQ(back.credentials, (uri::CredentialSpec{user, password}));
      }
      EXPECT_EQ(back.rule, in.rule);
    }
  }
}

// Endpoints that the service could not dial, or that would not read back
// as the same endpoint, are refused at translation with a record, for
// remote chains and UDP remotes alike.
TEST(TessalTranslate, UndialableUpstreamsAreRefused) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-l", "socks5://h:1", "-r", "socks5://h:0"},
       "Upstream 'socks5://h:0' has port 0; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-r", "socks5://:1080"},
       "Upstream 'socks5://:1080' has an empty host; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-r", "socks5://u:p@"},
       "Upstream 'socks5://****:****@:0' has an empty host; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-r", "socks5://a[b:1"},
       "Upstream 'socks5://a[b:1' has '[' or ']' in its host; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-r", "http://p:1__socks5://a]b:1"},
       "Upstream 'socks5://a]b:1' has '[' or ']' in its host; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-ur", "socks5://h__x:1"},
       "UDP upstream 'socks5://h__x:1' has '__' in its host; it cannot be dialed"},
      {{"-l", "socks5://h:1", "-ur", "ss://m:p@:8388"},
       "UDP upstream 'ss://****:****@:8388' has an empty host; it cannot be dialed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto out = translated(c.args);
    EXPECT_EQ(out.unsupported, (std::vector<UnsupportedFeature>{{"upstream-endpoint", c.message}}));
    EXPECT_EQ(out.toml.find("[[upstreams]]"), std::string::npos) << out.toml;
  }
}

TEST(TessalTranslate, UdpListenAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "0.0.0.0:0"},
      {":", "0.0.0.0:0"},
      {"bogus://x", "0.0.0.0:0"},
      {":5353", "0.0.0.0:5353"},
      {"5353", "0.0.0.0:5353"},
      {"socks5://:5353", "0.0.0.0:5353"},
      {"socks5://", "0.0.0.0:0"},
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {"socks5://[::1]:53", "[::1]:53"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(parse_udp_listen_addr(value), expected) << value;
}

// Every document the translator makes for these command lines loads through
// the configuration pipeline (read, parse, validate, compile).
TEST(TessalTranslate, EveryDocumentLoads) {
  const auto pki = testing::TestPki::create();
  ASSERT_TRUE(pki.ok);
  ASSERT_TRUE(pki.sh("cat server.crt server.key > both.pem"));
  const std::string cert = pki.path("server.crt");
  const std::string both = pki.path("both.pem");
  const std::string key = pki.path("server.key");
  const Args corpus[] = {
      {"-l", "http://u:p@0.0.0.0:8080", "-r", "socks5://a:1", "-r", "http://b:2__socks5://c:3"},
      {"-l", "http://u:p@0.0.0.0:8080"},
      {"-l", "socks5://127.0.0.1:1080", "-l", "socks4a://127.0.0.1:1081", "-l",
       "https://127.0.0.1:1082", "-r", "https://u:p@proxy.example:8443__socks4a://h:1"},
      {"-l", "socks5://:1080", "-r", "trojan://pw@h:443", "-r", "ss://aes-256-gcm:p@h:8388", "-s",
       "lc", "-a", "10"},
      {"-ul", ":5353"},
      {"-l", "socks5://127.0.0.1:1080", "-r", "socks5://h:1", "-r", "socks5://h:2", "-s", "rc"},
      {"-l", "socks5://127.0.0.1:1080", "-r", "socks5://h:1", "-s", "fa", "-a", "0"},
      {"-l", "socks5://127.0.0.1:1080", "-ul", "127.0.0.1:5353", "-ur", "socks5://u:p@h:1080",
       "-ur", "ss://aes-128-gcm:p@h:8388"},
      {"-l", "bind://u:p@127.0.0.1:9000", "-l", "listen://127.0.0.1:0"},
      {"-l", "socks5://:1080", "-r", "socks5+in+in://u:p@127.0.0.1:7000"},
      {"-l", "socks5://[::1]:1080", "-r", "socks5+in://127.0.0.1:7000"},
      {"-l", "http://0.0.0.0:8080", "-r", "direct://"},
      {"-l", "http://0.0.0.0:8080", "-r", "direct://", "-r", "socks5://h:1"},
      {"-l", "http://0.0.0.0:8080", "-r", "socks5://a:1__direct://x:1"},
      {"-l", "http://0.0.0.0:8080", "-ur", "direct://"},
      {"-l", "http://0.0.0.0:8080", "--pac"},
      {"-r", "socks5://h:1", "-ul", ":1", "--pac"},
      {"-l", "http://127.0.0.1:8080", "-b", "ads\\.", "-b", "^(?!www\\.).*\\.example$", "-b", ""},
      {"-l", "redir://127.0.0.1:8080"},
      {"-l", "unix:///tmp/wayvane-tessal.sock"},
      {"-l", "ss://aes-256-gcm:pw@127.0.0.1:8388"},
      {"-l", "http://127.0.0.1:8080", "--ssl", cert + "," + key},
      {"-l", "http://127.0.0.1:8080", "--ssl", both},
      {"-l", "trojan://pw@127.0.0.1:443", "--ssl", cert + "," + key},
      {"-l", "socks5://u:p@127.0.0.1:1080", "-r", "socks5://user@h:1", "-r", "http://@h:2"},
  };
  const auto path = std::filesystem::temp_directory_path() /
                    ("wayvane-tessal-load-" + std::to_string(::getpid()) + ".toml");
  for (const auto& args : corpus) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto out = translated(args);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out.toml;
    auto loaded = config::load_and_validate(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string() << "\n" << out.toml;
  }
  std::filesystem::remove(path);
  std::filesystem::remove_all(pki.dir);
}

}  // namespace
}  // namespace wayvane::tessal_compat
