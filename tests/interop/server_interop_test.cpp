// The test server (serve_connection behind a TcpListener, configured from a
// TOML file) against real clients and real upstream proxies: curl as the
// client; tinyproxy, danted, socat and openssl s_server as chain hops.
#include <gtest/gtest.h>

#include "interop/peers.h"
#include "support/test_pki.h"

namespace wayvane::interop {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string socks5_connect(std::uint16_t port) {
  return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

const std::string kSocks5Granted = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// ---------------------------------------------------------------------------

class ServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(WAYVANE_TEST_SERVER)) FAIL() << "no test server";
  }
};

struct CurlCase {
  std::string name;
  std::string options;  // {port} is the listener's port
  std::string listener;
  int urls = 1;
  bool forward = false;        // plain HTTP forwarding: no protocol in the report
  std::string protocol = "-";  // the report's protocol
};

TEST_F(ServerInterop, CurlThroughEveryInboundProtocolWithExactReports) {
  if (!have("curl")) FAIL() << "curl missing";
  Origin origin;
  TestServer server(R"(
[[listeners]]
name = "open"
bind = "127.0.0.1:0"
protocols = ["socks5", "socks4", "http"]

[[listeners]]
name = "authed"
bind = "127.0.0.1:0"
protocols = ["socks5", "http"]
auth = { type = "password", username = "bob", password = "s3cret" }
)");
  ASSERT_TRUE(server.ok());
  const CurlCase cases[] = {
      {"socks4a", "--socks4a 127.0.0.1:{port}", "open", 1, false, "socks4"},
      {"socks5", "--socks5 127.0.0.1:{port}", "open", 1, false, "socks5"},
      {"socks5-hostname", "--socks5-hostname 127.0.0.1:{port}", "open", 1, false, "socks5"},
      {"http connect", "-p -x http://127.0.0.1:{port}", "open", 1, false, "http"},
      {"http forward, two URLs", "-x http://127.0.0.1:{port}", "open", 2, true},
      {"socks4a with user id", "--socks4a 127.0.0.1:{port} --proxy-user bob:", "open", 1, false,
       "socks4"},
      {"socks5 with user", "--socks5 127.0.0.1:{port} --proxy-user bob:s3cret", "authed", 1, false,
       "socks5"},
      {"socks5-hostname with user", "--socks5-hostname 127.0.0.1:{port} --proxy-user bob:s3cret",
       "authed", 1, false, "socks5"},
      {"http connect with user", "-p -x http://127.0.0.1:{port} --proxy-user bob:s3cret", "authed",
       1, false, "http"},
      {"http forward with user, two URLs", "-x http://127.0.0.1:{port} --proxy-user bob:s3cret",
       "authed", 2, true},
  };
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    origin.clear();
    const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
    std::string urls;
    for (int i = 0; i < c.urls; ++i) urls += " " + url;
    const std::string options =
        fmt::format(fmt::runtime(c.options), fmt::arg("port", server.port(c.listener)));
    const std::string out = run(fmt::format(
        "curl -s --max-time 10 {} -w '|%{{size_header}}|%{{size_download}}\\n' {}", options, urls));
    // Each transfer prints the body, then |header bytes|body bytes.
    std::vector<std::size_t> received;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("hello from origin|")) << c.name << ": " << line;
      const auto bar = line.find('|', 18);
      if (bar == std::string::npos) continue;
      received.push_back(std::stoul(line.substr(18, bar - 18)) + std::stoul(line.substr(bar + 1)));
    }
    ASSERT_EQ(received.size(), static_cast<std::size_t>(c.urls)) << c.name << ": " << out;

    // Each URL is one session: the proxy's responses say "Connection: close",
    // so curl does not reuse the connection.
    sessions += static_cast<std::size_t>(c.urls);
    const auto reports = server.reports(sessions);
    ASSERT_EQ(reports.size(), sessions) << c.name;
    const auto counts = origin.wait_finished(static_cast<std::size_t>(c.urls));
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(c.urls)) << c.name;
    for (int i = 0; i < c.urls; ++i) {
      const auto& r = reports[sessions - static_cast<std::size_t>(c.urls - i)];
      EXPECT_EQ(r.at("listener"), c.listener) << c.name;
      EXPECT_EQ(r.at("route"), "direct") << c.name;
      EXPECT_EQ(r.at("protocol"), c.protocol) << c.name;
      EXPECT_EQ(r.at("target"), fmt::format("127.0.0.1:{}", origin.port())) << c.name;
      EXPECT_EQ(r.at("outcome"), "Completed") << c.name;
      // Bytes towards the target are exactly what the origin received.
      EXPECT_EQ(r.at("up"), std::to_string(counts[static_cast<std::size_t>(i)].received)) << c.name;
      // Bytes towards the client: the origin's own bytes through a tunnel;
      // the rewritten response (what curl counted) when forwarding.
      const std::size_t down = c.forward ? received[static_cast<std::size_t>(i)]
                                         : counts[static_cast<std::size_t>(i)].sent;
      EXPECT_EQ(r.at("down"), std::to_string(down)) << c.name;
    }
  }
  // Wrong or missing credentials never reach routing.
  EXPECT_EQ(run(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} -w '%{{http_code}}' "
                            "http://127.0.0.1:{}/",
                            server.port("authed"), origin.port())),
            "407");
  EXPECT_EQ(run(fmt::format("curl -s --max-time 10 --socks5 127.0.0.1:{} --proxy-user bob:no "
                            "http://127.0.0.1:{}/",
                            server.port("authed"), origin.port())),
            "");
  const auto reports = server.reports(sessions + 2);
  ASSERT_EQ(reports.size(), sessions + 2);
  EXPECT_EQ(reports[sessions].at("outcome"), "AuthenticationFailed");
  EXPECT_EQ(reports[sessions + 1].at("outcome"), "AuthenticationFailed");
  EXPECT_NE(server.metrics().find("wayvane_auth_failures_total_total 2"), std::string::npos);
}

TEST_F(ServerInterop, KeptAliveForwardConnectionIsOneSession) {
  Origin origin;
  TestServer server(R"(
[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]
)");
  ASSERT_TRUE(server.ok());
  auto s = Socket::connect(server.port("http"));
  const std::string request =
      fmt::format("GET http://127.0.0.1:{}/x HTTP/1.1\r\nHost: a\r\n\r\n", origin.port());
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\nhello from origin";
  ASSERT_TRUE(s.send(request));
  EXPECT_EQ(s.recv_exact(response.size()), response);
  ASSERT_TRUE(s.send(request));
  EXPECT_EQ(s.recv_exact(response.size()), response);
  s.shutdown_write();
  EXPECT_EQ(s.recv_to_eof(), "");
  const auto reports = server.reports(1);
  ASSERT_EQ(reports.size(), 1u);
  const std::string origin_head = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(reports[0].at("up"), std::to_string(2 * origin_head.size()));
  EXPECT_EQ(reports[0].at("down"), std::to_string(2 * response.size()));
  EXPECT_EQ(reports[0].at("outcome"), "Completed");
}

TEST_F(ServerInterop, RejectRuleRepliesInEachProtocol) {
  Origin origin;
  TestServer server(fmt::format(R"(
[[listeners]]
name = "all"
bind = "127.0.0.1:0"
protocols = ["socks5", "socks4", "http"]

[[rules]]
id = "no-origin"
destination_port = {}
reject = "blocked"
)",
                                origin.port()));
  ASSERT_TRUE(server.ok());
  const auto port = origin.port();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      {socks5_connect(port), bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
      {bytes({4, 1, port >> 8, port & 0xFF, 127, 0, 0, 1, 0}), bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})},
      {fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n", port),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto s = Socket::connect(server.port("all"));
    ASSERT_TRUE(s.send(c.request));
    EXPECT_EQ(s.recv_to_eof(), c.reply);
  }
  if (have("curl")) {
    EXPECT_EQ(
        run(fmt::format("curl -s --max-time 10 -p -x http://127.0.0.1:{} -w '%{{http_connect}}' "
                        "http://127.0.0.1:{}/",
                        server.port("all"), port)),
        "403");
  }
  const auto reports = server.reports(4);
  ASSERT_GE(reports.size(), 4u);
  const char* protocols[] = {"http", "socks5", "socks4", "-"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i].at("route"), "reject");
    EXPECT_EQ(reports[i].at("rule"), "reject");
    EXPECT_EQ(reports[i].at("protocol"), protocols[i]);
    EXPECT_EQ(reports[i].at("outcome"), "RouteFailed");
    EXPECT_EQ(reports[i].at("failure"), "PolicyDenied");
    EXPECT_EQ(reports[i].at("up") + reports[i].at("down"), "00");
  }
  EXPECT_EQ(server.metrics().find("wayvane_route_decisions_total_total{"), std::string::npos);
  EXPECT_TRUE(origin.finished().empty());
}

// ---------------------------------------------------------------------------
// Chains through real proxies

// danted on `port`: with `user`, SOCKS5 needs RFC 1929 credentials checked
// against the system's password database.
std::unique_ptr<Daemon> start_dante(const TempDir& dir, const char* name, std::uint16_t port,
                                    bool user) {
  write_file(dir.path / fmt::format("{}.conf", name),
             fmt::format("logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
                         "clientmethod: none\nsocksmethod: {}\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                         "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n",
                         port, user ? "username" : "none"));
  return std::make_unique<Daemon>(std::vector<std::string>{
      "/usr/sbin/danted", "-f", dir / (std::string(name) + ".conf").c_str(), "-p",
      dir / (std::string(name) + ".pid").c_str(), "-N", "1"});
}

// A local account for danted's username method (root only).
bool ensure_hop_user() {
  if (geteuid() != 0) return false;
  return std::system(
             "id wayvane-hop >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin "
             "wayvane-hop >/dev/null 2>&1; echo 'wayvane-hop:hop-pass' | chpasswd "
             ">/dev/null 2>&1") == 0;
}

TEST_F(ServerInterop, ChainsThroughTinyproxyDanteSocatAndTls) {
  for (const char* program : {"curl", "tinyproxy", "danted", "socat", "openssl"}) {
    if (!have(program)) FAIL() << program << " missing";
  }
  if (!ensure_hop_user()) FAIL() << "cannot create the danted account";
  auto pki = testing::TestPki::create();
  if (!pki.ok) FAIL() << "cannot create test certificates";
  Origin origin;
  TempDir dir;
  const auto tiny = free_port(), dante_user = free_port(), dante_open = free_port(),
             socat = free_port(), tls_echo = free_port();
  write_file(dir.path / "tinyproxy.conf",
             fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                         "ConnectPort {}\nConnectPort {}\n",
                         tiny, origin.port(), dante_open));
  Daemon tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
  auto dante1 = start_dante(dir, "dante-user", dante_user, true);
  auto dante2 = start_dante(dir, "dante-open", dante_open, false);
  Daemon forwarder({"/usr/bin/socat",
                    fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", socat),
                    fmt::format("TCP:127.0.0.1:{}", origin.port())});
  Daemon s_server({"/usr/bin/openssl", "s_server", "-accept", std::to_string(tls_echo), "-cert",
                   pki.path("server.crt"), "-key", pki.path("server.key"), "-rev"});
  for (auto port : {tiny, dante_user, dante_open, socat, tls_echo}) {
    if (!wait_listening(port)) FAIL() << "a peer did not start on " << port;
  }

  struct Chain {
    std::string name;
    std::string uri;
  };
  const Chain chains[] = {
      {"http", fmt::format("http://127.0.0.1:{}", tiny)},
      {"socks5", fmt::format("socks5://wayvane-hop:hop-pass@127.0.0.1:{}", dante_user)},
      {"socks4", fmt::format("socks4://127.0.0.1:{}", dante_open)},
      {"two", fmt::format("http://127.0.0.1:{}__socks5://127.0.0.1:{}", tiny, dante_open)},
      {"raw", fmt::format("raw://127.0.0.1:{}", socat)},
      {"tls", fmt::format("raw+tls://127.0.0.1:{}", tls_echo)},
  };
  std::string config;
  for (const auto& c : chains) {
    config += fmt::format(
        "[[listeners]]\nname = \"via-{0}\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n\n"
        "[[upstreams]]\nid = \"{0}\"\nuri = \"{1}\"\n\n"
        "[[upstream_groups]]\nid = \"g-{0}\"\nmembers = [\"{0}\"]\n\n"
        "[[rules]]\nid = \"r-{0}\"\nupstream_group = \"g-{0}\"\nmatch = {{ listener = \"via-{0}\" "
        "}}\n\n",
        c.name, c.uri);
  }
  TestServer server(config, {"--tls-root", pki.path("ca.crt")});
  ASSERT_TRUE(server.ok());

  std::size_t sessions = 0;
  for (const auto& c : chains) {
    const auto port = server.port("via-" + c.name);
    if (c.name == "tls") {
      // The echo behind s_server answers each line reversed.
      auto s = Socket::connect(port);
      ASSERT_TRUE(s.send(socks5_connect(9) + "hello\n"));
      EXPECT_EQ(s.recv_exact(kSocks5Granted.size()), kSocks5Granted);
      EXPECT_EQ(s.recv_exact(6), "olleh\n");
      s.shutdown_write();
      (void)s.recv_to_eof();
      ++sessions;
      const auto reports = server.reports(sessions);
      ASSERT_EQ(reports.size(), sessions);
      EXPECT_EQ(reports.back().at("route"), "upstream(g-tls/tls)");
      EXPECT_EQ(reports.back().at("up"), "6");
      EXPECT_EQ(reports.back().at("down"), "6");
      continue;
    }
    origin.clear();
    const std::string out =
        run(fmt::format("curl -s --max-time 10 --socks5 127.0.0.1:{} "
                        "http://127.0.0.1:{}/",
                        port, origin.port()));
    EXPECT_EQ(out, "hello from origin") << c.name;
    ++sessions;
    const auto reports = server.reports(sessions);
    ASSERT_EQ(reports.size(), sessions) << c.name;
    const auto& r = reports.back();
    EXPECT_EQ(r.at("route"), fmt::format("upstream(g-{0}/{0})", c.name));
    EXPECT_EQ(r.at("rule"), "r-" + c.name);
    EXPECT_EQ(r.at("outcome"), "Completed") << c.name;
    const auto counts = origin.wait_finished(1);
    ASSERT_EQ(counts.size(), 1u) << c.name;
    EXPECT_EQ(r.at("up"), std::to_string(counts[0].received)) << c.name;
    EXPECT_EQ(r.at("down"), std::to_string(counts[0].sent)) << c.name;
  }
  const std::string metrics = server.metrics();
  for (const char* label : {"http", "socks5", "socks4", "raw"}) {
    EXPECT_NE(metrics.find(fmt::format("protocol=\"{}\"", label)), std::string::npos) << label;
  }
}

TEST_F(ServerInterop, HopThatNeverAnswersTimesOutWithRep06) {
  Listener silent([](Socket& s) { (void)s.recv_to_eof(); });
  TestServer server(fmt::format(R"(
[timeouts]
connect = "1s"

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "mute"
uri = "socks5://127.0.0.1:{}"

[[upstream_groups]]
id = "g"
members = ["mute"]

[routing]
default = "g"
)",
                                silent.port()));
  ASSERT_TRUE(server.ok());
  auto s = Socket::connect(server.port("socks"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.send(socks5_connect(80)));
  EXPECT_EQ(s.recv_to_eof(), bytes({5, 0, 5, 6, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Not before the connect timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  const auto reports = server.reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("route"), "error");
  EXPECT_EQ(reports[0].at("failure"), "RouteTimeout");
  const std::string metrics = server.metrics();
  EXPECT_NE(metrics.find("protocol=\"socks5\",reason=\"timeout\"} 1"), std::string::npos)
      << metrics.substr(0, 4000);
}

}  // namespace
}  // namespace wayvane::interop
