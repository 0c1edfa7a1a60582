// What every routing call is given: the target, where the request came from,
// who sent it and what kind of traffic it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wayvane/core/types.h"

namespace wayvane::routing {

// What is being routed. The codes are part of the configuration model.
enum class RouteTransport : std::uint8_t {
  Tcp = 0,         // a TCP session
  Udp = 1,         // a UDP datagram flow
  ReverseTcp = 2,  // a session that arrived over a reverse tunnel
};

// "tcp", "udp", "reverse_tcp".
std::string_view to_string(RouteTransport transport);
std::optional<RouteTransport> route_transport_from_text(std::string_view text);
std::optional<RouteTransport> route_transport_from_code(std::uint8_t code);

// A client's socket address (IP and port).
struct ClientAddress {
  core::IpAddress ip;
  std::uint16_t port = 0;

  friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

// Every part is borrowed from the caller for the duration of one call; the
// request must not outlive the target, listener name and identity it refers
// to.
struct RouteRequest {
  const core::TargetAddr& target;
  std::string_view listener;
  core::ProtocolId protocol;
  std::optional<ClientAddress> client;
  const core::ClientIdentity& identity;
  RouteTransport transport = RouteTransport::Tcp;
};

}  // namespace wayvane::routing
