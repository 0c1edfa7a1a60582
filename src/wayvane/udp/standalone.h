// The standalone Shadowsocks UDP relay of a listener in "shadowsocks_udp"
// mode: one task that owns the listener's UDP socket, opens the Shadowsocks
// packets of any number of clients, checks and routes each target, carries
// the payload through a flow (direct, SOCKS5 or Shadowsocks upstream) and
// seals every reply for its client with a fresh salt. A client is known by
// its source address only and lives until it falls idle.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "wayvane/base/cancel.h"
#include "wayvane/base/io.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"
#include "wayvane/udp/error.h"
#include "wayvane/udp/flow.h"
#include "wayvane/udp/registry.h"

namespace wayvane::routing {
class RouteService;
}

namespace wayvane::udp {

inline constexpr std::string_view kStandaloneTarget = "wayvane_udp::standalone_shadowsocks";

struct StandaloneRelayConfig {
  std::string listener;
  // A method name `parse_method` accepts, and the password as raw bytes.
  std::string method;
  std::string password;
  // idle_timeout: a client's idle limit; target_idle_timeout: a flow's;
  // max_targets_per_association: flows per client; max_associations_global:
  // clients, and flows of all clients together; max_datagram_size: the
  // receive buffer. A zero timer means its default (60 s, 30 s).
  UdpRelayLimits limits;
  // Refuses private targets: address literals before routing, and names
  // whose direct flow resolves them to a private address.
  bool allow_private_egress = true;
  std::shared_ptr<const routing::RouteService> routing;
  std::shared_ptr<UdpMetrics> metrics;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
  std::shared_ptr<const ShadowsocksUdpPackets> codec;
  // The salts seen, of the clients' packets and of our replies; the runtime
  // shares one per method and password with the listeners. None: the relay
  // keeps its own.
  std::shared_ptr<protocol::shadowsocks::SaltFilter> salts;
  // As in the association relay.
  std::chrono::steady_clock::duration flow_reader_silence = std::chrono::seconds(30);
  std::chrono::steady_clock::duration upstream_open_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration upstream_keeper_limit = std::chrono::seconds(300);
};

// Refusals, in this order: port 0 ("port zero not allowed"), multicast,
// the IPv4 broadcast address, the unspecified address, then, unless private
// egress is allowed, the ranges of `core::AddressGuard::PrivateEgress`
// (0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::, ::1, fc00::/7,
// fe80::/10, and IPv6 addresses that carry an IPv4 address of those ranges:
// "private network egress not allowed").
// A name passes here; its direct flow refuses it when it resolves to such an
// address.
std::expected<void, UdpError> validate_standalone_target(const protocol::socks::SocksAddr& target,
                                                         bool allow_private_egress);

// Relays until `shutdown` is cancelled (success) or a receive on the socket
// fails (Io). Every failure of one packet only drops that packet (counted).
// Run it on a serial executor: its flows' readers share that executor.
base::Task<std::expected<void, UdpError>> shadowsocks_standalone_udp_relay(
    std::shared_ptr<boost::asio::ip::udp::socket> socket, StandaloneRelayConfig config,
    base::CancellationToken shutdown);

}  // namespace wayvane::udp
