/*
 * Plans where one association's relay socket is bound and what address its client is told,
 * comparing every address in its unmapped form so that an IPv4 peer seen through a dual-stack
 * socket counts as IPv4. `plan_relay_address` runs its checks in a fixed order: the declared
 * client address, the bind family, the advertise family, then whether an unspecified or loopback
 * bind can reach the client. It returns the first refusal it meets. The helpers in the anonymous
 * namespace move a wildcard or loopback bind into the client's family.
 */
#include "wayvane/udp/relay_address.h"

#include <fmt/format.h>

namespace wayvane::udp {

namespace ip = boost::asio::ip;

ip::address unmapped_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_loopback_client(const ip::address& address) {
  return unmapped_address(address).is_loopback();
}

namespace {

std::string_view family(const ip::address& address) { return address.is_v4() ? "IPv4" : "IPv6"; }

// 0.0.0.0 and ::, 127.0.0.0/8 and ::1, in the family of `client`.
ip::address in_family_of(const ip::address& address, const ip::address& client) {
  if (address.is_v4() == client.is_v4()) return address;
  if (address.is_unspecified()) {
    return client.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any());
  }
  if (address.is_loopback()) {
    return client.is_v4() ? ip::address(ip::address_v4::loopback())
                          : ip::address(ip::address_v6::loopback());
  }
  // Any other address of the other family comes back unchanged, and the family check in
  // `plan_relay_address` then refuses it.
  return address;
}

ip::address loopback_of(const ip::address& client) {
  return client.is_v4() ? ip::address(ip::address_v4::loopback())
                        : ip::address(ip::address_v6::loopback());
}

}  // namespace

std::expected<RelayAddressPlan, UdpError> plan_relay_address(
    const ip::udp::endpoint& bind, const std::optional<ip::address>& advertise,
    const ip::tcp::endpoint& client_peer, const std::optional<core::TargetAddr>& declared) {
  const auto client = unmapped_address(client_peer.address());
  if (declared && declared->host.is_ip() && !declared->host.ip().is_unspecified() &&
      unmapped_address(declared->host.ip()) != client) {
    return std::unexpected(UdpError::other(
        fmt::format("UDP ASSOCIATE declares {} as the client's address, but the client is {}",
                    declared->host.ip().to_string(), client.to_string())));
  }
  const auto bind_ip = in_family_of(unmapped_address(bind.address()), client);
  if (bind_ip.is_v4() != client.is_v4()) {
    return std::unexpected(UdpError::family_not_served(
        fmt::format("UDP relay bound to {} cannot receive datagrams from {} client {}",
                    bind_ip.to_string(), family(client), client.to_string())));
  }
  RelayAddressPlan plan{ip::udp::endpoint(bind_ip, bind.port()), std::nullopt};
  if (advertise) {
    if (unmapped_address(*advertise).is_v4() != client.is_v4()) {
      return std::unexpected(UdpError::family_not_served(
          fmt::format("UDP relay advertise address {} cannot be reached by {} client {}",
                      advertise->to_string(), family(client), client.to_string())));
    }
    // The advertised address is stored as given, not unmapped, and the early return skips the
    // unspecified and loopback checks below.
    plan.advertise = advertise;
    return plan;
  }
  if (bind_ip.is_unspecified()) {
    if (!client.is_loopback()) {
      return std::unexpected(UdpError::other(
          "UDP relay requires explicit advertise address when bind is unspecified and client "
          "is not loopback"));
    }
    plan.advertise = loopback_of(client);
  } else if (bind_ip.is_loopback() && !client.is_loopback()) {
    return std::unexpected(UdpError::other(
        fmt::format("UDP relay bound to loopback address {} cannot receive datagrams from client "
                    "{}, which is not on loopback",
                    bind_ip.to_string(), client.to_string())));
  }
  return plan;
}

}  // namespace wayvane::udp
