// Where an association's relay is bound and what its client is told, for
// clients of both families, and which associations are refused up front.
#include "wayvane/udp/relay_address.h"

#include <gtest/gtest.h>

#include <string>

namespace wayvane::udp {
namespace {

namespace ip = boost::asio::ip;

// One planning case. Text fields are parsed as the test runs, and "" marks an absent value.
struct Case {
  const char* name;
  // Split by endpoint() at the last space, so IPv6 addresses with colons work.
  const char* bind;       // "address port"
  const char* advertise;  // "" for none
  const char* client;
  const char* declared;  // "" for none
  // The bind address and the address told ("" when it is the bound one), or
  // for a refusal its kind and the start of its text.
  const char* bound;
  const char* told;
  // When set, planning must fail with this kind; bound and told are then "" and unused.
  std::optional<UdpError::Kind> refused = std::nullopt;
  const char* text = "";
};

// Splits at the last space. The port text is parsed with stoi and narrowed to 16 bits.
ip::udp::endpoint endpoint(const std::string& text) {
  const auto space = text.rfind(' ');
  return {ip::make_address(text.substr(0, space)),
          static_cast<std::uint16_t>(std::stoi(text.substr(space + 1)))};
}

using Kind = UdpError::Kind;

const Case kCases[] = {
    {"ipv4 client, default bind", "127.0.0.1 0", "", "127.0.0.1", "", "127.0.0.1 0", ""},
    {"ipv6 client, default bind: ::1", "127.0.0.1 0", "", "::1", "", "::1 0", ""},
    {"mapped ipv4 client, default bind", "127.0.0.1 0", "", "::ffff:127.0.0.1", "", "127.0.0.1 0",
     ""},
    {"ipv4 client, bind ::1 with a port", "::1 4000", "", "127.0.0.9", "", "127.0.0.1 4000", ""},
    {"ipv6 client, bind 0.0.0.0: [::], told ::1", "0.0.0.0 0", "", "::1", "", ":: 0", "::1"},
    {"mapped loopback client, bind [::]: 0.0.0.0, told 127.0.0.1", ":: 0", "", "::ffff:127.0.0.5",
     "", "0.0.0.0 0", "127.0.0.1"},
    {"advertise of the client's family", ":: 0", "203.0.113.9", "192.0.2.7", "", "0.0.0.0 0",
     "203.0.113.9"},
    {"declared address of the client, mapped", "127.0.0.1 0", "", "::ffff:127.0.0.1", "127.0.0.1",
     "127.0.0.1 0", ""},
    {"specific ipv4 bind, ipv6 client", "192.0.2.1 0", "", "2001:db8::1", "", "", "",
     Kind::ClientFamilyNotServed,
     "UDP relay bound to 192.0.2.1 cannot receive datagrams from IPv6"},
    {"ipv4 advertise, ipv6 client", "127.0.0.1 0", "127.0.0.1", "::1", "", "", "",
     Kind::ClientFamilyNotServed,
     "UDP relay advertise address 127.0.0.1 cannot be reached by IPv6"},
    {"unspecified bind, remote client", "0.0.0.0 0", "", "192.0.2.7", "", "", "", Kind::Other,
     "UDP relay requires explicit advertise address when bind is unspecified and client is not "
     "loopback"},
    {"loopback bind, remote client", "127.0.0.1 0", "", "2001:db8::1", "", "", "", Kind::Other,
     "UDP relay bound to loopback address ::1 cannot receive datagrams from client 2001:db8::1"},
    {"declared address of another host", "127.0.0.1 0", "", "127.0.0.1", "127.0.0.2", "", "",
     Kind::Other, "UDP ASSOCIATE declares 127.0.0.2 as the client's address"},
};

// Each case plans with its bind, optional advertise address, a TCP client on port 5000, and an
// optional declared address.
TEST(UdpRelayAddressTest, RelayFollowsTheClientsFamilyOrIsRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ip::address> advertise;
    if (*c.advertise != '\0') advertise = ip::make_address(c.advertise);
    std::optional<core::TargetAddr> declared;
    // Declared addresses always carry port 0, so only their host matters here.
    if (*c.declared != '\0') declared = core::TargetAddr::from_ip(ip::make_address(c.declared), 0);
    const auto plan = plan_relay_address(
        endpoint(c.bind), advertise, ip::tcp::endpoint(ip::make_address(c.client), 5000), declared);
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().kind(), *c.refused);
      // Only the start of the text is compared, so the text may go on with more detail.
      EXPECT_TRUE(plan.error().to_string().starts_with(c.text)) << plan.error().to_string();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->bind, endpoint(c.bound));
    // An empty `told` means no advertise address, so the client is told the bound address.
    EXPECT_EQ(plan->advertise.has_value(), *c.told != '\0');
    if (plan->advertise) {
      EXPECT_EQ(*plan->advertise, ip::make_address(c.told));
    }
  }
}

// A declared name or an unspecified declared address says nothing about
// the client's host.
TEST(UdpRelayAddressTest, DeclaredNamesAndZerosAreNoAddress) {
  const ip::tcp::endpoint client(ip::make_address("::1"), 5000);
  for (const auto& declared : {core::TargetAddr::from_domain("client.example", 5000),
                               core::TargetAddr::from_ip(ip::address_v4::any(), 0),
                               core::TargetAddr::from_ip(ip::address_v6::any(), 0)}) {
    EXPECT_TRUE(plan_relay_address(endpoint("127.0.0.1 0"), std::nullopt, client, declared));
  }
}

// All of 127/8 counts as loopback, along with ::1 and IPv4-mapped loopback. The unspecified
// addresses and ::2 do not.
TEST(UdpRelayAddressTest, LoopbackClientsIncludeMappedOnes) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_client(ip::make_address(address))) << address;
  }
  for (const char* address : {"192.0.2.1", "::ffff:192.0.2.1", "::", "0.0.0.0", "::2"}) {
    EXPECT_FALSE(is_loopback_client(ip::make_address(address))) << address;
  }
}

}  // namespace
}  // namespace wayvane::udp
