// Opening a UDP association on a SOCKS5 proxy, against a scripted proxy that
// records what it was sent.
#include "wayvane/udp/upstream_socks5.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "udp_peers.h"
#include "wayvane/base/runtime.h"

namespace wayvane::udp {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// What the scripted proxy answers at each step of the SOCKS5 handshake.
struct Script {
  // The method chosen in the method reply: 0x00 means no authentication, and 0x02 asks for
  // username and password.
  std::uint8_t method = 0x00;
  // A nonzero status refuses the credentials, and the proxy then reads no request.
  std::uint8_t auth_status = 0x00;
  std::vector<std::uint8_t> reply{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x9c, 0x40};
  // Accepts the connection but never reads or answers, which tests the timeout.
  bool silent = false;
  // Closes the control connection right after the reply instead of holding it until the client
  // closes.
  bool close_after_reply = false;
};

// Serves one connection by the script and records the methods offered and
// the credentials sent.
class ScriptedProxy {
 public:
  // The listener is bound to an ephemeral loopback port before the thread starts, so `port()` is
  // valid at once.
  explicit ScriptedProxy(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener wakes a pending accept, and shutting down the connection wakes the
  // drain loop, so the join returns.
  ~ScriptedProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }
  // "user:password" when sent.
  std::string credentials() const {
    std::lock_guard lock(mu_);
    return credentials_;
  }

 private:
  bool read(std::uint8_t* out, std::size_t n) { return read_exact(conn_, out, n); }
  void send(std::vector<std::uint8_t> bytes) {
    ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Serves exactly one connection.
  void serve() {
    conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    std::uint8_t head[2];
    if (!script_.silent && read(head, 2)) {
      // `head[1]` is the count of offered methods; those bytes are recorded for the test to
      // compare.
      std::vector<std::uint8_t> offered(head[1]);
      read(offered.data(), offered.size());
      {
        std::lock_guard lock(mu_);
        methods_ = offered;
      }
      send({0x05, script_.method});
      bool go_on = true;
      // Username and password subnegotiation: a version byte, a user length, the user, a password
      // length, then the password.
      if (script_.method == 0x02) {
        std::uint8_t b[2];
        go_on = read(b, 2);
        if (go_on) {
          std::string user(b[1], '\0');
          std::uint8_t plen = 0;
          go_on = read(reinterpret_cast<std::uint8_t*>(user.data()), user.size()) && read(&plen, 1);
          std::string password(plen, '\0');
          go_on = go_on && read(reinterpret_cast<std::uint8_t*>(password.data()), plen);
          {
            std::lock_guard lock(mu_);
            credentials_ = user + ":" + password;
          }
          // The subnegotiation reply is version 0x01 and the scripted status; a nonzero status
          // ends the exchange here.
          send({0x01, script_.auth_status});
          go_on = go_on && script_.auth_status == 0;
        }
      }
      std::uint8_t request[10];
      // The request is read as 10 bytes, the IPv4 form, and only the UDP ASSOCIATE command 0x03
      // gets the scripted reply.
      if (go_on && read(request, 10) && request[1] == 0x03) send(script_.reply);
    }
    // By default the connection is held open until the client closes it. Setting conn_ to -1 on
    // close keeps the destructor from shutting down a closed descriptor.
    if (!script_.close_after_reply) {
      std::uint8_t byte;
      while (::recv(conn_, &byte, 1, 0) > 0) {
      }
    }
    ::close(conn_.exchange(-1));
  }
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> methods_;
  std::string credentials_;
  int listen_fd_ = -1;
  // Atomic because the destructor reads it from another thread.
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::expected<Socks5UdpUpstream, Socks5UdpUpstreamError> open(
    base::Runtime& runtime, std::uint16_t port, std::optional<uri::CredentialSpec> credentials,
    std::chrono::milliseconds timeout = 2000ms, std::string host = "127.0.0.1") {
  Socks5UdpUpstreamConfig config;
  config.hop.protocols = {uri::ProtocolSpec::Socks5};
  config.hop.host = std::move(host);
  config.hop.port = port;
  config.hop.credentials = std::move(credentials);
  config.timeout = timeout;
  config.upstream = core::UpstreamId("up");
  return asio::co_spawn(base::serial_executor(runtime.executor()),
                        open_socks5_udp_upstream(std::move(config)), asio::use_future)
      .get();
}

// Without credentials only 0x00 is offered; with them, 0x00 and 0x02 are offered. A nonzero RSV
// byte is still accepted, but a nonzero REP, an empty domain, an unknown ATYP or a version other
// than 5 is refused.
TEST(Socks5UdpUpstreamTest, OpeningsByTheProxysAnswers) {
  const uri::CredentialSpec creds{"user", "pass"};
  struct Case {
    const char* name;
    Script script;
    std::optional<uri::CredentialSpec> credentials;
    bool opens;
    std::vector<std::uint8_t> offered;
    std::string sent_credentials;
  };
  // A default script with only the reply replaced.
  auto reply = [](std::vector<std::uint8_t> bytes) {
    Script s;
    s.reply = std::move(bytes);
    return s;
  };
  Script user_pass;
  user_pass.method = 0x02;
  Script refused_auth = user_pass;
  refused_auth.auth_status = 0x01;
  const std::vector<Case> cases{
      {"no credentials, proxy wants them", user_pass, std::nullopt, false, {0x00}, ""},
      {"credentials, proxy wants none", Script{}, creds, true, {0x00, 0x02}, ""},
      {"credentials accepted", user_pass, creds, true, {0x00, 0x02}, "user:pass"},
      {"credentials refused", refused_auth, creds, false, {0x00, 0x02}, "user:pass"},
      {"REP 07", reply({0x05, 0x07, 0x00, 0x01, 127, 0, 0, 1, 0x9c, 0x40}), {}, false, {0}, ""},
      {"RSV ff", reply({0x05, 0x00, 0xff, 0x01, 127, 0, 0, 1, 0x9c, 0x40}), {}, true, {0}, ""},
      {"empty domain", reply({0x05, 0x00, 0x00, 0x03, 0x00, 0x9c, 0x40}), {}, false, {0}, ""},
      {"unknown ATYP", reply({0x05, 0x00, 0x00, 0x07, 1, 2, 3, 4, 0, 1}), {}, false, {0}, ""},
      {"version 4", reply({0x04, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x9c, 0x40}), {}, false, {0}, ""},
  };
  // One runtime serves every case; each case gets its own proxy.
  base::Runtime runtime(1, "udp-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    auto opened = open(runtime, proxy.port(), c.credentials);
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().message);
    if (opened) {
      EXPECT_EQ(opened->relay_addr,
                asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40000));
      // The association's token starts uncancelled; it is cancelled here before this case's proxy
      // is destroyed.
      EXPECT_FALSE(opened->token.is_cancelled());
      opened->token.cancel();
    }
    // The offered methods are recorded even when the opening fails.
    EXPECT_EQ(proxy.methods(), c.offered);
    EXPECT_EQ(proxy.credentials(), c.sent_credentials);
  }
}

TEST(Socks5UdpUpstreamTest, RelayAddressRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::uint16_t port;
  };
  const std::vector<Case> cases{
      // Unspecified: the address the proxy was reached at, the reply's port.
      {"unspecified", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x9c, 0x40}, 40000},
      {"a name",
       {0x05, 0x00, 0x00, 0x03, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x9c, 0x41},
       40001},
  };
  base::Runtime runtime(1, "udp-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.reply = c.reply;
    ScriptedProxy proxy(script);
    // An empty host means 127.0.0.1.
    auto opened = open(runtime, proxy.port(), std::nullopt, 2000ms, "");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->relay_addr,
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), c.port));
    opened->token.cancel();
  }
}

// A 256-byte user name cannot fit the one-byte length field, whose maximum is 255, so the opening
// fails and the proxy never records credentials.
TEST(Socks5UdpUpstreamTest, LongUserNameFailsBeforeItIsSent) {
  base::Runtime runtime(1, "udp-test");
  Script script;
  script.method = 0x02;
  ScriptedProxy proxy(script);
  auto opened = open(runtime, proxy.port(), uri::CredentialSpec{std::string(256, 'u'), "p"});
  EXPECT_FALSE(opened);
  EXPECT_EQ(proxy.credentials(), "");
}

// With a 200ms timeout the silent proxy must give "timed out"; the 5s bound checks that the
// opening does not wait far longer.
TEST(Socks5UdpUpstreamTest, SilentProxyTimesOut) {
  base::Runtime runtime(1, "udp-test");
  Script script;
  script.silent = true;
  ScriptedProxy proxy(script);
  const auto started = std::chrono::steady_clock::now();
  auto opened = open(runtime, proxy.port(), std::nullopt, 200ms);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// When the proxy closes the control connection, the association's token must become cancelled; it
// is polled for up to 200 × 10ms, which is 2s.
TEST(Socks5UdpUpstreamTest, KeeperEndsWhenTheProxyClosesTheControlConnection) {
  base::Runtime runtime(1, "udp-test");
  Script script;
  script.close_after_reply = true;
  ScriptedProxy proxy(script);
  auto opened = open(runtime, proxy.port(), std::nullopt);
  ASSERT_TRUE(opened);
  for (int i = 0; i < 200 && !opened->token.is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(opened->token.is_cancelled());
}

}  // namespace
}  // namespace wayvane::udp
