// Where an association's relay socket is bound and what address its client
// is told, for clients of either family, and the refusal of an association
// that could never receive a datagram from its client.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <expected>
#include <optional>

#include "wayvane/core/types.h"
#include "wayvane/udp/error.h"

namespace wayvane::udp {

// A dual-stack socket sees an IPv4 peer as ::ffff:a.b.c.d; this is a.b.c.d.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address);

// 127.0.0.0/8 and ::1, also in their IPv4-mapped form (::ffff:127.0.0.1).
bool is_loopback_client(const boost::asio::ip::address& address);

struct RelayAddressPlan {
  // The address the relay socket is bound to (the port as configured).
  boost::asio::ip::udp::endpoint bind;
  // The address the client is told, with the bound port; none: the bound
  // address itself.
  std::optional<boost::asio::ip::address> advertise;
};

// The relay of one association, for the client of its control connection.
// An association takes datagrams only from that client's IP address (see
// `UdpAssociation::admit_source`), so its relay has to be in the client's
// family:
// - an unspecified or loopback bind address (0.0.0.0, ::, 127.0.0.0/8, ::1;
//   an IPv4-mapped one counts as its IPv4 address) becomes its counterpart
//   in the client's family (0.0.0.0 and ::, 127.0.0.1 and ::1);
// - with `advertise`, the client is told that address; otherwise an
//   unspecified bind tells a loopback client the loopback address of its
//   family, and the bound address is told as it is.
// Refused, before anything is bound, is an association that could never
// receive a datagram:
// - ClientFamilyNotServed: the relay socket or the advertised address is in
//   the other family than the client (a SOCKS5 client is answered REP 0x08,
//   address type not supported);
// - Other: an address declared in the request that is not the client's; an
//   unspecified bind without `advertise` for a client that is not on
//   loopback ("UDP relay requires explicit advertise address when bind is
//   unspecified and client is not loopback"); a loopback relay without
//   `advertise` for a client that is not on loopback.
std::expected<RelayAddressPlan, UdpError> plan_relay_address(
    const boost::asio::ip::udp::endpoint& bind,
    const std::optional<boost::asio::ip::address>& advertise,
    const boost::asio::ip::tcp::endpoint& client, const std::optional<core::TargetAddr>& declared);

}  // namespace wayvane::udp
