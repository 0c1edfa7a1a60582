#include "wayvane/config/validate.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_util.h"

namespace wayvane::config {
namespace {

using testing::doc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::rendered;

std::vector<std::string> errors_of(std::string_view text) {
  return rendered(validate_config(doc(text)));
}

struct Case {
  const char* name;
  std::string toml;
  std::vector<std::string> errors;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(errors_of(c.toml), c.errors) << c.name << "\n" << c.toml;
  }
}

constexpr std::string_view kSocksListener = R"(
[[listeners]]
name = "main"
bind = "127.0.0.1:1080"
protocols = ["socks5"]
)";

TEST(Validate, EmptyAndMinimalDocumentsAreValid) {
  EXPECT_THAT(errors_of(""), IsEmpty());
  EXPECT_THAT(errors_of(kSocksListener), IsEmpty());
  EXPECT_THAT(errors_of("version = 1\n"), IsEmpty());
}

TEST(Validate, VersionComesFirst) {
  auto errors = validate_config(doc("version = 2\n[process]\nlog_level = \"loud\"\n"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].kind(), ConfigError::Kind::UnsupportedVersion);
  EXPECT_EQ(errors[0].to_string(), "unsupported config version: 2");
  EXPECT_EQ(errors[1].to_string(),
            "configuration error at process.log_level: unknown log level: loud");
}

TEST(Validate, Listeners) {
  run({
      {"duplicate name reported at the second",
       std::string(kSocksListener) + std::string(kSocksListener),
       {"configuration error at listeners[1].name: listener 'main': duplicate listener name: "
        "main"}},
      {"unknown protocols in list order",
       R"([[listeners]]
name = "a"
bind = "127.0.0.1:1"
protocols = ["socks5", "foo", "bar", "h2"])",
       {"configuration error at listeners[0].protocols[1]: listener 'a': unknown protocol: foo",
        "configuration error at listeners[0].protocols[2]: listener 'a': unknown protocol: bar",
        "configuration error at listeners[0].protocols[3]: listener 'a': unknown protocol: h2"}},
      {"empty protocols",
       "[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1\"\nprotocols = []\n",
       {"configuration error at listeners[0].protocols: listener 'a': protocols must not be "
        "empty"}},
      {"auth table problems",
       R"([[listeners]]
name = "a"
bind = "127.0.0.1:1"
protocols = ["http"]
auth = { type = "basic", username = "" })",
       {"configuration error at listeners[0].auth.type: listener 'a': unknown auth type: basic",
        "configuration error at listeners[0].auth.username: listener 'a': auth requires a "
        "non-empty username",
        "configuration error at listeners[0].auth.password: listener 'a': auth requires at least "
        "one of password or password_env"}},
      {"empty password counts as present",
       R"([[listeners]]
name = "a"
bind = "127.0.0.1:1"
protocols = ["http"]
auth = { type = "password", username = "u", password = "" })",
       {}},
      {"connection limit",
       "[[listeners]]\nname = \"a\"\nbind = \"[::1]:0\"\nprotocols = [\"http\"]\n"
       "connection_limit = 0\n",
       {"configuration error at listeners[0].connection_limit: listener 'a': connection_limit "
        "must be greater than 0"}},
      {"bind text the start could not bind; unused on a Unix listener",
       "[[listeners]]\nname = \"a\"\nbind = \"localhost:1080\"\nprotocols = [\"http\"]\n"
       "[[listeners]]\nname = \"b\"\nbind = \"x\"\nprotocols = [\"http\"]\n"
       "unix = { path = \"/run/b.sock\" }\n",
       {"configuration error at listeners[0].bind: listener 'a': listener bind error on "
        "localhost:1080: invalid socket address syntax"}},
      {"udp table keys",
       R"([[listeners]]
name = "a"
bind = "127.0.0.1:1"
protocols = ["socks5"]
[listeners.udp]
bind = "localhost:53"
advertise = "10.0.0.1%eth0"
idle_timeout = "10 s"
target_idle_timeout = "5sec"
max_associations = 0
max_targets_per_association = 0
max_datagram_size = 256)",
       {"configuration error at listeners[0].udp.bind: listener 'a': invalid socket address: "
        "localhost:53",
        "configuration error at listeners[0].udp.advertise: listener 'a': invalid IP address: "
        "10.0.0.1%eth0",
        "configuration error at listeners[0].udp.idle_timeout: listener 'a': invalid duration: "
        "10 s",
        "configuration error at listeners[0].udp.target_idle_timeout: listener 'a': invalid "
        "duration: 5sec",
        "configuration error at listeners[0].udp.max_associations: listener 'a': must be greater "
        "than 0",
        "configuration error at listeners[0].udp.max_targets_per_association: listener 'a': must "
        "be greater than 0",
        "configuration error at listeners[0].udp.max_datagram_size: listener 'a': must be between "
        "257 and 65535, got 256"}},
      {"datagram size above the range",
       std::string(kSocksListener) + "[listeners.udp]\nmax_datagram_size = 65536\n",
       {"configuration error at listeners[0].udp.max_datagram_size: listener 'main': must be "
        "between 257 and 65535, got 65536"}},
      {"datagram size bounds pass",
       std::string(kSocksListener) + "[listeners.udp]\nmax_datagram_size = 257\n" +
           "[[listeners]]\nname = \"b\"\nbind = \"127.0.0.1:2\"\nprotocols = [\"socks5\"]\n" +
           "[listeners.udp]\nmax_datagram_size = 65535\n",
       {}},
      {"trojan without tls and table",
       "[[listeners]]\nname = \"t\"\nbind = \"0.0.0.0:443\"\nprotocols = [\"trojan\"]\n",
       {"configuration error at listeners[0].tls: listener 't': trojan protocol requires TLS "
        "configuration ([listeners.tls])",
        "configuration error at listeners[0].trojan: listener 't': trojan protocol requires "
        "[listeners.trojan] section with password"}},
      {"trojan table without the protocol is still checked",
       R"([[listeners]]
name = "t"
bind = "127.0.0.1:1"
protocols = ["http"]
trojan = { password = "", fallback = "no-port" })",
       {"configuration error at listeners[0].trojan.password: listener 't': trojan password must "
        "not be empty",
        "configuration error at listeners[0].trojan.fallback: listener 't': invalid fallback "
        "address format: 'no-port' (expected host:port)"}},
  });
}

// A Shadowsocks method or password the service cannot use is refused here:
// the listener would start and fail every client without saying why.
TEST(Validate, ShadowsocksTables) {
  const auto ss = [](std::string_view table, std::string_view extra = "") {
    return fmt::format(
        "[[listeners]]\nname = \"ss-in\"\nbind = \"127.0.0.1:1\"\nprotocols = "
        "[\"shadowsocks\"]\nshadowsocks = {}\n{}",
        table, extra);
  };
  constexpr std::string_view kAead =
      "use an AEAD method (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)";
  run({
      {"the three methods in any case",
       ss(R"({ method = "AES-128-GCM", password = "p" })") +
           R"([[listeners]]
name = "b"
bind = "127.0.0.1:2"
protocols = ["shadowsocks"]
shadowsocks = ["chacha20-ietf-poly1305", "p"])",
       {}},
      {"unknown method",
       ss(R"({ method = "aes-192-gcm", password = "p" })"),
       {fmt::format("configuration error at listeners[0].shadowsocks.method: listener 'ss-in': "
                    "unsupported shadowsocks method 'aes-192-gcm'; {}",
                    kAead)}},
      {"legacy method",
       ss(R"({ method = "RC4-MD5", password = "p" })"),
       {fmt::format("configuration error at listeners[0].shadowsocks.method: listener 'ss-in': "
                    "legacy stream cipher 'RC4-MD5' is not supported; {}",
                    kAead)}},
      {"empty method and empty password",
       ss(R"({ method = "", password = "" })"),
       {"configuration error at listeners[0].shadowsocks.method: listener 'ss-in': shadowsocks "
        "method must not be empty",
        "configuration error at listeners[0].shadowsocks.password: listener 'ss-in': shadowsocks "
        "password must not be empty"}},
      {"the standalone UDP relay's method",
       ss(R"({ method = "chacha20", password = "p" })",
          "[listeners.udp]\nmode = \"shadowsocks_udp\"\nbind = \"127.0.0.1:0\"\n"),
       {fmt::format("configuration error at listeners[0].shadowsocks.method: listener 'ss-in': "
                    "unsupported shadowsocks method 'chacha20'; {}",
                    kAead)}},
      {"a table without the protocol is still checked",
       std::string(kSocksListener) +
           "shadowsocks = { method = \" aes-256-gcm\", password = \"p\" }\n",
       {fmt::format("configuration error at listeners[0].shadowsocks.method: listener 'main': "
                    "unsupported shadowsocks method ' aes-256-gcm'; {}",
                    kAead)}},
      {"the protocol without a table",
       "[[listeners]]\nname = \"ss\"\nbind = \"127.0.0.1:1\"\nprotocols = [\"shadowsocks\"]\n",
       {"configuration error at listeners[0].shadowsocks: listener 'ss': shadowsocks protocol "
        "requires [listeners.shadowsocks] section with method and password"}},
  });
}

TEST(Validate, UpstreamsAndGroups) {
  run({
      {"upstream rows in order",
       R"([[upstreams]]
id = "a"
uri = "socks5://127.0.0.1:1080"
[[upstreams]]
id = "a"
uri = "nope://x"
[upstreams.health]
mode = "http"
interval = "5 s"
timeout = "x"
failures_to_unhealthy = 0
successes_to_healthy = 0
initial_state = "Healthy"
[upstreams.h2]
max_concurrent_streams = 0
pool_size = 0
idle_timeout = "1"
keepalive_interval = "1 m"
keepalive_timeout = "-1s"
stream_receive_window = 0
connection_receive_window = 0
max_frame_size = 0
max_header_list_size = 0)",
       {"configuration error at upstreams[1].id: upstream 'a': duplicate upstream ID: a",
        "configuration error at upstreams[1].uri: upstream 'a': invalid upstream URI: nope://x: "
        "unsupported protocol: nope",
        "configuration error at upstreams[1].health.mode: upstream 'a': unknown health mode "
        "'http', must be one of: tcp_connect",
        "configuration error at upstreams[1].health.interval: upstream 'a': invalid duration: 5 s",
        "configuration error at upstreams[1].health.timeout: upstream 'a': invalid duration: x",
        "configuration error at upstreams[1].health.failures_to_unhealthy: upstream 'a': must be "
        "greater than 0",
        "configuration error at upstreams[1].health.successes_to_healthy: upstream 'a': must be "
        "greater than 0",
        "configuration error at upstreams[1].health.initial_state: upstream 'a': unknown state "
        "'Healthy', must be one of: unknown, healthy, unhealthy, disabled",
        "configuration error at upstreams[1].h2.max_concurrent_streams: upstream 'a': must be "
        "greater than 0",
        "configuration error at upstreams[1].h2.pool_size: upstream 'a': must be greater than 0",
        "configuration error at upstreams[1].h2.idle_timeout: upstream 'a': invalid duration: 1",
        "configuration error at upstreams[1].h2.keepalive_interval: upstream 'a': invalid "
        "duration: 1 m",
        "configuration error at upstreams[1].h2.keepalive_timeout: upstream 'a': invalid "
        "duration: -1s",
        "configuration error at upstreams[1].h2.stream_receive_window: upstream 'a': must be "
        "greater than 0",
        "configuration error at upstreams[1].h2.connection_receive_window: upstream 'a': must be "
        "greater than 0",
        "configuration error at upstreams[1].h2.max_frame_size: upstream 'a': must be greater "
        "than 0",
        "configuration error at upstreams[1].h2.max_header_list_size: upstream 'a': must be "
        "greater than 0"}},
      {"group rows",
       R"([[upstreams]]
id = "u1"
uri = "socks5://127.0.0.1:1080"
[[upstream_groups]]
id = "g"
members = ["u1", "missing"]
scheduler = "random-choice"
fallback = "Direct"
[[upstream_groups]]
id = "g"
members = [])",
       {"configuration error at upstream_groups[0].scheduler: group 'g': unknown scheduler: "
        "random-choice",
        "configuration error at upstream_groups[0].fallback: group 'g': unknown fallback: Direct",
        "configuration error at upstream_groups[0].members[1]: group 'g': member 1 references "
        "unknown upstream: missing",
        "configuration error at upstream_groups[1].id: group 'g': duplicate group ID: g",
        "configuration error at upstream_groups[1].members: group 'g': upstream group must have "
        "at least one member"}},
      {"without upstreams every member is unknown",
       "[[upstream_groups]]\nid = \"g\"\nmembers = [\"a\", \"b\"]\n",
       {"configuration error at upstream_groups[0].members[0]: group 'g': member 0 references "
        "unknown upstream: a",
        "configuration error at upstream_groups[0].members[1]: group 'g': member 1 references "
        "unknown upstream: b"}},
  });
}

// An upstream URI the parser refuses is shown (credentials masked) with the
// parser's reason.
TEST(Validate, UpstreamUriReasons) {
  const auto upstream = [](std::string_view uri) {
    return fmt::format("[[upstreams]]\nid = \"u\"\nuri = \"{}\"\n", uri);
  };
  const auto error = [](std::string_view shown, std::string_view reason) {
    return fmt::format(
        "configuration error at upstreams[0].uri: upstream 'u': invalid upstream URI: {}: {}",
        shown, reason);
  };
  run({
      {"port 0",
       upstream("socks5://127.0.0.1:0"),
       {error("socks5://127.0.0.1:0", "invalid port: port cannot be 0")}},
      {"port 0 with credentials",
       upstream("socks5://user:secret@127.0.0.1:0"),
       {error("socks5://****:****@127.0.0.1:0", "invalid port: port cannot be 0")}},
      {"no host", upstream("socks5://"), {error("socks5://", "missing host")}},
      {"no port",
       upstream("http://127.0.0.1"),
       {error("http://127.0.0.1", "invalid URI format: hop 0: missing port")}},
      {"second hop",
       upstream("http://127.0.0.1:8080__socks5://h:99999"),
       {error("http://127.0.0.1:8080__socks5://h:99999",
              "invalid port: 99999: number too large to fit in target type")}},
      {"credentials before the scheme",
       upstream("user:secret@socks5://h:1"),
       {error("****:****@socks5://h:1", "unsupported protocol: ****")}},
      {"no scheme",
       upstream("127.0.0.1:1080"),
       {error("127.0.0.1:1080",
              "invalid URI format: hop 0: missing scheme (expected protocol://)")}},
  });
}

TEST(Validate, Rules) {
  const std::string groups = R"([[upstreams]]
id = "u"
uri = "socks5://127.0.0.1:1080"
[[upstream_groups]]
id = "g"
members = ["u"]
)";
  run({
      {"two matchers",
       "[[rules]]\nid = \"r\"\nhost_exact = \"a\"\nhost_suffix = \"b\"\ndirect = true\n",
       {"configuration error at rules[0].matcher: rule 'r': rule must have exactly one matcher "
        "field"}},
      {"any false does not count",
       "[[rules]]\nid = \"r\"\nany = false\nhost_exact = \"a\"\ndirect = true\n",
       {}},
      {"any true counts",
       "[[rules]]\nid = \"r\"\nany = true\nhost_exact = \"a\"\ndirect = true\n",
       {"configuration error at rules[0].matcher: rule 'r': rule must have exactly one matcher "
        "field"}},
      {"no matcher at all passes", "[[rules]]\nid = \"r\"\ndirect = true\n", {}},
      {"bad host regex",
       "[[rules]]\nid = \"r\"\nhost_regex = \"(\"\ndirect = true\n",
       {"configuration error at rules[0].host_regex: rule 'r': invalid host regex: ("}},
      {"match hides the plain matchers",
       "[[rules]]\nid = \"r\"\nhost_regex = \"(\"\nhost_exact = \"x\"\nmatch = { host_suffix = "
       "\"a\" }\ndirect = true\n",
       {}},
      {"direct false and a group are two actions",
       groups + "[[rules]]\nid = \"r\"\ndirect = false\nupstream_group = \"g\"\n",
       {"configuration error at rules[0].action: rule 'r': rule must have exactly one action "
        "field"}},
      {"no action",
       "[[rules]]\nid = \"r\"\n",
       {"configuration error at rules[0].action: rule 'r': rule must have exactly one action "
        "field"}},
      {"unknown group and reject reason",
       "[[rules]]\nid = \"r\"\nupstream_group = \"nope\"\n[[rules]]\nid = \"s\"\nreject = "
       "\"Blocked\"\n",
       {"configuration error at rules[0].upstream_group: rule 'r': action references unknown "
        "upstream group: nope",
        "configuration error at rules[1].reject: rule 's': unknown reject reason: Blocked"}},
  });
}

TEST(Validate, MatchExpressionPaths) {
  run({
      {"leaf directly under the rule has no .match segment",
       R"([[rules]]
id = "r"
direct = true
[rules.match]
host_regex = "("
destination_cidr = "10.0.0.0"
source_cidr = "10.0.0.0/33"
destination_port_range = [443, 80]
destination_port_set = []
protocol = "h2")",
       {"configuration error at rules[0].host_regex: rule 'r': invalid regex: (",
        "configuration error at rules[0].destination_cidr: rule 'r': invalid CIDR: 10.0.0.0",
        "configuration error at rules[0].source_cidr: rule 'r': invalid CIDR: 10.0.0.0/33",
        "configuration error at rules[0].destination_port_range: rule 'r': start (443) must be "
        "<= end (80)",
        "configuration error at rules[0].destination_port_set: rule 'r': must not be empty",
        "configuration error at rules[0].protocol: rule 'r': unknown protocol: h2"}},
      {"three-element range",
       "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { destination_port_range = [1, 2, 3] }\n",
       {"configuration error at rules[0].destination_port_range: rule 'r': must have exactly 2 "
        "elements [start, end]"}},
      {"composites nest their paths",
       R"([[rules]]
id = "r"
direct = true
[rules.match]
all = [{ host_regex = "(" }, { any_of = [] }, { not = { destination_cidr = "x" } }])",
       {"configuration error at rules[0].match.all[0].host_regex: rule 'r': invalid regex: (",
        "configuration error at rules[0].match.all[1].match.any_of: rule 'r': must not be empty",
        "configuration error at rules[0].match.all[2].match.not.destination_cidr: rule 'r': "
        "invalid CIDR: x"}},
      {"unchecked leaf keys and an unknown transport pass validation",
       "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { transport = \"UDP\", listener = \"x\" }\n",
       {}},
  });
}

TEST(Validate, TimeoutsProcessAdminRouting) {
  run({
      {"timeouts and process",
       R"([timeouts]
handshake = "10"
connect = "10 s"
[process]
log_level = "Info"
log_format = "anything"
shutdown_grace = "forever")",
       {"configuration error at timeouts.handshake: invalid duration: 10",
        "configuration error at timeouts.connect: invalid duration: 10 s",
        "configuration error at process.log_level: unknown log level: Info",
        "configuration error at process.shutdown_grace: invalid duration: forever"}},
      {"admin",
       R"([admin]
bind = "localhost:9090"
enabled = false
[admin.pac]
path = "pac"
proxy = "anything"
[[admin.static_content]]
path = "/-/custom"
[[admin.static_content]]
path = "x"
body = ""
[[admin.static_content]]
path = "/metrics"
[[admin.static_content]]
path = "/metrics"
[[admin.static_content]]
path = "")",
       {"configuration error at admin.bind: invalid bind address: localhost:9090",
        "configuration error at admin.pac.path: PAC path must start with '/': pac",
        "configuration error at admin.static_content[1].path: static path must start with '/': x",
        "configuration error at admin.static_content[1].body: static body must be non-empty if "
        "provided",
        "configuration error at admin.static_content[2].path: static path collides with reserved "
        "admin endpoint: /metrics",
        "configuration error at admin.static_content[3].path: duplicate static path: /metrics",
        "configuration error at admin.static_content[3].path: static path collides with reserved "
        "admin endpoint: /metrics",
        "configuration error at admin.static_content[4].path: static path must start with '/': "}},
      {"empty pac path",
       "[admin.pac]\npath = \"\"\nproxy = \"p\"\n",
       {"configuration error at admin.pac.path: PAC path must start with '/': "}},
      {"routing default",
       "[routing]\ndefault = \"Direct\"\n",
       {"configuration error at routing.default: unknown upstream group or action: Direct"}},
      {"routing default naming a group",
       "[[upstreams]]\nid = \"u\"\nuri = \"http://127.0.0.1:8080\"\n[[upstream_groups]]\nid = "
       "\"g\"\nmembers = [\"u\"]\n[routing]\ndefault = \"g\"\n",
       {}},
      {"reject and direct are actions", "[routing]\ndefault = \"reject\"\n", {}},
  });
}

// A reconnect delay of no whole millisecond would retry an unreachable
// server in a tight loop; the compiler reports texts that are no durations.
TEST(Validate, ReverseClientReconnectDelays) {
  const auto client = [](std::string_view initial, std::string_view max) {
    return fmt::format(
        "[[reverse_clients]]\nid = \"rc\"\nserver_addr = \"127.0.0.1:7000\"\n"
        "reconnect_initial = \"{}\"\nreconnect_max = \"{}\"\n",
        initial, max);
  };
  run({
      {"zero initial",
       client("0s", "30s"),
       {"configuration error at reverse_clients[0].reconnect_initial: reverse client 'rc': must "
        "be at least 1ms"}},
      {"below a millisecond",
       client("999us", "0ms"),
       {"configuration error at reverse_clients[0].reconnect_initial: reverse client 'rc': must "
        "be at least 1ms",
        "configuration error at reverse_clients[0].reconnect_max: reverse client 'rc': must be at "
        "least 1ms"}},
      {"second client",
       client("1s", "30s") + client("1ms", "0ns"),
       {"configuration error at reverse_clients[1].reconnect_max: reverse client 'rc': must be at "
        "least 1ms"}},
      {"one millisecond each", client("1ms", "1000us"), {}},
      {"not durations", client("soon", "0"), {}},
  });
}

// A PING that has no time to be answered would take every HTTP/2
// connection out of use at its first check.
TEST(Validate, H2KeepaliveTimeout) {
  const auto upstream = [](std::string_view timeout) {
    return fmt::format(
        "[[upstreams]]\nid = \"u\"\nuri = \"h2://127.0.0.1:8443\"\n"
        "h2 = {{ keepalive_interval = \"0s\", keepalive_timeout = \"{}\" }}\n",
        timeout);
  };
  run({
      {"zero",
       upstream("0s"),
       {"configuration error at upstreams[0].h2.keepalive_timeout: upstream 'u': must be at least "
        "1ms"}},
      {"below a millisecond",
       upstream("500us"),
       {"configuration error at upstreams[0].h2.keepalive_timeout: upstream 'u': must be at least "
        "1ms"}},
      {"one millisecond", upstream("1ms"), {}},
  });
}

// Several independent mistakes: every one is reported, in section order.
TEST(Validate, EveryMistakeOfADocumentInOrder) {
  EXPECT_EQ(errors_of(R"(
[process]
log_level = "verbose"

[timeouts]
connect = "30"

[[listeners]]
name = "a"
bind = "127.0.0.1:1080"
protocols = ["socks6"]

[[listeners]]
name = "a"
bind = "127.0.0.1:1081"
protocols = ["http"]

[[upstreams]]
id = "up"
uri = "ftp://x"

[[upstream_groups]]
id = "g"
members = ["up", "ghost"]

[[rules]]
id = "r1"
upstream_group = "nowhere"

[admin]
bind = "nowhere"

[routing]
default = "elsewhere"
)"),
            (std::vector<std::string>{
                "configuration error at listeners[0].protocols[0]: listener 'a': unknown protocol: "
                "socks6",
                "configuration error at listeners[1].name: listener 'a': duplicate listener name: "
                "a",
                "configuration error at upstreams[0].uri: upstream 'up': invalid upstream URI: "
                "ftp://x: unsupported protocol: ftp",
                "configuration error at upstream_groups[0].members[1]: group 'g': member 1 "
                "references unknown upstream: ghost",
                "configuration error at rules[0].upstream_group: rule 'r1': action references "
                "unknown upstream group: nowhere",
                "configuration error at timeouts.connect: invalid duration: 30",
                "configuration error at process.log_level: unknown log level: verbose",
                "configuration error at admin.bind: invalid bind address: nowhere",
                "configuration error at routing.default: unknown upstream group or action: "
                "elsewhere",
            }));
}

// ---- UDP capability ---------------------------------------------------------

const std::string kUdpUpstreams = R"(
[[upstreams]]
id = "web-proxy"
uri = "http://127.0.0.1:8080"
[[upstreams]]
id = "socks"
uri = "socks5://127.0.0.1:1080"
[[upstreams]]
id = "chained-socks"
uri = "http://127.0.0.1:8080__socks5://127.0.0.1:1080"
[[upstream_groups]]
id = "http-only"
members = ["web-proxy"]
[[upstream_groups]]
id = "mixed"
members = ["web-proxy", "socks"]
[[upstream_groups]]
id = "two-hop"
members = ["chained-socks"]
)";

const std::string kUdpListener =
    "[[listeners]]\nname = \"s\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\nudp_enabled "
    "= true\n";

std::string udp_rule(std::string_view group, std::string_view match = "") {
  std::string rule = fmt::format("[[rules]]\nid = \"web\"\nupstream_group = \"{}\"\n", group);
  if (!match.empty()) rule += fmt::format("match = {}\n", match);
  return rule;
}

constexpr std::string_view kHttpOnlyError =
    "configuration error at rules[0].upstream_group: rule 'web': upstream group 'http-only' "
    "contains no UDP-capable upstreams but is referenced by a rule that could match UDP traffic";

TEST(ValidateUdp, RulesToGroupsWithoutUdpCapableMembers) {
  const std::string base = kUdpListener + kUdpUpstreams;
  run({
      {"no UDP listener, no error", kUdpUpstreams + udp_rule("http-only"), {}},
      {"rule without match", base + udp_rule("http-only"), {std::string(kHttpOnlyError)}},
      {"tcp-only leaf", base + udp_rule("http-only", "{ transport = \"tcp\" }"), {}},
      {"udp leaf",
       base + udp_rule("http-only", "{ transport = \"udp\" }"),
       {std::string(kHttpOnlyError)}},
      {"leaf without transport",
       base + udp_rule("http-only", "{ host_suffix = \"x\" }"),
       {std::string(kHttpOnlyError)}},
      {"all with one could-match member",
       base + udp_rule("http-only", "{ all = [{ transport = \"tcp\" }, { host_suffix = \"x\" }] }"),
       {std::string(kHttpOnlyError)}},
      {"not is not applied", base + udp_rule("http-only", "{ not = { transport = \"tcp\" } }"), {}},
      {"one one-hop socks5 member makes the group capable", base + udp_rule("mixed"), {}},
      {"a two-hop chain does not count",
       base + udp_rule("two-hop"),
       {"configuration error at rules[0].upstream_group: rule 'web': upstream group 'two-hop' "
        "contains no UDP-capable upstreams but is referenced by a rule that could match UDP "
        "traffic"}},
  });
}

TEST(ValidateUdp, UdpListenerDetection) {
  const std::string rule = kUdpUpstreams + udp_rule("http-only");
  const std::string listener =
      "[[listeners]]\nname = \"s\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n";
  EXPECT_EQ(errors_of(listener + "[listeners.udp]\n" + rule),
            std::vector<std::string>{std::string(kHttpOnlyError)});
  EXPECT_THAT(errors_of(listener + "[listeners.udp]\nenabled = false\n" + rule), IsEmpty());
}

TEST(ValidateUdp, DefaultRouteAndUndefinedGroups) {
  EXPECT_EQ(errors_of(kUdpListener + kUdpUpstreams + "[routing]\ndefault = \"ghost\"\n"),
            (std::vector<std::string>{
                "configuration error at routing.default: unknown upstream group or action: ghost",
                "configuration error at routing.default: upstream group 'ghost' contains no "
                "UDP-capable upstreams but is the default route while UDP listeners exist"}));
  EXPECT_THAT(errors_of(kUdpListener + kUdpUpstreams + "[routing]\ndefault = \"mixed\"\n"),
              IsEmpty());
  // Without an upstreams array the check does not run at all.
  EXPECT_EQ(errors_of(kUdpListener +
                      "[[upstream_groups]]\nid = \"g\"\nmembers = [\"x\"]\n[[rules]]\nid = "
                      "\"web\"\nupstream_group = \"g\"\n"),
            std::vector<std::string>{
                "configuration error at upstream_groups[0].members[0]: group 'g': member 0 "
                "references unknown upstream: x"});
}

TEST(ValidateUdp, CouldMatchUdpOfEmptyComposites) {
  auto expr = [](std::string_view match) {
    return *doc(fmt::format("[[rules]]\nid = \"r\"\ndirect = true\nmatch = {}\n", match))
                .rules->front()
                .match;
  };
  EXPECT_FALSE(matcher_could_match_udp(expr("{ all = [] }")));
  EXPECT_FALSE(matcher_could_match_udp(expr("{ any_of = [] }")));
  EXPECT_TRUE(matcher_could_match_udp(expr("{}")));
  EXPECT_FALSE(matcher_could_match_udp(expr("{ transport = \"reverse_tcp\" }")));
  EXPECT_TRUE(matcher_could_match_udp(expr("{ any_of = [{ transport = \"tcp\" }, {}] }")));
}

// ---- security review ------------------------------------------------------------

std::vector<std::string> warnings_of(std::string_view text) {
  return rendered(validate_config_security(doc(text)));
}

std::string listener(std::string_view bind, std::string_view extra = "") {
  return fmt::format("[[listeners]]\nname = \"l\"\nbind = \"{}\"\nprotocols = [\"socks5\"]\n{}\n",
                     bind, extra);
}

TEST(SecurityReview, Listeners) {
  for (const char* bind : {"127.0.0.1:1080", "127.8.9.10:1", "[::1]:1080"}) {
    EXPECT_THAT(warnings_of(listener(bind)), IsEmpty()) << bind;
  }
  for (const char* bind : {"0.0.0.0:1080", "[::]:1080", "192.168.1.2:1080", "localhost:1080",
                           "[::ffff:127.0.0.1]:1080"}) {
    EXPECT_EQ(warnings_of(listener(bind)),
              std::vector<std::string>{fmt::format(
                  "warning at listeners[0].bind: listener 'l' binds to {} without authentication "
                  "\u2014 this may expose the proxy to untrusted networks",
                  bind)});
  }
  EXPECT_THAT(warnings_of(listener("0.0.0.0:1", "auth = { type = \"x\" }")), IsEmpty());
  EXPECT_THAT(
      warnings_of(listener("0.0.0.0:1", "shadowsocks = { method = \"m\", password = \"\" }")),
      IsEmpty());
  EXPECT_THAT(warnings_of(listener("0.0.0.0:1", "trojan = { password = \"p\" }")), IsEmpty());
  EXPECT_EQ(warnings_of(listener("/run/x.sock", "unix = { path = \"/run/x.sock\" }")).size(), 1u);
}

// SOCKS4 carries no password, so credentials do not guard a listener that
// also accepts it; the service keeps serving it, the review says so.
TEST(SecurityReview, AuthenticatedListenerThatAcceptsSocks4) {
  const std::string both =
      "[[listeners]]\nname = \"mixed\"\nbind = \"0.0.0.0:1080\"\n"
      "protocols = [\"socks5\", \"socks4\"]\nauth = { type = \"x\" }\n";
  EXPECT_EQ(warnings_of(both),
            std::vector<std::string>{
                "warning at listeners[0].protocols: listener 'mixed' requires authentication but "
                "also accepts socks4, which carries no password \u2014 SOCKS4 clients are served "
                "without credentials"});
  const std::string loopback =
      both.substr(0, both.find("0.0.0.0")) + "127.0.0.1" + both.substr(both.find("0.0.0.0") + 7);
  EXPECT_EQ(warnings_of(loopback).size(), 1u);
  // Without credentials there is nothing to bypass.
  const std::string open =
      "[[listeners]]\nname = \"open\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks4\"]\n";
  EXPECT_THAT(warnings_of(open), IsEmpty());
}

TEST(SecurityReview, AdminAndReverseServersInOrder) {
  EXPECT_EQ(warnings_of("[admin]\nbind = \"0.0.0.0:9090\"\nenabled = false\n"),
            std::vector<std::string>{
                "warning at admin.bind: admin server binds to 0.0.0.0:9090 without authentication "
                "\u2014 this may expose admin endpoints to untrusted networks"});
  EXPECT_THAT(warnings_of("[admin]\nenabled = true\n"), IsEmpty());

  const std::string server =
      "[[reverse_servers]]\nid = \"rs\"\ncontrol_bind = \"0.0.0.0:7000\"\nexternal_bind = "
      "\"0.0.0.0:7001\"\n";
  EXPECT_THAT(warnings_of(server + "auth_username = \"u\"\nauth_password_env = \"X\"\n"),
              IsEmpty());
  EXPECT_THAT(warnings_of(server + "auth_username = \"\"\nauth_password = \"\"\n"), IsEmpty());
  const std::string expected =
      "warning at reverse_servers[0].control_bind: reverse server 'rs' control channel binds to "
      "0.0.0.0:7000 without authentication \u2014 any client can connect and request proxying";
  EXPECT_EQ(warnings_of(server + "auth_password = \"p\"\n"), std::vector<std::string>{expected});
  EXPECT_EQ(warnings_of(server + "auth_username = \"u\"\n"), std::vector<std::string>{expected});

  // Listeners, then admin, then reverse servers, whatever the document order.
  auto all = warnings_of(server + "[admin]\nbind = \"0.0.0.0:9090\"\n" + listener("0.0.0.0:1"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].starts_with("warning at listeners[0].bind"));
  EXPECT_TRUE(all[1].starts_with("warning at admin.bind"));
  EXPECT_TRUE(all[2].starts_with("warning at reverse_servers[0].control_bind"));
}

}  // namespace
}  // namespace wayvane::config
