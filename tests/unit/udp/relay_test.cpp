// The association relay over real loopback sockets: a blocking client, UDP
// echo targets and a minimal SOCKS5 proxy, with the loop on a runtime of its
// own.
#include "wayvane/udp/relay.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "udp_peers.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/routing/service.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::udp {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

std::shared_ptr<routing::SharedRoutingService> direct_routing() {
  return routing::SharedRoutingService::new_arc(std::make_shared<const routing::Router>(
      routing::Router::with_groups({}, routing::RouteActionSpec::direct(), {})));
}

// Every datagram through one upstream whose chain is `hops`.
std::shared_ptr<routing::SharedRoutingService> upstream_routing(
    std::vector<uri::ProxyHopSpec> hops) {
  auto upstream = routing::UpstreamRuntime::create(
      core::UpstreamId("up"),
      std::make_shared<const uri::ProxyChainSpec>(uri::ProxyChainSpec{std::move(hops)}));
  std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroup>> groups;
  groups.emplace_back(
      routing::UpstreamGroupId("g"),
      routing::UpstreamGroup(routing::UpstreamGroupId("g"), routing::SchedulerKind::FirstAvailable,
                             std::make_shared<const std::vector<routing::UpstreamPtr>>(
                                 std::vector<routing::UpstreamPtr>{upstream}),
                             routing::GroupFallback::Reject));
  return routing::SharedRoutingService::new_arc(
      std::make_shared<const routing::Router>(routing::Router::with_groups(
          {}, routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("g")),
          std::move(groups))));
}

uri::ProxyHopSpec socks5_hop(std::uint16_t port) {
  uri::ProxyHopSpec hop;
  hop.protocols = {uri::ProtocolSpec::Socks5};
  hop.host = "127.0.0.1";
  hop.port = port;
  return hop;
}

// One association with its relay loop running.
class Relay {
 public:
  explicit Relay(const std::function<void(RelayConfig&)>& tweak = {},
                 std::shared_ptr<routing::SharedRoutingService> routing = direct_routing()) {
    registry_ = std::make_shared<UdpAssociationRegistry>(UdpRelayLimits{});
    association_ =
        registry_
            ->create_association(
                {.listener = "main", .client_tcp_peer = {asio::ip::address_v4::loopback(), 40000}})
            .value();
    auto socket = std::make_shared<asio::ip::udp::socket>(
        runtime_.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = socket->local_endpoint().port();
    RelayConfig config;
    config.listener = "main";
    config.routing = std::move(routing);
    config.metrics = metrics_;
    config.registry = registry_;
    if (tweak) tweak(config);
    done_ =
        asio::co_spawn(base::serial_executor(runtime_.executor()),
                       udp_relay_loop(socket, association_, std::move(config)), asio::use_future);
  }
  ~Relay() {
    association_->close();
    if (done_.valid()) done_.wait_for(5s);
  }

  std::uint16_t port() const { return port_; }
  UdpMetrics& metrics() { return *metrics_; }
  UdpAssociationRegistry& registry() { return *registry_; }
  UdpAssociation& association() { return *association_; }
  // The loop's result, or none when it is still running after `limit`.
  std::optional<std::expected<void, UdpError>> result(std::chrono::milliseconds limit = 3000ms) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  // Sends `payload` for 127.0.0.1:`target_port` from `client` and returns
  // the payload of the reply, if one came back with `target` in its header.
  std::optional<std::string> round_trip(const UdpSocket& client, std::uint16_t target_port,
                                        std::string_view payload,
                                        std::chrono::milliseconds limit = 3000ms) {
    client.send_to(port_, socks_datagram(local_target(target_port), bytes(payload)));
    auto reply = client.receive(limit);
    if (!reply) return std::nullopt;
    auto decoded = protocol::socks::decode_socks5_udp_datagram(reply->first);
    if (!decoded || decoded->first != local_target(target_port)) return "<bad header>";
    return std::string(decoded->second.begin(), decoded->second.end());
  }

 private:
  base::Runtime runtime_{2, "udp-test"};
  std::shared_ptr<UdpMetrics> metrics_ = std::make_shared<UdpMetrics>();
  std::shared_ptr<UdpAssociationRegistry> registry_;
  std::shared_ptr<UdpAssociation> association_;
  std::uint16_t port_ = 0;
  std::future<std::expected<void, UdpError>> done_;
};

TEST(UdpRelayTest, DirectRoundTripIsCountedBothWays) {
  UdpEcho echo;
  Relay relay;
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, echo.port(), "ping"), "ping");
  EXPECT_EQ(relay.round_trip(client, echo.port(), "pong!"), "pong!");
  auto& m = relay.metrics();
  EXPECT_EQ(m.associations_active.load(), 1u);
  EXPECT_EQ(m.associations_total.load(), 1u);
  EXPECT_EQ(m.packets_up_total.load(), 2u);
  EXPECT_EQ(m.bytes_up_total.load(), 9u);
  EXPECT_EQ(m.packets_down_total.load(), 2u);
  EXPECT_EQ(m.bytes_down_total.load(), 9u);
  EXPECT_EQ(m.target_flows_total.load(), 1u);
  EXPECT_EQ(m.target_flows_active.load(), 1u);
}

// A name is looked up when its flow opens; the reply carries the name as
// the client gave it, and the name and its address are two flows.
TEST(UdpRelayTest, NamedTargetIsLookedUpAndAnsweredUnderItsName) {
  UdpEcho echo;
  Relay relay;
  UdpSocket client;
  const auto named = protocol::socks::SocksAddr::domain("127.0.0.1", echo.port());
  client.send_to(relay.port(), socks_datagram(named, bytes("by name")));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  auto decoded = protocol::socks::decode_socks5_udp_datagram(reply->first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, named);
  EXPECT_EQ(std::string(decoded->second.begin(), decoded->second.end()), "by name");
  EXPECT_EQ(relay.round_trip(client, echo.port(), "by address"), "by address");
  EXPECT_EQ(relay.metrics().target_flows_total.load(), 2u);
}

TEST(UdpRelayTest, PinnedClientRefusesOtherSources) {
  UdpEcho echo;
  Relay relay;
  UdpSocket client;
  UdpSocket other;
  EXPECT_EQ(relay.round_trip(client, echo.port(), "first"), "first");
  EXPECT_EQ(relay.round_trip(other, echo.port(), "intruder", 300ms), std::nullopt);
  EXPECT_EQ(echo.received(), 1);
  EXPECT_EQ(relay.metrics().dropped_packets_total.load(), 1u);
  EXPECT_EQ(relay.association().client_udp_addr()->port(), client.port());
}

// Without a pin every reply used to be dropped: they go to the source of the
// latest accepted datagram.
TEST(UdpRelayTest, UnpinnedRepliesGoToTheLatestSource) {
  UdpEcho echo;
  Relay relay([](RelayConfig& c) { c.limits.client_pin = false; });
  UdpSocket first;
  UdpSocket second;
  EXPECT_EQ(relay.round_trip(first, echo.port(), "one"), "one");
  EXPECT_EQ(relay.round_trip(second, echo.port(), "two"), "two");
  EXPECT_EQ(relay.metrics().dropped_packets_total.load(), 0u);
}

// A zero period would end the association at its first tick (or spin).
TEST(UdpRelayTest, ZeroTimersMeanTheirDefaults) {
  UdpEcho echo;
  Relay relay([](RelayConfig& c) {
    c.limits.idle_timeout = {};
    c.limits.target_idle_timeout = {};
  });
  UdpSocket client;
  EXPECT_EQ(relay.result(300ms), std::nullopt);
  EXPECT_EQ(relay.round_trip(client, echo.port(), "still here"), "still here");
  EXPECT_EQ(relay.result(300ms), std::nullopt);
  EXPECT_EQ(relay.metrics().target_flows_active.load(), 1u);
}

// A datagram above the limit used to be cut to the limit and relayed as if
// whole; it is refused as too large instead.
TEST(UdpRelayTest, OversizedDatagramIsRefusedNotCut) {
  UdpEcho echo;
  Relay relay([](RelayConfig& c) { c.limits.max_datagram_size = 64; });
  UdpSocket client;
  const std::size_t header = 10;
  EXPECT_EQ(relay.round_trip(client, echo.port(), std::string(100, 'x'), 300ms), std::nullopt);
  EXPECT_EQ(echo.received(), 0);
  EXPECT_EQ(relay.metrics().decode_errors_total.load(), 1u);
  const std::string fits(64 - header, 'y');
  EXPECT_EQ(relay.round_trip(client, echo.port(), fits), fits);
}

TEST(UdpRelayTest, ScreenedTargetsAreDropped) {
  UdpEcho echo;
  Relay relay;
  UdpSocket client;
  const std::vector<protocol::socks::SocksAddr> targets{
      local_target(0),
      protocol::socks::SocksAddr::ipv4({239, 1, 1, 1}, 53),
      protocol::socks::SocksAddr::ipv4({0, 0, 0, 0}, 53),
      protocol::socks::SocksAddr::ipv4({255, 255, 255, 255}, 53),
      protocol::socks::SocksAddr::ipv6({}, 53),
      protocol::socks::SocksAddr::ipv6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53),
  };
  for (const auto& target : targets)
    client.send_to(relay.port(), socks_datagram(target, bytes("x")));
  // A datagram after them is handled once they all were.
  EXPECT_EQ(relay.round_trip(client, echo.port(), "after"), "after");
  EXPECT_EQ(relay.metrics().dropped_packets_total.load(), targets.size());
  EXPECT_EQ(relay.metrics().target_flows_total.load(), 1u);
}

TEST(UdpRelayTest, FlowLimitRefusesOnlyNewTargets) {
  UdpEcho a;
  UdpEcho b;
  UdpEcho c;
  Relay relay([](RelayConfig& config) { config.limits.max_targets_per_association = 2; });
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, a.port(), "a"), "a");
  EXPECT_EQ(relay.round_trip(client, b.port(), "b"), "b");
  EXPECT_EQ(relay.round_trip(client, c.port(), "c", 300ms), std::nullopt);
  EXPECT_EQ(relay.round_trip(client, a.port(), "a again"), "a again");
  EXPECT_EQ(c.received(), 0);
  EXPECT_EQ(relay.metrics().dropped_packets_total.load(), 1u);
}

// A flow whose reader ended (its target refused a datagram, or stayed silent
// too long) used to stay in the table and swallow every later reply; the
// next datagram to it opens it anew.
TEST(UdpRelayTest, FlowWhoseReaderEndedIsOpenedAgain) {
  struct Case {
    const char* name;
    bool target_refuses;  // else: silent for the first datagram
  };
  for (const Case& c : {Case{"refused", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    std::optional<UdpEcho> echo;
    if (c.target_refuses) {
      port = UdpSocket().port();  // nothing listens there any more
    } else {
      echo.emplace(0, "quiet");
      port = echo->port();
    }
    Relay relay([](RelayConfig& config) { config.flow_reader_silence = 200ms; });
    UdpSocket client;
    EXPECT_EQ(relay.round_trip(client, port, "quiet", 500ms), std::nullopt);
    if (c.target_refuses) echo.emplace(port);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(relay.round_trip(client, port, "hello"), "hello");
    EXPECT_EQ(relay.metrics().target_flows_total.load(), 2u);
    EXPECT_EQ(relay.metrics().target_flows_active.load(), 1u);
  }
}

TEST(UdpRelayTest, IdleAssociationEndsAndLeavesTheRegistry) {
  Relay relay([](RelayConfig& c) { c.limits.idle_timeout = 200ms; });
  auto result = relay.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(relay.metrics().association_timeouts_total.load(), 1u);
  EXPECT_EQ(relay.metrics().associations_active.load(), 0u);
  EXPECT_EQ(relay.registry().active_count(), 0u);
  EXPECT_FALSE(relay.association().is_open());
}

TEST(UdpRelayTest, ClosingTheAssociationEndsTheLoopAndItsFlows) {
  UdpEcho echo;
  Relay relay;
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, echo.port(), "x"), "x");
  relay.association().close();
  auto result = relay.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(relay.metrics().association_timeouts_total.load(), 0u);
  EXPECT_EQ(relay.metrics().target_flows_active.load(), 0u);
  EXPECT_EQ(relay.metrics().associations_active.load(), 0u);
  EXPECT_EQ(relay.registry().active_count(), 0u);
}

TEST(UdpRelayTest, RoundTripThroughASocks5ProxyAssociation) {
  FakeSocks5UdpProxy proxy;
  Relay relay({}, upstream_routing({socks5_hop(proxy.port())}));
  UdpSocket client;
  // The proxy echoes the datagram as the target would answer it.
  EXPECT_EQ(relay.round_trip(client, 5353, "via proxy"), "via proxy");
  EXPECT_EQ(relay.round_trip(client, 5353, "again"), "again");
  EXPECT_EQ(proxy.associations(), 1);
  EXPECT_EQ(relay.metrics().target_flows_total.load(), 1u);
}

// A proxy names a reply's source as it sees it: a named target's reply
// comes back under the address the name resolved to. Such replies used to
// be dropped as a "target mismatch"; a flow is one socket for one target, so
// they reach the client under the target it named. Replies from another
// source than the proxy's relay address are not the proxy's.
TEST(UdpRelayTest, ProxyRepliesAreTheTargetsWhateverAddressTheyName) {
  struct Case {
    const char* name;
    bool from_elsewhere;
    std::optional<std::string> reply;
  };
  for (const Case& c :
       {Case{"named otherwise", false, "anyone?"}, Case{"from another port", true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    FakeSocks5UdpProxy proxy(local_target(5354), c.from_elsewhere);
    Relay relay({}, upstream_routing({socks5_hop(proxy.port())}));
    UdpSocket client;
    const auto named = protocol::socks::SocksAddr::domain("localhost", 5353);
    client.send_to(relay.port(), socks_datagram(named, bytes("anyone?")));
    auto reply = client.receive(c.reply ? 3000ms : 300ms);
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (!reply) continue;
    auto decoded = protocol::socks::decode_socks5_udp_datagram(reply->first);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, named);
    EXPECT_EQ(std::string(decoded->second.begin(), decoded->second.end()), *c.reply);
  }
}

// With private egress not allowed, direct flows to private addresses are
// refused (counted as dropped), a name by the address it resolves to;
// upstream flows are the upstream's business.
TEST(UdpRelayTest, PrivateEgressGuardRefusesDirectFlowsOnly) {
  UdpEcho echo;
  Relay relay([](RelayConfig& c) { c.allow_private_egress = false; });
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, echo.port(), "by address", 300ms), std::nullopt);
  client.send_to(relay.port(),
                 socks_datagram(protocol::socks::SocksAddr::domain("localhost", echo.port()),
                                bytes("by name")));
  EXPECT_EQ(client.receive(300ms), std::nullopt);
  EXPECT_EQ(echo.received(), 0);
  EXPECT_EQ(relay.metrics().dropped_packets_total.load(), 2u);
  EXPECT_EQ(relay.metrics().target_flows_total.load(), 0u);

  FakeSocks5UdpProxy proxy;
  Relay proxied([](RelayConfig& c) { c.allow_private_egress = false; },
                upstream_routing({socks5_hop(proxy.port())}));
  EXPECT_EQ(proxied.round_trip(client, 5353, "via proxy"), "via proxy");
}

// The keeper closes the proxy's association after its limit while the flow
// is still in use; the next datagram used to go into the dead association.
TEST(UdpRelayTest, ProxyAssociationEndedByTheKeeperIsOpenedAgain) {
  FakeSocks5UdpProxy proxy;
  Relay relay([](RelayConfig& c) { c.upstream_keeper_limit = 200ms; },
              upstream_routing({socks5_hop(proxy.port())}));
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, 5353, "before"), "before");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(relay.round_trip(client, 5353, "after"), "after");
  EXPECT_EQ(proxy.associations(), 2);
}

// A stand-in for the Shadowsocks packet codec: "sealed" is the method, the
// SOCKS5 address and the payload, in clear.
class ClearPackets final : public ShadowsocksUdpPackets {
 public:
  std::expected<void, std::string> seal(const std::string& method, const std::string&,
                                        const core::TargetAddr& target,
                                        std::span<const std::uint8_t> payload,
                                        std::vector<std::uint8_t>& out) const override {
    std::vector<std::uint8_t> socks;
    protocol::socks::encode_socks5_udp_datagram(target_to_socks_addr(target), payload, socks);
    out.assign(method.begin(), method.end());
    out.insert(out.end(), socks.begin() + 3, socks.end());
    return {};
  }
  std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, std::string> open(
      const std::string& method, const std::string&,
      std::span<const std::uint8_t> packet) const override {
    if (packet.size() < method.size()) return std::unexpected("short");
    std::vector<std::uint8_t> socks{0, 0, 0};
    socks.insert(socks.end(), packet.begin() + static_cast<std::ptrdiff_t>(method.size()),
                 packet.end());
    auto decoded = protocol::socks::decode_socks5_udp_datagram(socks);
    if (!decoded) return std::unexpected("bad address");
    return std::pair{socks_to_target_addr(decoded->first),
                     std::vector<std::uint8_t>(decoded->second.begin(), decoded->second.end())};
  }
};

TEST(UdpRelayTest, RoundTripThroughAShadowsocksServerWithItsPacketCodec) {
  // The "server" answers every packet as the target would: an echo.
  UdpEcho server;
  uri::ProxyHopSpec hop = socks5_hop(server.port());
  hop.protocols = {uri::ProtocolSpec::Shadowsocks};
  hop.credentials = uri::CredentialSpec{"aes-256-gcm", "secret"};
  Relay relay([](RelayConfig& c) { c.shadowsocks = std::make_shared<ClearPackets>(); },
              upstream_routing({hop}));
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, 5353, "sealed"), "sealed");
  EXPECT_EQ(relay.round_trip(client, 5353, "twice"), "twice");
  EXPECT_EQ(server.received(), 2);
  EXPECT_EQ(relay.metrics().target_flows_total.load(), 1u);
}

// Every dropped datagram says why at DEBUG (a SOCKS5 upstream that could
// not be used used to drop everything without a word).
TEST(UdpRelayTest, UnusableUpstreamsDropTheDatagram) {
  struct Case {
    const char* name;
    std::vector<uri::ProxyHopSpec> hops;
    // The start of the DEBUG event, or none when the datagram's handling
    // fails instead (logged at TRACE).
    const char* dropped;
  };
  uri::ProxyHopSpec http = socks5_hop(9);
  http.protocols = {uri::ProtocolSpec::Http};
  uri::ProxyHopSpec shadowsocks = socks5_hop(9);
  shadowsocks.protocols = {uri::ProtocolSpec::Shadowsocks};
  shadowsocks.credentials = uri::CredentialSpec{"aes-256-gcm", "secret"};
  const std::vector<Case> cases{
      {"http proxy", {http}, "UDP datagram dropped: upstream up cannot carry UDP: Http"},
      {"two hops",
       {socks5_hop(9), socks5_hop(9)},
       "UDP datagram dropped: upstream up cannot carry UDP: several hops"},
      {"proxy not listening",
       {socks5_hop(UdpSocket().port())},
       "UDP datagram dropped: no UDP association with SOCKS5 upstream up: IO error: "},
      // No Shadowsocks packet codec given: refused, not relayed.
      {"shadowsocks without codec", {shadowsocks}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::EventCapture events;
    UdpEcho echo;
    Relay relay({}, upstream_routing(c.hops));
    UdpSocket client;
    EXPECT_EQ(relay.round_trip(client, echo.port(), "x", 300ms), std::nullopt);
    EXPECT_EQ(relay.metrics().target_flows_total.load(), 0u);
    EXPECT_EQ(relay.result(0ms), std::nullopt);
    const auto dropped = [&] {
      std::vector<std::string> found;
      for (const auto& e : events.events()) {
        if (e.level == base::Level::Debug && e.message.starts_with("UDP datagram dropped: ")) {
          found.push_back(e.message);
        }
      }
      return found;
    };
    if (c.dropped == nullptr) {
      EXPECT_TRUE(dropped().empty());
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return !dropped().empty(); }));
    EXPECT_TRUE(dropped().front().starts_with(c.dropped)) << dropped().front();
  }
}

// A direct flow's socket is bound before its target is looked up and
// connected; a datagram that reached it in between (here from a forger that
// learnt the port) used to be passed to the client as the target's reply.
TEST(UdpRelayTest, DirectFlowAnswersOnlyWithItsTargetsDatagrams) {
  UdpEcho echo;
  UdpSocket forger;
  Relay relay([&forger](RelayConfig& config) {
    config.direct_flow_bound = [&forger](const asio::ip::udp::endpoint& local) {
      forger.send_to(local.port(), bytes("forged"));
    };
  });
  UdpSocket client;
  EXPECT_EQ(relay.round_trip(client, echo.port(), "ping"), "ping");
  EXPECT_EQ(relay.round_trip(client, echo.port(), "pong"), "pong");
}

}  // namespace
}  // namespace wayvane::udp
