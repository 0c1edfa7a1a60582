/*
 * Tests the standalone relay's target checks, the Shadowsocks UDP packet codec and a running
 * standalone relay. The target test expects refusals in a fixed order: port zero, then multicast,
 * broadcast and unspecified, then private ranges unless `allow_private` is set. `Standalone` runs
 * the relay on its own runtime, with every datagram routed direct. Its `exchange` seals a datagram
 * the way a client would and waits for the sealed reply, so the relay test can watch flows open,
 * end and open again through the metrics.
 */
#include "wayvane/udp/standalone.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

#include "udp_peers.h"
#include "wayvane/base/runtime.h"
#include "wayvane/routing/service.h"
#include "wayvane/udp/shadowsocks_packets.h"

namespace wayvane::udp {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using protocol::socks::SocksAddr;

// Builds a 16-byte IPv6 target with `head` at the start, `tail` at the end and zeros between; for
// example `v6({0xfe, 0x80}, {1}, 53)` is fe80::1 port 53, and `v6({}, {}, 53)` is the unspecified
// address.
SocksAddr v6(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail,
             std::uint16_t port) {
  std::array<std::uint8_t, 16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  // The tail is placed so that its last byte lands on byte 15; an empty tail copies nothing.
  std::copy(tail.begin(), tail.end(), ip.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return SocksAddr::ipv6(ip, port);
}

TEST(StandaloneTargetTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    SocksAddr target;
    bool allow_private;
    const char* refusal;  // empty: accepted
  };
  const std::string priv = "private network egress not allowed";
  const std::vector<Case> cases = {
      {"v4 port zero first", SocksAddr::ipv4({224, 0, 0, 1}, 0), true, "port zero not allowed"},
      {"multicast", SocksAddr::ipv4({239, 1, 2, 3}, 53), true, "multicast target not allowed"},
      {"broadcast", SocksAddr::ipv4({255, 255, 255, 255}, 53), true,
       "broadcast target not allowed"},
      {"unspecified", SocksAddr::ipv4({0, 0, 0, 0}, 53), false, "unspecified target not allowed"},
      {"domain port zero", SocksAddr::domain("example.test", 0), true, "port zero not allowed"},
      {"domain never private", SocksAddr::domain("localhost", 53), false, ""},
      {"v6 multicast", v6({0xff, 0x02}, {1}, 53), true, "multicast target not allowed"},
      {"v6 unspecified", v6({}, {}, 53), true, "unspecified target not allowed"},
      {"loopback allowed", SocksAddr::ipv4({127, 0, 0, 1}, 53), true, ""},
      {"loopback refused", SocksAddr::ipv4({127, 0, 0, 1}, 53), false, priv.c_str()},
      {"10/8", SocksAddr::ipv4({10, 1, 2, 3}, 53), false, priv.c_str()},
      {"172.16/12", SocksAddr::ipv4({172, 31, 0, 1}, 53), false, priv.c_str()},
      {"172.32 is public", SocksAddr::ipv4({172, 32, 0, 1}, 53), false, ""},
      {"192.168/16", SocksAddr::ipv4({192, 168, 1, 1}, 53), false, priv.c_str()},
      {"169.254/16", SocksAddr::ipv4({169, 254, 0, 1}, 53), false, priv.c_str()},
      {"public v4", SocksAddr::ipv4({8, 8, 8, 8}, 53), false, ""},
      {"public v4 port zero", SocksAddr::ipv4({8, 8, 8, 8}, 0), false, "port zero not allowed"},
      {"v6 loopback", v6({}, {1}, 53), false, priv.c_str()},
      {"v6 unique local", v6({0xfd, 0x12}, {1}, 53), false, priv.c_str()},
      {"v6 link local", v6({0xfe, 0x80}, {1}, 53), false, priv.c_str()},
      {"v6 mapped private", v6({}, {0xff, 0xff, 192, 168, 0, 1}, 53), false, priv.c_str()},
      {"v6 mapped public", v6({}, {0xff, 0xff, 8, 8, 8, 8}, 53), false, ""},
      {"this network", SocksAddr::ipv4({0, 1, 2, 3}, 53), false, priv.c_str()},
      {"v6 compatible loopback", v6({}, {127, 0, 0, 1}, 53), false, priv.c_str()},
      {"v6 NAT64 loopback", v6({0, 0x64, 0xff, 0x9b}, {127, 0, 0, 1}, 53), false, priv.c_str()},
      {"v6 6to4 loopback", v6({0x20, 0x02, 127, 0, 0, 1}, {}, 53), false, priv.c_str()},
      {"v6 6to4 allowed", v6({0x20, 0x02, 127, 0, 0, 1}, {}, 53), true, ""},
      {"v6 6to4 public", v6({0x20, 0x02, 8, 8, 8, 8}, {}, 53), false, ""},
      {"v6 public", v6({0x20, 0x01, 0x0d, 0xb8}, {1}, 53), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_standalone_target(c.target, c.allow_private);
    // gtest evaluates the streamed message only when the expectation fails, so `error()` is read
    // only when there is no value.
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    } else {
      // ASSERT stops this case before `error()` could be read on a success.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), c.refusal);
    }
  }
}

// Sealing identical input twice must give different first 16 bytes, which is the per-packet salt
// for aes-128-gcm. A wrong password must fail to open, and rc4-md5 must be refused with an error
// that names it.
TEST(ShadowsocksUdpPacketsTest, FreshSaltPerPacketAndRoundTrip) {
  const auto codec = shadowsocks_udp_packets();
  const auto target = core::TargetAddr::from_ip(boost::asio::ip::make_address("127.0.0.1"), 53);
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  ASSERT_TRUE(codec->seal("aes-128-gcm", "pw", target, payload, first));
  ASSERT_TRUE(codec->seal("aes-128-gcm", "pw", target, payload, second));
  EXPECT_NE(std::vector(first.begin(), first.begin() + 16),
            std::vector(second.begin(), second.begin() + 16));
  auto opened = codec->open("aes-128-gcm", "pw", second);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->first, target);
  EXPECT_EQ(opened->second, payload);
  EXPECT_FALSE(codec->open("aes-128-gcm", "other", second));
  // `first` is reused as the output buffer; the seal fails, and its error must mention the method.
  auto legacy = codec->seal("rc4-md5", "pw", target, payload, first);
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("rc4-md5"), std::string::npos);
}

// A standalone relay on its own runtime, every datagram routed direct.
class Standalone {
 public:
  // The socket is bound to loopback port 0 so the system picks a free port, which is read back for
  // the client to send to.
  explicit Standalone(std::chrono::milliseconds reader_silence) {
    auto socket = std::make_shared<asio::ip::udp::socket>(
        runtime_.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = socket->local_endpoint().port();
    StandaloneRelayConfig config;
    config.listener = "ss-in";
    config.method = "aes-128-gcm";
    config.password = "pw";
    // A router with no groups and a direct default action, so every datagram goes straight to its
    // target.
    config.routing = routing::SharedRoutingService::new_arc(std::make_shared<const routing::Router>(
        routing::Router::with_groups({}, routing::RouteActionSpec::direct(), {})));
    config.metrics = metrics_;
    config.codec = shadowsocks_udp_packets();
    // The relay test depends on a flow's reader ending after this much silence from its target.
    config.flow_reader_silence = reader_silence;
    // The future becomes ready when the relay coroutine returns, either by itself or after
    // `shutdown_` is cancelled.
    done_ = asio::co_spawn(base::serial_executor(runtime_.executor()),
                           shadowsocks_standalone_udp_relay(socket, std::move(config), shutdown_),
                           asio::use_future);
  }
  // The cancel is followed by a bounded wait, so a relay that does not stop cannot hang the test.
  // `runtime_` is declared first, so it is destroyed after this wait.
  ~Standalone() {
    shutdown_.cancel();
    if (done_.valid()) done_.wait_for(5s);
  }
  UdpMetrics& metrics() { return *metrics_; }

  // The sealed reply to one sealed datagram for 127.0.0.1:`target`, if any.
  std::optional<std::vector<std::uint8_t>> exchange(const UdpSocket& client, std::uint16_t target,
                                                    std::string_view payload,
                                                    std::chrono::milliseconds limit = 3000ms) {
    std::vector<std::uint8_t> packet;
    // The packet is sealed with the relay's configured method and password, so the relay can open
    // it.
    EXPECT_TRUE(shadowsocks_udp_packets()->seal("aes-128-gcm", "pw", destination(target),
                                                bytes(payload), packet));
    client.send_to(port_, packet);
    auto reply = client.receive(limit);
    // No datagram within `limit` gives nullopt; the source port of a reply is dropped.
    if (!reply) return std::nullopt;
    return reply->first;
  }

  static core::TargetAddr destination(std::uint16_t port) {
    return core::TargetAddr::from_ip(asio::ip::address_v4::loopback(), port);
  }

 private:
  // Two threads, so the relay and the test's blocking calls do not starve each other.
  base::Runtime runtime_{2, "standalone-test"};
  std::shared_ptr<UdpMetrics> metrics_ = std::make_shared<UdpMetrics>();
  base::CancellationToken shutdown_;
  std::uint16_t port_ = 0;
  std::future<std::expected<void, UdpError>> done_;
};

// The echo target ignores "quiet", so the first datagram opens a flow that gets no reply. After
// 700ms that flow's reader has ended, so the first "hello" opens a second flow and the second
// "hello" reuses it. That gives two flows in total and one active. Both replies carry the echo's
// address and distinct salts.
TEST(StandaloneRelayTest, FlowWhoseReaderEndedIsOpenedAgainAndRepliesTakeFreshSalts) {
  UdpEcho echo(0, "quiet");
  Standalone relay(200ms);
  UdpSocket client;
  EXPECT_EQ(relay.exchange(client, echo.port(), "quiet", 500ms), std::nullopt);
  std::this_thread::sleep_for(700ms);  // the flow's reader has ended
  auto first = relay.exchange(client, echo.port(), "hello");
  auto second = relay.exchange(client, echo.port(), "hello");
  ASSERT_TRUE(first && second);
  auto opened = shadowsocks_udp_packets()->open("aes-128-gcm", "pw", *first);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->first, Standalone::destination(echo.port()));
  EXPECT_EQ(opened->second, bytes("hello"));
  EXPECT_NE(std::vector(first->begin(), first->begin() + 16),
            std::vector(second->begin(), second->begin() + 16));
  EXPECT_EQ(relay.metrics().standalone_flows_total.load(), 2u);
  EXPECT_EQ(relay.metrics().standalone_flows_active.load(), 1u);
  // Counted just after the send: the client may read the reply first.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until both echoed replies are counted or 5s pass.
  while (relay.metrics().standalone_packets_out_total.load() < 2u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(relay.metrics().standalone_packets_out_total.load(), 2u);
}

}  // namespace
}  // namespace wayvane::udp
