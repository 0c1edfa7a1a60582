// Reverse tunnels end to end: a service running a reverse-tunnel server and
// another running its client let curl reach a local HTTP origin through the
// server's external port; socat scripts the control handshake by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/runtime/harness.h"

namespace wayvane::testing {
namespace {

std::string server_config(std::uint16_t control, std::uint16_t external) {
  return fmt::format(R"(
[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{}"
external_bind = "127.0.0.1:{}"
auth_username = "alice"
auth_password = "s3cret"
)",
                     control, external);
}

// A service with only a reverse-tunnel server, ready to take control
// connections.
struct ServerService {
  TempDir dir;
  std::uint16_t control = free_loopback_port();
  std::uint16_t external = free_loopback_port();
  ServiceProcess process{dir, server_config(control, external)};
  bool ready() {
    return process.wait_ready() &&
           process.err().wait_for("reverse server listening for external clients", 10s);
  }
};

TEST(ReverseInterop, CurlReachesAnOriginThroughTwoServices) {
  ASSERT_TRUE(have_program("curl"));
  LoopbackPeer origin;
  ServerService server;
  ASSERT_TRUE(server.ready()) << server.process.err().text();

  TempDir client_dir;
  ServiceProcess client(client_dir, fmt::format(R"(
[[reverse_clients]]
id = "home"
server_addr = "127.0.0.1:{}"
auth_username = "alice"
auth_password = "s3cret"
default_target_host = "127.0.0.1"
default_target_port = {}
parallel_connections = 2
)",
                                                server.control, origin.port()));
  ASSERT_TRUE(client.wait_ready()) << client.err().text();
  ASSERT_TRUE(client.err().wait_for("connected to target, relaying", 10s)) << client.err().text();

  // Each request takes one parked connection; the client parks a new one
  // as soon as a relay ends.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 http://127.0.0.1:{}/", server.external)),
              "hello");
  }
  const auto server_log = server.process.err().text();
  EXPECT_NE(server_log.find("control connection authenticated"), std::string::npos);
  EXPECT_NE(server_log.find("auth=alice:****"), std::string::npos) << server_log;
  EXPECT_EQ(server_log.find("s3cret"), std::string::npos);
  EXPECT_NE(server_log.find("relaying external client through control connection"),
            std::string::npos);

  client.signal(SIGTERM);
  server.process.signal(SIGTERM);
  EXPECT_TRUE(exited_with(client.wait_exit(), 0)) << client.err().text();
  EXPECT_TRUE(exited_with(server.process.wait_exit(), 0)) << server.process.err().text();
}

TEST(ReverseInterop, SocatScriptedHandshakes) {
  ASSERT_TRUE(have_program("socat"));
  ServerService server;
  ASSERT_TRUE(server.ready()) << server.process.err().text();
  const auto socat = fmt::format("socat -t 1 - TCP:127.0.0.1:{}", server.control);
  struct Case {
    const char* name;
    std::string script;  // what the shell pipes into socat
    std::string answer;
  };
  const Case cases[] = {
      {"right credentials", "printf 'alice:s3cret\\n'", "\x01"},
      {"wrong password", "printf 'alice:wrong\\n'", std::string(1, '\0')},
      {"4096 bytes without a line feed", "head -c 4096 /dev/zero | tr '\\0' x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell(fmt::format("sh -c \"{} | {}\"", c.script, socat)), c.answer);
  }
  ASSERT_TRUE(server.process.err().wait_for("error=authentication failed", 5s));
  const auto log = server.process.err().text();
  EXPECT_EQ(occurrences(log, "control connection auth failed"), 2u) << log;
  server.process.signal(SIGTERM);
  EXPECT_TRUE(exited_with(server.process.wait_exit(), 0));
}

}  // namespace
}  // namespace wayvane::testing
