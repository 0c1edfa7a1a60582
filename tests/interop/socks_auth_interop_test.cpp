// Our SOCKS5 client with RFC 1929 user/password authentication against a
// real SOCKS5 server (dante), which checks the password of a system account.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "support/peers.h"
#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/socks/socks5_client.h"

namespace wayvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace std::chrono_literals;

constexpr const char* kAccount = "wayvane-sockstest";
constexpr std::string_view kGreeting = "hello through dante";

// A fresh random password for the test account, so no known password is ever
// left on a system account.
std::string random_password() {
  std::array<unsigned char, 12> raw{};
  if (FILE* f = fopen("/dev/urandom", "rb")) {
    if (fread(raw.data(), 1, raw.size(), f) != raw.size()) raw.fill(0);
    fclose(f);
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Creates the no-login system account if absent and sets its password.
// Returns the reason when that is not possible here.
std::optional<std::string> prepare_account(const std::string& password) {
  if (getpwnam(kAccount) == nullptr &&
      std::system(fmt::format("useradd --system --no-create-home --shell /usr/sbin/nologin {} "
                              ">/dev/null 2>&1",
                              kAccount)
                      .c_str()) != 0) {
    return fmt::format("useradd {} failed", kAccount);
  }
  FILE* pipe = popen("chpasswd >/dev/null 2>&1", "w");
  if (pipe == nullptr) return "cannot run chpasswd";
  fmt::print(pipe, "{}:{}\n", kAccount, password);
  if (pclose(pipe) != 0) return "chpasswd failed";
  return std::nullopt;
}

// The target behind dante: greets every connection and closes it.
Task<void> greet_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    base::TcpStream stream(std::move(socket));
    (void)co_await base::write_all(stream, base::as_bytes(kGreeting));
    (void)co_await stream.shutdown();
  }
}

// Our client through the SOCKS5 server at `proxy_port` to the target: the
// text the target sent, or the client's error text.
Task<std::string> fetch_through(std::uint16_t proxy_port, std::uint16_t target_port,
                                std::optional<protocol::socks::Socks5Credentials> credentials) {
  auto stream = co_await testing::connect_to(
      core::TargetAddr::from_ip(asio::ip::make_address("127.0.0.1"), proxy_port));
  if (!stream) co_return "connect: " + stream.error().to_string();
  auto handshake = co_await base::with_timeout(
      10s,
      protocol::socks::socks5_connect(
          **stream, protocol::socks::SocksAddr::ipv4({127, 0, 0, 1}, target_port), credentials));
  if (!handshake) co_return "handshake timed out";
  if (!*handshake) co_return handshake->error().to_string();
  std::string received;
  std::array<std::uint8_t, 256> buf{};
  for (int reads = 0; reads < 64; ++reads) {
    auto n = co_await base::with_timeout(10s, (*stream)->read_some(buf));
    if (!n) co_return "read timed out";
    if (!*n) co_return "read: " + n->error().to_string();
    if (**n == 0) break;
    received.append(reinterpret_cast<const char*>(buf.data()), **n);
  }
  co_return received;
}

TEST(SocksAuthInterop, OurSocks5ClientThroughDanteWithPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create the test account";
  if (!testing::have("danted")) FAIL() << "danted missing";
  if (!testing::have("useradd") || !testing::have("chpasswd")) FAIL() << "useradd/chpasswd missing";
  const std::string password = random_password();
  if (auto why = prepare_account(password)) FAIL() << *why;

  base::Runtime runtime(2, "socks-auth");
  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t target_port = acceptor->local_endpoint().port();
  asio::co_spawn(runtime.make_strand(), greet_loop(acceptor), asio::detached);

  testing::TempDir dir("wayvane-dante");
  ASSERT_TRUE(dir.ok());
  const std::uint16_t port = testing::free_port();
  {
    // Only the username method is offered, so a client without credentials
    // is refused at method selection.
    std::ofstream conf(dir.dir / "danted.conf");
    conf << "logoutput: stderr\n"
         << "internal: 127.0.0.1 port = " << port << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\nsocksmethod: username\n"
         << "user.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  }
  std::optional<testing::Daemon> dante;
  dante.emplace(std::vector<std::string>{"/usr/sbin/danted", "-f", dir.path("danted.conf"), "-p",
                                         dir.path("danted.pid"), "-N", "1"});
  if (!testing::wait_listening(port)) FAIL() << "danted did not start";

  const std::string wrong_password = password + "x";
  struct Case {
    const char* name;
    std::optional<protocol::socks::Socks5Credentials> credentials;
    std::string expected;
  };
  const Case cases[] = {
      {"right password", protocol::socks::Socks5Credentials{kAccount, password},
       std::string(kGreeting)},
      {"wrong password", protocol::socks::Socks5Credentials{kAccount, wrong_password},
       "authentication failed"},
      {"unknown user", protocol::socks::Socks5Credentials{"wayvane-nobody-here", password},
       "authentication failed"},
      {"no credentials", std::nullopt, "method negotiation failed"},
      // Still served after the failures above.
      {"right password again", protocol::socks::Socks5Credentials{kAccount, password},
       std::string(kGreeting)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(fetch_through(port, target_port, c.credentials)), c.expected)
        << c.name;
  }

  dante.reset();
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
  acceptor.reset();
}

}  // namespace
}  // namespace wayvane
