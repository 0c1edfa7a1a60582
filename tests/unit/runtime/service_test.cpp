// Whole services through the test driver: start-up and bind errors, real
// clients (curl) through HTTP and SOCKS5 listeners, connection limits, Unix
// listeners, the stop sequence on signals and the drain.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"
#include "support/test_pki.h"

namespace wayvane::testing {
namespace {

std::string http_and_socks_config(const std::string& extra = "") {
  return fmt::format(R"({}
[[listeners]]
name = "http-in"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks-in"
bind = "127.0.0.1:0"
protocols = ["socks5"]
)",
                     extra);
}

// The threads of process `pid` named `name`.
std::size_t thread_count(pid_t pid, const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    count += seen == name;
  }
  return count;
}

TEST(Service, ServesCurlThroughHttpAndSocks5Listeners) {
  if (!have_program("curl")) FAIL() << "curl not installed";
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config());
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const auto http = service.port("http-in");
  const auto socks = service.port("socks-in");
  const std::string target = fmt::format("http://127.0.0.1:{}/", peer.port());

  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} {}", http, target)),
            "hello");
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 -p -x http://127.0.0.1:{} {}", http, target)),
            "hello");
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 --socks5 127.0.0.1:{} {}", socks, target)),
            "hello");

  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  const auto log = service.err().text();
  // Every connection ran under a span with its own id, in accept order.
  EXPECT_NE(log.find("conn{id=1 "), std::string::npos) << log;
  EXPECT_NE(log.find("conn{id=3 "), std::string::npos) << log;
  EXPECT_NE(log.find("wayvane_runtime::supervisor: conn{"), std::string::npos) << log;
}

TEST(Service, PortInUseFailsTheRunWithTheBindError) {
  const HeldPort held;
  const auto port = held.port;

  TempDir dir;
  // The upstream gives the service health probes, which must end with the
  // failed start as well.
  ServiceProcess service(dir, fmt::format(R"(
[[listeners]]
name = "taken"
bind = "127.0.0.1:{}"
protocols = ["http"]

[[upstreams]]
id = "probed"
uri = "socks5://127.0.0.1:9"
[upstreams.health]
interval = "10ms"
)",
                                          port));
  EXPECT_TRUE(exited_with(service.wait_exit(), 1));
  const auto err = service.err().text();
  EXPECT_NE(
      err.find(fmt::format(
          "run error: listener bind error on 127.0.0.1:{}: Address already in use (os error 98)",
          port)),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("wayvane stopped with error"), std::string::npos) << err;
  EXPECT_EQ(service.out().text().find("ready"), std::string::npos);
}

TEST(Service, AdminPortInUseFailsTheRunWithTheAdminBindError) {
  const HeldPort held;
  ASSERT_NE(held.port, 0);
  const auto port = held.port;

  TempDir dir;
  ServiceProcess service(
      dir, http_and_socks_config(fmt::format("[admin]\nbind = \"127.0.0.1:{}\"\n", port)));
  EXPECT_TRUE(exited_with(service.wait_exit(), 1));
  const auto err = service.err().text();
  EXPECT_NE(err.find(fmt::format("run error: admin bind error on 127.0.0.1:{}: bind error: Address "
                                 "already in use (os error 98)",
                                 port)),
            std::string::npos)
      << err;
  EXPECT_EQ(service.out().text().find("ready"), std::string::npos);
}

TEST(Service, AdminEndpointAnswersBesideTheListeners) {
  if (!have_program("curl")) FAIL() << "curl not installed";
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config("[admin]\nbind = \"127.0.0.1:0\"\n"));
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  ASSERT_TRUE(service.out().wait_for("admin 127.0.0.1:", 5s)) << service.out().text();
  const auto out = service.out().text();
  const auto at = out.find("admin 127.0.0.1:") + 6;
  const auto admin = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 http://{}/-/ready", admin)), "ready");
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 http://{}/-/routes", admin)),
            R"({"default_action":"Direct","rule_count":0,"rules":[]})");
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
}

// A blocking connect to 127.0.0.1:`port`; the socket, or -1 when refused.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Proxy clients alone can take every descriptor of the process for a while:
// the admin endpoint waits that out and answers again, as the proxy does.
TEST(Service, AdminEndpointAnswersAgainOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime's own checks need descriptors too; once the
  // process has none left they misreport and end it.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  if (!have_program("curl")) FAIL() << "curl not installed";
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config("[admin]\nbind = \"127.0.0.1:0\"\n"), {},
                         "warn", rlim_t{64});
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  ASSERT_TRUE(service.out().wait_for("admin 127.0.0.1:", 5s)) << service.out().text();
  const auto out = service.out().text();
  const auto admin_port =
      static_cast<std::uint16_t>(std::stoi(out.substr(out.find("admin 127.0.0.1:") + 16)));

  // A burst of idle proxy clients takes the descriptors; an admin client
  // that comes meanwhile waits in the listener's backlog.
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(service.port("http-in"));
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(service.err().wait_for("accept error: Too many open files (os error 24)", 10s))
      << service.err().text();
  const int waiting = connect_loopback(admin_port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_all(waiting, "GET /-/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(service.err().wait_for(
      "admin accept error: Too many open files (os error 24); retrying", 10s))
      << service.err().text();
  for (const int fd : clients) ::close(fd);

  // The waiting client is answered, and so is a new one.
  set_timeouts(waiting, 10s);
  std::string answer;
  while (recv_some(waiting, answer) > 0) {
  }
  ::close(waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 http://127.0.0.1:{}/-/health", admin_port)),
            "ok");
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  EXPECT_EQ(service.err().text().find("admin server error"), std::string::npos);
}

TEST(Service, StartErrorsAreReportedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"host name bind", R"(
[[listeners]]
name = "named"
bind = "localhost:1080"
protocols = ["socks5"]
)",
       // Refused by the configuration check, in the words of the bind step.
       "listeners[0].bind: listener 'named': listener bind error on localhost:1080: invalid socket "
       "address syntax"},
      {"unreadable file", "", "start error: configuration error: failed to read config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config.empty()) {
      // The driver is pointed at a directory, which cannot be read as a file
      // (and which the configuration text cannot overwrite).
      std::filesystem::create_directory(dir.file("service.toml"));
    }
    ServiceProcess service(dir, c.config);
    EXPECT_TRUE(exited_with(service.wait_exit(), 2)) << service.err().text();
    EXPECT_NE(service.err().text().find(c.expected), std::string::npos) << service.err().text();
  }
}

// UDP ASSOCIATE on the control connection `fd`: REP, then the bound port.
std::pair<int, std::uint16_t> udp_associate(int fd) {
  if (!send_all(fd, std::string("\x05\x01\x00", 3)) ||
      recv_n(fd, 2) != std::string("\x05\x00", 2) ||
      !send_all(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    return {-1, 0};
  }
  const auto reply = recv_n(fd, 10);
  if (reply.size() != 10) return {-1, 0};
  const auto port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) |
                                               static_cast<std::uint8_t>(reply[9]));
  return {static_cast<std::uint8_t>(reply[1]), port};
}

TEST(Service, UdpAssociateLimitIsLoggedAndLiveAssociationsEndAtStop) {
  TempDir dir;
  ServiceProcess service(dir, R"(
[[listeners]]
name = "socks-udp"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
max_associations_global = 1
)");
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const int first = connect_tcp(service.port("socks-udp"));
  const auto [rep, port] = udp_associate(first);
  EXPECT_EQ(rep, 0);
  EXPECT_NE(port, 0);
  const int second = connect_tcp(service.port("socks-udp"));
  EXPECT_EQ(udp_associate(second).first, 1);
  EXPECT_TRUE(service.err().wait_for("UDP ASSOCIATE failed: association limit exceeded", 5s))
      << service.err().text();
  ::close(second);

  // The stop closes the live association; its control connection then ends.
  service.signal(SIGTERM);
  std::string rest;
  EXPECT_LE(recv_some(first, rest), 0);
  ::close(first);
  EXPECT_TRUE(exited_with(service.wait_exit(20s), 0)) << service.err().text();
  EXPECT_TRUE(appear_in_order(service.err().text(),
                              {"UDP ASSOCIATE established", "shutdown signal received",
                               "UDP association cancelled", "wayvane stopped"}))
      << service.err().text();
}

TEST(Service, SigtermWithoutConnectionsStopsWithTheStopEventsInOrder) {
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config("[process]\nshutdown_grace = \"60s\"\n"));
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  // Run from a plain thread, the service needs no thread of its own.
  EXPECT_EQ(thread_count(service.pid(), "wayvane-supervi"), 0u);
  service.signal(SIGTERM);
  // Nothing to drain: the stop does not wait for the drain time.
  EXPECT_TRUE(exited_with(service.wait_exit(20s), 0)) << service.err().text();
  const auto log = service.err().text();
  EXPECT_TRUE(appear_in_order(
      log, {"listening on 127.0.0.1:", "(http-in)", "listening on 127.0.0.1:", "(socks-in)",
            "shutdown signal received", "draining active connections", "all connections drained",
            "wayvane stopped"}))
      << log;
  EXPECT_EQ(log.find("drain timeout reached"), std::string::npos) << log;
}

TEST(Service, OpenTunnelOutlivingTheDrainTimeIsCancelled) {
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config("[process]\nshutdown_grace = \"2s\"\n"));
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const int tunnel = connect_tcp(service.port("socks-in"));
  ASSERT_TRUE(socks5_connect(tunnel, peer.port()));
  ASSERT_TRUE(send_all(tunnel, "ping"));
  EXPECT_EQ(recv_n(tunnel, 4), "ping");

  const auto stop_requested = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  // More stop and reload requests during the drain change nothing, and none
  // of them may end the process the way it would without a service.
  ASSERT_TRUE(service.err().wait_for("draining active connections", 20s)) << service.err().text();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) service.signal(sig);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  const auto stop_took = std::chrono::steady_clock::now() - stop_requested;
  EXPECT_GE(stop_took, 2s);
  EXPECT_LT(stop_took, 15s);
  const auto log = service.err().text();
  EXPECT_EQ(log.find("reload signal received"), std::string::npos) << log;
  EXPECT_TRUE(
      appear_in_order(log, {"shutdown signal received", "draining active connections",
                            "drain timeout reached, forcing shutdown active=1",
                            "connection completed", "outcome=Cancelled", "wayvane stopped"}))
      << log;
  // The cancelled connection reports nothing but its cancellation.
  EXPECT_NE(log.find("protocol=None target=None route= outcome=Cancelled bytes_upstream=0 "
                     "bytes_downstream=0"),
            std::string::npos)
      << log;
  ::close(tunnel);
}

TEST(Service, DrainTimeBeyondTheClockMeansNoLimit) {
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(
      dir, http_and_socks_config("[process]\nshutdown_grace = \"18446744073709551615s\"\n"));
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const int tunnel = connect_tcp(service.port("socks-in"));
  ASSERT_TRUE(socks5_connect(tunnel, peer.port()));

  service.signal(SIGTERM);
  ASSERT_TRUE(service.err().wait_for("draining active connections", 20s)) << service.err().text();
  // A drain time that wrapped round would have cut the tunnel by now.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(send_all(tunnel, "still here"));
  EXPECT_EQ(recv_n(tunnel, 10), "still here");
  ::close(tunnel);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  const auto log = service.err().text();
  EXPECT_EQ(log.find("drain timeout reached"), std::string::npos) << log;
  EXPECT_TRUE(appear_in_order(log, {"all connections drained", "wayvane stopped"})) << log;
}

TEST(Service, IdleTlsClientDoesNotHoldTheStop) {
  TestPki pki = TestPki::create();
  ASSERT_TRUE(pki.ok);
  TempDir dir;
  // Without a bound on the handshake, this client would hold the stop for
  // good: it connects and never says a word.
  ServiceProcess service(dir, fmt::format(R"(
[process]
shutdown_grace = "1s"
[timeouts]
handshake = "18446744073709551615s"

[[listeners]]
name = "tls-in"
bind = "127.0.0.1:0"
protocols = ["http"]
[listeners.tls]
cert = "{}"
key = "{}"
)",
                                          pki.path("server.crt"), pki.path("server.key")));
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const int idle = connect_tcp(service.port("tls-in"));
  ASSERT_GE(idle, 0);
  // The connection is admitted (and counted) before the stop begins.
  std::string ignored;
  set_timeouts(idle, 300ms);
  EXPECT_EQ(recv_some(idle, ignored), -1);

  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(20s), 0)) << service.err().text();
  const auto log = service.err().text();
  EXPECT_TRUE(appear_in_order(
      log, {"draining active connections", "drain timeout reached, forcing shutdown active=1",
            "TLS accept failed: I/O error: connection cancelled", "wayvane stopped"}))
      << log;
  ::close(idle);
}

TEST(Service, TlsListenerServesCurlAndBoundsTheHandshake) {
  if (!have_program("curl")) FAIL() << "curl not installed";
  TestPki pki = TestPki::create();
  ASSERT_TRUE(pki.ok);
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(dir, fmt::format(R"(
[timeouts]
handshake = "1s"

[[listeners]]
name = "tls-in"
bind = "127.0.0.1:0"
protocols = ["http"]
[listeners.tls]
cert = "{}"
key = "{}"
)",
                                          pki.path("server.crt"), pki.path("server.key")));
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const auto port = service.port("tls-in");
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 --proxy-cacert {} -x https://127.0.0.1:{} "
                              "http://127.0.0.1:{}/",
                              pki.path("ca.crt"), port, peer.port())),
            "hello");

  // A client that never starts its handshake is dropped after the
  // handshake timeout.
  const int idle = connect_tcp(port, 15s);
  std::string ignored;
  EXPECT_EQ(recv_some(idle, ignored), 0);
  ::close(idle);
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0));
  EXPECT_NE(service.err().text().find("TLS accept failed: I/O error: TLS handshake timed out"),
            std::string::npos)
      << service.err().text();
}

TEST(Service, TcpListenerAtItsLimitMakesTheNextClientWait) {
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(dir, R"(
[process]
shutdown_grace = "1s"

[[listeners]]
name = "limited"
bind = "127.0.0.1:0"
protocols = ["socks5"]
connection_limit = 2
)");
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const auto port = service.port("limited");
  const int first = connect_tcp(port);
  const int second = connect_tcp(port);
  ASSERT_TRUE(socks5_connect(first, peer.port()));
  ASSERT_TRUE(socks5_connect(second, peer.port()));

  // The kernel completes the third TCP handshake, but nothing serves it.
  const int third = connect_tcp(port, 500ms);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(send_all(third, std::string("\x05\x01\x00", 3)));
  std::string reply;
  EXPECT_EQ(recv_some(third, reply), -1) << "served beyond the limit";

  ::close(first);
  set_timeouts(third, 10s);
  EXPECT_EQ(recv_n(third, 2), std::string("\x05\x00", 2));

  // At the limit again, the accept loop waits for a permit; the stop ends
  // that wait and then drains the two connections.
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  EXPECT_NE(service.err().text().find("drain timeout reached, forcing shutdown active=2"),
            std::string::npos)
      << service.err().text();
  ::close(second);
  ::close(third);
}

TEST(Service, UnixListenerGetsItsModeClosesTheExcessAndIsRemovedAtStop) {
  LoopbackPeer peer;
  TempDir dir;
  const std::string path = dir.file("proxy.sock");
  ServiceProcess service(dir, fmt::format(R"(
[[listeners]]
name = "local"
bind = "not an address"
protocols = ["socks5"]
connection_limit = 1
[listeners.unix]
path = "{}"
mode = 0o660
)",
                                          path));
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  EXPECT_EQ(service.listeners["local"], "-");

  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const int first = connect_unix(path);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(socks5_connect(first, peer.port()));
  // At the limit the next client is closed at once, without a byte.
  const int excess = connect_unix(path);
  ASSERT_GE(excess, 0);
  std::string got;
  EXPECT_EQ(recv_some(excess, got), 0);
  EXPECT_TRUE(got.empty());
  ::close(excess);
  ::close(first);

  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto log = service.err().text();
  EXPECT_NE(log.find(fmt::format("unix socket listener created at {} (local)", path)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dropping Unix connection: connection limit reached listener=local limit=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("listener_type=unix listener=local socket_path="), std::string::npos) << log;
  EXPECT_NE(log.find("peer=127.0.0.1:0"), std::string::npos) << log;
}

// A TLS failure on a Unix-socket listener names the kind of connection and
// carries no peer; on TCP it carries the peer (see above).
TEST(Service, UnixTlsHandshakeFailureIsLoggedForTheUnixConnection) {
  TestPki pki = TestPki::create();
  ASSERT_TRUE(pki.ok);
  TempDir dir;
  const std::string path = dir.file("tls.sock");
  ServiceProcess service(dir, fmt::format(R"(
[timeouts]
handshake = "5s"

[[listeners]]
name = "local-tls"
bind = "not an address"
protocols = ["http"]
[listeners.unix]
path = "{}"
[listeners.tls]
cert = "{}"
key = "{}"
)",
                                          path, pki.path("server.crt"), pki.path("server.key")));
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const int client = connect_unix(path);
  ASSERT_GE(client, 0);
  // Plain HTTP where a TLS record is due: the handshake fails at once.
  ASSERT_TRUE(send_all(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string ignored;
  recv_some(client, ignored);
  ::close(client);
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  const auto log = service.err().text();
  const auto at = log.find("TLS accept failed for unix connection: ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line.find("peer="), std::string::npos) << line;
  EXPECT_EQ(log.find("TLS accept failed: "), std::string::npos) << log;
}

TEST(Service, SigintStopsTheServiceAndReachesTheEarlierHandlerAfterwards) {
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config(), {"--sigint-probe"});
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();

  // While the service runs, Ctrl-C stops it and the earlier handler (the
  // host program's, such as Python's) sees it too.
  service.signal(SIGINT);
  ASSERT_TRUE(service.out().wait_for("stopped\n", 20s)) << service.err().text();
  EXPECT_TRUE(service.out().wait_for("sigint handler\n", 5s));
  // Standard error is read by a thread of its own: its lines may trail
  // "stopped" on standard output.
  EXPECT_TRUE(service.err().wait_for("shutdown signal received", 5s)) << service.err().text();

  // With no service left, SIGINT goes to that handler alone.
  service.signal(SIGINT);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.out().text();
}

TEST(Service, SighupReloadsTheFileUnderTheListenerRule) {
  if (!have_program("curl")) FAIL() << "curl not installed";
  LoopbackPeer peer;
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config());
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  const auto path = dir.file("service.toml");

  service.signal(SIGHUP);
  ASSERT_TRUE(service.err().wait_for("config reloaded successfully generation=1 upstreams=0", 10s))
      << service.err().text();

  std::string renamed = http_and_socks_config();
  renamed.replace(renamed.find("socks-in"), 8, "socks-out");
  std::ofstream(path, std::ios::trunc) << renamed;
  service.signal(SIGHUP);
  ASSERT_TRUE(service.err().wait_for(
      "reload rejected: listener name changed ('socks-in' -> 'socks-out'); restart required", 10s))
      << service.err().text();

  // The service goes on with the configuration it had.
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/",
                              service.port("http-in"), peer.port())),
            "hello");
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0));
  EXPECT_TRUE(appear_in_order(
      service.err().text(), {"reload signal received, reloading config from " + path,
                             "config reloaded successfully", "reload signal received",
                             "reload rejected: ", "shutdown signal received", "wayvane stopped"}));
}

TEST(Service, SigtermDuringASlowReloadStopsRightAfterIt) {
  TempDir dir;
  const auto text = http_and_socks_config();
  ServiceProcess service(dir, text);
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  // The reload reads from a pipe that the test holds open: it lasts until
  // the test writes the configuration and closes its end.
  const auto path = dir.file("service.toml");
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);

  service.signal(SIGHUP);
  ASSERT_TRUE(service.err().wait_for("reload signal received", 10s)) << service.err().text();
  service.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.err().text().find("shutdown signal received"), std::string::npos);
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);

  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  EXPECT_TRUE(appear_in_order(service.err().text(),
                              {"reload signal received", "config reloaded successfully",
                               "shutdown signal received", "wayvane stopped"}))
      << service.err().text();
}

TEST(Service, ReverseTunnelsStartBesideEachOtherAndEndWithTheService) {
  // A control port the test holds, so that one server cannot bind.
  const auto [holder, taken] = bound_loopback_socket(true);
  const auto control = free_loopback_port();
  LoopbackPeer target;

  TempDir dir;
  ServiceProcess service(dir, fmt::format(R"(
[[reverse_servers]]
id = "taken"
control_bind = "127.0.0.1:{}"
external_bind = "127.0.0.1:0"

[[reverse_servers]]
id = "public"
control_bind = "127.0.0.1:0"
external_bind = "0.0.0.0:0"

[[reverse_servers]]
id = "open"
control_bind = "127.0.0.1:{}"
external_bind = "127.0.0.1:0"

[[reverse_clients]]
id = "three"
server_addr = "127.0.0.1:{}"
default_target_host = "127.0.0.1"
default_target_port = {}
parallel_connections = 3
)",
                                          taken, control, control, target.port()));
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  // Every client parks one connection with the server that runs and relays
  // it to its target.
  const auto parked = [&] {
    return occurrences(service.err().text(), "connected to target, relaying");
  };
  for (int i = 0; i < 1000 && parked() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(parked(), 3u) << service.err().text();

  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  const auto log = service.err().text();
  EXPECT_NE(log.find("reverse server error error=IO error: Address already in use (os error 98)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("reverse server configuration validation failed; skipping server_id=public "
                     "error=invalid configuration: reverse server external_bind=0.0.0.0:0 is "
                     "non-loopback but no authentication is configured"),
            std::string::npos)
      << log;
  // Stopped by the service, the server skips its own drain; the clients'
  // sessions end with the stop, which is no failure.
  EXPECT_EQ(log.find("reverse server drain complete"), std::string::npos);
  EXPECT_EQ(log.find("session failed, reconnecting"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "reverse client shut down"), 3u) << log;
  ::close(holder);
}

TEST(Service, AcceptLoopPausesWhenOutOfFileDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks (UBSan's type check opens a pipe) fail in a
  // process without free descriptors and end it.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TempDir dir;
  ServiceProcess service(dir, R"(
[[listeners]]
name = "socks-in"
bind = "127.0.0.1:0"
protocols = ["socks5"]
)",
                         {}, "error", 48);
  service.expected_listeners = 1;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  // Idle clients that the service accepts until its descriptors run out;
  // the rest wait in the backlog and make every accept fail with EMFILE.
  std::vector<int> clients;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_tcp(service.port("socks-in"));
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(service.err().wait_for("Too many open files (os error 24)", 10s))
      << service.err().text();
  std::this_thread::sleep_for(1s);
  // Pausing about 100 ms after each failure gives about ten lines a second;
  // a loop that retried at once would write thousands.
  const auto log = service.err().text();
  std::size_t errors = 0;
  for (std::size_t at = log.find("accept error: "); at != std::string::npos;
       at = log.find("accept error: ", at + 1)) {
    ++errors;
  }
  EXPECT_LT(errors, 100u) << errors << " accept errors";

  for (int fd : clients) ::close(fd);
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text().substr(0, 2000);
}

TEST(Service, RunFromInsideAnAsioContextUsesTheSupervisorThread) {
  TempDir dir;
  ServiceProcess service(dir, http_and_socks_config(), {"--in-runtime"});
  service.expected_listeners = 2;
  ASSERT_TRUE(service.wait_ready()) << service.err().text();
  // The kernel keeps 15 bytes of "wayvane-supervisor". (Threads it starts
  // carry its name until they have named themselves.)
  EXPECT_GE(thread_count(service.pid(), "wayvane-supervi"), 1u);
  service.signal(SIGTERM);
  EXPECT_TRUE(exited_with(service.wait_exit(), 0)) << service.err().text();
  EXPECT_TRUE(
      appear_in_order(service.err().text(), {"all connections drained", "wayvane stopped"}));
}

}  // namespace
}  // namespace wayvane::testing
