// The configuration writer: exact layout for a few documents, and every
// document read back through the configuration reader into the same records.
#include <gtest/gtest.h>

#include "wayvane/config/model.h"
#include "wayvane/tessal_compat/records.h"

namespace wayvane::tessal_compat {
namespace {

namespace model = config::model;

// The reader's record for each written record: what the text must read back as.
model::ConfigFile expected_model(const ConfigToml& c) {
  model::ConfigFile file;
  file.version = c.version;
  std::vector<model::ListenerConfig> listeners;
  for (const auto& l : c.listeners) {
    model::ListenerConfig m;
    m.name = l.name;
    m.bind = l.bind;
    m.protocols = l.protocols;
    if (l.auth) m.auth = model::AuthConfig{l.auth->type, l.auth->username, l.auth->password, {}};
    if (l.udp) {
      m.udp.emplace();
      m.udp->mode = l.udp->mode;
      m.udp->bind = l.udp->bind;
    }
    if (l.shadowsocks) m.shadowsocks = {l.shadowsocks->method, l.shadowsocks->password};
    if (l.trojan) m.trojan = model::ListenerTrojanConfig{l.trojan->password, {}};
    if (l.transparent) m.transparent = {l.transparent->enabled, l.transparent->protocol};
    if (l.unix) m.unix = model::UnixListenerConfig{l.unix->path, l.unix->unlink_existing, {}};
    if (l.tls) m.tls = model::ListenerTlsConfig{l.tls->cert, l.tls->key.value_or(""), {}};
    listeners.push_back(std::move(m));
  }
  file.listeners = std::move(listeners);
  const auto maybe = [](auto items) {
    return items.empty() ? std::nullopt : std::optional(std::move(items));
  };
  std::vector<model::UpstreamConfig> upstreams;
  for (const auto& u : c.upstreams) {
    model::UpstreamConfig m{u.id, u.uri, {}, {}};
    if (u.health) {
      m.health.emplace();
      m.health->interval = u.health->interval;
    }
    upstreams.push_back(std::move(m));
  }
  file.upstreams = maybe(std::move(upstreams));
  std::vector<model::UpstreamGroupConfig> groups;
  for (const auto& g : c.upstream_groups)
    groups.push_back({g.id, g.scheduler, g.members, g.fallback});
  file.upstream_groups = maybe(std::move(groups));
  std::vector<model::RuleConfig> rules;
  for (const auto& r : c.rules) {
    model::RuleConfig m;
    m.id = r.id;
    m.any = r.any;
    if (!r.upstream_group.empty()) m.upstream_group = r.upstream_group;
    m.direct = r.direct;
    if (r.match) {
      model::LeafMatcher leaf;
      leaf.transport = r.match->transport;
      m.match = model::MatchExprConfig{model::Box<model::LeafMatcher>(leaf)};
    }
    m.host_regex = r.host_regex;
    m.reject = r.reject;
    rules.push_back(std::move(m));
  }
  file.rules = maybe(std::move(rules));
  std::vector<model::ReverseServerConfig> servers;
  for (const auto& s : c.reverse_servers) {
    model::ReverseServerConfig m;
    m.id = s.id;
    m.control_bind = s.control_bind;
    m.external_bind = s.external_bind;
    m.auth_username = s.auth_username;
    m.auth_password = s.auth_password;
    servers.push_back(std::move(m));
  }
  file.reverse_servers = maybe(std::move(servers));
  std::vector<model::ReverseClientConfig> clients;
  for (const auto& r : c.reverse_clients) {
    model::ReverseClientConfig m;
    m.id = r.id;
    m.server_addr = r.server_addr;
    m.auth_username = r.auth_username;
    m.auth_password = r.auth_password;
    m.parallel_connections = r.parallel_connections;
    m.default_target_host = r.default_target_host;
    m.default_target_port = r.default_target_port;
    clients.push_back(std::move(m));
  }
  file.reverse_clients = maybe(std::move(clients));
  if (c.admin) {
    file.admin.emplace();
    file.admin->pac = model::PacConfigToml{
        c.admin->pac.path, c.admin->pac.proxy.value_or(""), c.admin->pac.direct_fallback, {}, {}};
  }
  return file;
}

void expect_reads_back(const ConfigToml& config, const std::string& text) {
  auto read = model::ConfigFile::deserialize(text);
  ASSERT_TRUE(read.has_value()) << read.error().render() << "\n" << text;
  EXPECT_EQ(*read, expected_model(config)) << text;
}

ConfigToml chain_document() {
  ConfigToml c;
  c.upstreams = {{"tessal-upstream-0", "socks5://a:1", std::nullopt},
                 {"tessal-upstream-1", "http://b:2__socks5://c:3", HealthToml{"5s"}}};
  c.upstream_groups = {
      {"tessal-chain", "round-robin", {"tessal-upstream-0", "tessal-upstream-1"}, "reject"},
      {"tessal-udp-chain", "first-available", {"tessal-udp-upstream-0"}, "reject"}};
  c.rules = {{"tessal-block-0", false, "", std::nullopt, std::nullopt, "ads\\.", "blocked"},
             {"tessal-udp-default", false, "tessal-udp-chain", std::nullopt, MatchToml{"udp"},
              std::nullopt, std::nullopt},
             {"tessal-default", true, "tessal-chain", std::nullopt, std::nullopt, std::nullopt,
              std::nullopt}};
  c.admin = AdminToml{PacToml{"/proxy.pac", "127.0.0.1:1080", true}};
  return c;
}

TEST(ConfigWriter, GoldenWithoutListeners) {
  const auto config = chain_document();
  const auto text = render_config_toml(config);
  EXPECT_EQ(text, R"(version = 1
listeners = []

[[upstreams]]
id = "tessal-upstream-0"
uri = "socks5://a:1"

[[upstreams]]
id = "tessal-upstream-1"
uri = "http://b:2__socks5://c:3"

[upstreams.health]
interval = "5s"

[[upstream_groups]]
id = "tessal-chain"
scheduler = "round-robin"
members = [
    "tessal-upstream-0",
    "tessal-upstream-1",
]
fallback = "reject"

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
id = "tessal-udp-default"
any = false
upstream_group = "tessal-udp-chain"

[rules.match]
transport = "udp"

[[rules]]
id = "tessal-default"
any = true
upstream_group = "tessal-chain"

[admin.pac]
path = "/proxy.pac"
proxy = "127.0.0.1:1080"
direct_fallback = true
)");
  expect_reads_back(config, text);
}

TEST(ConfigWriter, GoldenListenersAndReverseTunnels) {
  ConfigToml c;
  ListenerToml plain{"tessal-local-0", "0.0.0.0:8080", {"http"}};
  plain.auth = AuthToml{"password", "u", std::nullopt};
  ListenerToml full{"tessal-local-1", "[::1]:1080", {"socks5"}};
  full.udp = UdpToml{"standalone_tessal_udp", "0.0.0.0:5353"};
  full.shadowsocks = ShadowsocksToml{"aes-256-gcm", "p"};
  full.trojan = TrojanToml{"t"};
  full.transparent = TransparentToml{true, "redir"};
  full.unix = UnixToml{"/tmp/a.sock", false};
  full.tls = TlsToml{"c.pem", "k.pem"};
  c.listeners = {plain, full, ListenerToml{"tessal-local-2", "0.0.0.0:1", {"socks4"}}};
  c.reverse_servers = {
      {"tessal-reverse-server-3", "127.0.0.1:9000", "127.0.0.1:9001", "u", "p"},
      {"tessal-reverse-server-4", "127.0.0.1:9002", "127.0.0.1:9003", std::nullopt, std::nullopt}};
  c.reverse_clients = {
      {"tessal-reverse-client-0", "h:7000", std::nullopt, std::nullopt, 2, "127.0.0.1", 8080},
      {"tessal-reverse-client-1", "h:7001", "", "pw", std::nullopt, std::nullopt, std::nullopt}};
  const auto text = render_config_toml(c);
  EXPECT_EQ(text, R"(version = 1

[[listeners]]
name = "tessal-local-0"
bind = "0.0.0.0:8080"
protocols = ["http"]

[listeners.auth]
type = "password"
username = "u"

[[listeners]]
name = "tessal-local-1"
bind = "[::1]:1080"
protocols = ["socks5"]

[listeners.udp]
mode = "standalone_tessal_udp"
bind = "0.0.0.0:5353"

[listeners.shadowsocks]
method = "aes-256-gcm"
password = "p"

[listeners.trojan]
password = "t"

[listeners.transparent]
enabled = true
protocol = "redir"

[listeners.unix]
path = "/tmp/a.sock"
unlink_existing = false

[listeners.tls]
cert = "c.pem"
key = "k.pem"

[[listeners]]
name = "tessal-local-2"
bind = "0.0.0.0:1"
protocols = ["socks4"]

[[reverse_servers]]
id = "tessal-reverse-server-3"
control_bind = "127.0.0.1:9000"
external_bind = "127.0.0.1:9001"
auth_username = "u"
auth_password = "p"

[[reverse_servers]]
id = "tessal-reverse-server-4"
control_bind = "127.0.0.1:9002"
external_bind = "127.0.0.1:9003"

[[reverse_clients]]
id = "tessal-reverse-client-0"
server_addr = "h:7000"
parallel_connections = 2
default_target_host = "127.0.0.1"
default_target_port = 8080

[[reverse_clients]]
id = "tessal-reverse-client-1"
server_addr = "h:7001"
auth_username = ""
auth_password = "pw"
)");
  expect_reads_back(c, text);
}

TEST(ConfigWriter, EscapesAndReadsBackAnyText) {
  ConfigToml c;
  const std::string nasty =
      "q\"b\\s\tn\nr\rnul" + std::string(1, '\0') + "del\x7f" + "\x1b é 😀 [x] # ' ''' \"\"\"";
  ListenerToml l{"tessal-local-0", "0.0.0.0:1", {"http"}};
  l.auth = AuthToml{"password", nasty, std::string("p@ss:w=rd")};
  c.listeners = {l};
  c.rules = {
      {"tessal-block-0", false, "", std::nullopt, std::nullopt, R"(^(?!www\.).*\.ex$)", "blocked"}};
  const auto text = write_config_toml(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(username = "q\"b\\s\tn\nr\rnul\u0000del\u007F\u001B é 😀)"),
            std::string::npos)
      << *text;
  expect_reads_back(c, *text);
}

TEST(ConfigWriter, TextThatIsNotUtf8GivesTheFixedDocument) {
  ConfigToml c;
  c.upstreams = {{"tessal-upstream-0", "socks5://u:\xff@h:1", std::nullopt}};
  EXPECT_FALSE(write_config_toml(c));
  const auto text = render_config_toml(c);
  EXPECT_EQ(text, "# failed to serialize config\nversion = 1\n");
  EXPECT_EQ(text.size(), 41u);
}

}  // namespace
}  // namespace wayvane::tessal_compat
