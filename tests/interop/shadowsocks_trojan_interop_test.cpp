// Shadowsocks and Trojan against the implementations in use: ss-local and
// ss-server (shadowsocks-libev), and the trojan client and server. Each test
// moves a 10 MiB file served by python3's http.server and compares checksums.
// A peer that does not start fails the test.
#include <gtest/gtest.h>

#include "interop/peers.h"
#include "support/test_pki.h"

namespace wayvane::interop {
namespace {

constexpr const char* kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A directory with a 10 MiB file of random bytes, served over HTTP.
class FileOrigin {
 public:
  FileOrigin() : port_(free_port()) {
    run(fmt::format("head -c 10485760 /dev/urandom > {}", dir_ / "big.bin"));
    sha_ = run(fmt::format("sha256sum < {}", dir_ / "big.bin"));
    server_ = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", dir_.path.string(), std::to_string(port_)});
    started_ = wait_listening(port_);
  }
  bool ok() const { return started_ && sha_.size() > 64; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/big.bin", port_); }
  const std::string& sha() const { return sha_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string sha_;
  std::unique_ptr<Daemon> server_;
  bool started_ = false;
};

// The checksum of what curl fetched with `options`.
std::string fetch_sha(const std::string& options, const std::string& url) {
  return run(fmt::format("curl -s --max-time 25 {} {} | sha256sum", options, url));
}

// The value of one sample line ("name value") in the metrics text, or -1.
// Counter samples carry a second "_total".
long metric(const std::string& text, std::string name) {
  if (name.ends_with("_total")) name += "_total";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + " ")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

std::string socks5_config(const std::string& name, const std::string& uri) {
  return fmt::format(
      "[[listeners]]\nname = \"{0}\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"socks5\"]\n\n"
      "[[upstreams]]\nid = \"{0}\"\nuri = \"{1}\"\n\n"
      "[[upstream_groups]]\nid = \"g-{0}\"\nmembers = [\"{0}\"]\n\n"
      "[[rules]]\nid = \"r-{0}\"\nupstream_group = \"g-{0}\"\nmatch = {{ listener = \"{0}\" }}\n\n",
      name, uri);
}

TEST(ShadowsocksInterop, SsLocalThroughOurListenerForEachMethod) {
  FileOrigin origin;
  ASSERT_TRUE(origin.ok()) << "http.server did not start";
  std::string config;
  for (const char* method : kMethods) {
    config += fmt::format(
        "[[listeners]]\nname = \"ss-{0}\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"shadowsocks\"]\n"
        "[listeners.shadowsocks]\nmethod = \"{0}\"\npassword = \"pass-{0}\"\n\n",
        method);
  }
  TestServer server(config);
  ASSERT_TRUE(server.ok());
  std::size_t sessions = 0;
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    const auto local = free_port();
    Daemon ss_local(
        {"/usr/bin/ss-local", "-s", "127.0.0.1", "-p",
         std::to_string(server.port(fmt::format("ss-{}", method))), "-b", "127.0.0.1", "-l",
         std::to_string(local), "-k", fmt::format("pass-{}", method), "-m", method},
        /*quiet=*/true);
    ASSERT_TRUE(wait_listening(local)) << "ss-local did not start";
    EXPECT_EQ(fetch_sha(fmt::format("--socks5-hostname 127.0.0.1:{}", local), origin.url()),
              origin.sha());
    ++sessions;
    const auto reports = server.reports(sessions);
    ASSERT_EQ(reports.size(), sessions);
    EXPECT_EQ(reports.back().at("protocol"), "shadowsocks");
    EXPECT_EQ(reports.back().at("target"), fmt::format("127.0.0.1:{}", origin.port()));
    EXPECT_EQ(reports.back().at("outcome"), "Completed");
    EXPECT_GT(std::stoul(reports.back().at("down")), 10485760u);
  }
  const std::string metrics = server.metrics();
  EXPECT_EQ(metric(metrics, "wayvane_shadowsocks_tcp_sessions_total"), 3);
  EXPECT_EQ(metric(metrics, "wayvane_shadowsocks_tcp_sessions_active"), 0);
  EXPECT_EQ(metric(metrics, "wayvane_shadowsocks_tcp_active_flows"), 0);
}

TEST(ShadowsocksInterop, WrongPasswordIsCountedAndGetsNoReply) {
  TestServer server(
      "[[listeners]]\nname = \"ss\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"shadowsocks\"]\n"
      "[listeners.shadowsocks]\nmethod = \"aes-256-gcm\"\npassword = \"right\"\n");
  ASSERT_TRUE(server.ok());
  // ss-local with another password: the first length block cannot open.
  const auto local = free_port();
  Daemon ss_local(
      {"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.port("ss")), "-b",
       "127.0.0.1", "-l", std::to_string(local), "-k", "wrong", "-m", "aes-256-gcm"},
      /*quiet=*/true);
  ASSERT_TRUE(wait_listening(local)) << "ss-local did not start";
  EXPECT_EQ(run(fmt::format("curl -s --max-time 5 --socks5-hostname 127.0.0.1:{} "
                            "http://127.0.0.1:9/ -w '%{{http_code}}'",
                            local)),
            "000");
  // A raw client with another password: the connection closes, nothing sent.
  auto s = Socket::connect(server.port("ss"));
  ASSERT_TRUE(s.send(std::string(32, 'S') + std::string(18, 'L')));
  EXPECT_EQ(s.recv_to_eof(), "");
  const auto reports = server.reports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.at("outcome"), "ClientProtocolError");
  EXPECT_EQ(metric(server.metrics(), "wayvane_shadowsocks_tcp_decrypt_failures_total"), 2);
  EXPECT_EQ(metric(server.metrics(), "wayvane_shadowsocks_tcp_sessions_total"), 0);
}

// A sink that checks a patterned upload of `n` bytes byte by byte and then
// answers how many arrived in order. It answers without waiting for the end
// of the stream: ss-server closes both ways when its client half-closes.
class PatternSink {
 public:
  static char at(std::size_t i) { return static_cast<char>((i * 7) % 251); }
  explicit PatternSink(std::size_t n)
      : listener_([n](Socket& s) {
          std::size_t good = 0;
          bool intact = true;
          std::array<char, 65536> buf;
          while (good < n) {
            ssize_t r = ::recv(s.fd(), buf.data(), buf.size(), 0);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r && intact; ++i) intact = buf[i] == at(good++);
          }
          s.send(fmt::format("{} {}", intact ? "intact" : "corrupt", good));
        }) {}
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
};

// Sends `n` patterned bytes through a SOCKS5 listener to `target` and returns
// the sink's verdict.
std::string upload_through_socks5(std::uint16_t proxy, std::uint16_t target, std::size_t n) {
  auto s = Socket::connect(proxy);
  if (!s.send(bytes_of({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target >> 8, target & 0xFF}))) {
    return "connect failed";
  }
  if (s.recv_exact(12).size() != 12) return "no SOCKS5 reply";
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = PatternSink::at(i);
  if (!s.send(data)) return "send failed";
  return s.recv_to_eof();
}

TEST(ShadowsocksInterop, ChainThroughSsServerForEachMethod) {
  FileOrigin origin;
  ASSERT_TRUE(origin.ok()) << "http.server did not start";
  std::string config;
  std::vector<std::unique_ptr<Daemon>> servers;
  for (const char* method : kMethods) {
    const auto port = free_port();
    servers.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p",
                                 std::to_string(port), "-k", "hop-pass", "-m", method},
        /*quiet=*/true));
    ASSERT_TRUE(wait_listening(port)) << "ss-server did not start for " << method;
    config += socks5_config(method, fmt::format("ss://{}:hop-pass@127.0.0.1:{}", method, port));
  }
  TestServer server(config);
  ASSERT_TRUE(server.ok());
  PatternSink sink(10485760);
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    EXPECT_EQ(fetch_sha(fmt::format("--socks5 127.0.0.1:{}", server.port(method)), origin.url()),
              origin.sha());
    // And 10 MiB the other way, in writes far larger than one chunk.
    EXPECT_EQ(upload_through_socks5(server.port(method), sink.port(), 10485760), "intact 10485760");
  }
  const auto reports = server.reports(6);
  ASSERT_EQ(reports.size(), 6u);
  for (const auto& r : reports) EXPECT_EQ(r.at("outcome"), "Completed");
  const std::string metrics = server.metrics();
  EXPECT_EQ(metric(metrics, "wayvane_shadowsocks_tcp_upstream_sessions_total"), 6);
  // Every hop stream is gone once its session ended.
  EXPECT_EQ(metric(metrics, "wayvane_shadowsocks_tcp_active_flows"), 0);
}

std::string trojan_json(const std::string& run_type, std::uint16_t local, std::uint16_t remote,
                        const std::string& ssl) {
  return fmt::format(
      R"({{"run_type": "{}", "local_addr": "127.0.0.1", "local_port": {},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["trojan-pass"],
  "log_level": 3, "ssl": {{ {} }} }})",
      run_type, local, remote, ssl);
}

TEST(TrojanInterop, TrojanClientThroughOurListenerAndFallback) {
  auto pki = testing::TestPki::create();
  ASSERT_TRUE(pki.ok) << "cannot create test certificates";
  FileOrigin origin;
  ASSERT_TRUE(origin.ok()) << "http.server did not start";
  TestServer server(fmt::format(
      "[[listeners]]\nname = \"trojan\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"trojan\"]\n"
      "[listeners.tls]\ncert = \"{}\"\nkey = \"{}\"\n"
      "[listeners.trojan]\npassword = \"trojan-pass\"\nfallback = \"127.0.0.1:{}\"\n",
      pki.path("server.crt"), pki.path("server.key"), origin.port()));
  ASSERT_TRUE(server.ok());
  TempDir dir;
  const auto local = free_port();
  write_file(dir.path / "client.json",
             trojan_json("client", local, server.port("trojan"),
                         R"("verify": false, "verify_hostname": false, "sni": "localhost")"));
  Daemon client({"/usr/bin/trojan", "-c", dir / "client.json"}, /*quiet=*/true);
  ASSERT_TRUE(wait_listening(local)) << "trojan client did not start";

  EXPECT_EQ(fetch_sha(fmt::format("--socks5-hostname 127.0.0.1:{}", local), origin.url()),
            origin.sha());
  // Not Trojan at all: an HTTPS client reaches the fallback origin.
  EXPECT_EQ(fetch_sha("-k", fmt::format("https://127.0.0.1:{}/big.bin", server.port("trojan"))),
            origin.sha());
  const auto reports = server.reports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.at("protocol"), "trojan");
    EXPECT_EQ(r.at("outcome"), "Completed");
    EXPECT_EQ(r.at("target"), fmt::format("127.0.0.1:{}", origin.port()));
  }
}

TEST(TrojanInterop, ChainThroughTrojanServer) {
  auto pki = testing::TestPki::create();
  ASSERT_TRUE(pki.ok) << "cannot create test certificates";
  FileOrigin origin;
  ASSERT_TRUE(origin.ok()) << "http.server did not start";
  TempDir dir;
  const auto port = free_port();
  write_file(dir.path / "server.json",
             trojan_json("server", port, origin.port(),
                         fmt::format(R"("cert": "{}", "key": "{}")", pki.path("server.crt"),
                                     pki.path("server.key"))));
  Daemon trojan_server({"/usr/bin/trojan", "-c", dir / "server.json"}, /*quiet=*/true);
  ASSERT_TRUE(wait_listening(port)) << "trojan server did not start";

  // trojan+tls: the chain's TLS layer carries the request; trojan: the hop's own.
  TestServer server(
      socks5_config("plus-tls", fmt::format("trojan+tls://trojan-pass@127.0.0.1:{}", port)) +
          socks5_config("own-tls", fmt::format("trojan://trojan-pass@127.0.0.1:{}", port)),
      {"--tls-root", pki.path("ca.crt")});
  ASSERT_TRUE(server.ok());
  for (const char* name : {"plus-tls", "own-tls"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetch_sha(fmt::format("--socks5 127.0.0.1:{}", server.port(name)), origin.url()),
              origin.sha());
  }
  const auto reports = server.reports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.at("outcome"), "Completed");
}

}  // namespace
}  // namespace wayvane::interop
