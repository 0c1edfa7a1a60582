// The association relay: one task per SOCKS5 UDP association that receives
// the client's datagrams on the relay socket, routes each one and sends it
// through a target flow (direct, through a SOCKS5 proxy's UDP relay or
// through a Shadowsocks server), and returns the targets' replies to the
// client with the SOCKS5 UDP header.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/udp/error.h"
#include "wayvane/udp/flow.h"
#include "wayvane/udp/registry.h"

namespace wayvane::routing {
class RouteService;
}

namespace wayvane::udp {

inline constexpr std::string_view kRelayTarget = "wayvane_udp::relay";

// The settings of one association's relay, built when it is admitted.
struct RelayConfig {
  core::ClientIdentity client_identity;
  std::string listener;
  // Timers, flow limit, datagram size and pinning; the association limits
  // here play no part. A zero timer means its default (60 s, 30 s).
  UdpRelayLimits limits;
  std::shared_ptr<const routing::RouteService> routing;
  std::shared_ptr<UdpMetrics> metrics;
  std::shared_ptr<UdpAssociationRegistry> registry;
  // With false, a direct flow to an address in a private, loopback or
  // link-local range (`core::AddressGuard::PrivateEgress`) is refused, also
  // when a name resolves to one; upstream flows are not guarded.
  bool allow_private_egress = true;
  // Flows through Shadowsocks servers need it; without it such datagrams are
  // refused with a clear error.
  std::shared_ptr<const ShadowsocksUdpPackets> shadowsocks;
  // A flow whose target stays silent this long stops reading; the next
  // client datagram to it opens it anew.
  std::chrono::steady_clock::duration flow_reader_silence = std::chrono::seconds(30);
  // Opening a SOCKS5 upstream association, and how long one is kept.
  std::chrono::steady_clock::duration upstream_open_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration upstream_keeper_limit = std::chrono::seconds(300);
  // Tests only: called with a direct flow's local address once its socket
  // is bound, before the target's name is looked up and the socket
  // connected (on the relay's executor).
  std::function<void(const boost::asio::ip::udp::endpoint&)> direct_flow_bound;
};

// Relays until the association's token is cancelled (success), its client
// has been idle for `idle_timeout` (success) or a receive on the relay socket
// fails (Io). At its end the association is closed and removed from the
// registry. Run it on a serial executor: the loop, its flows' readers and
// keepers share that executor and nothing else guards them.
base::Task<std::expected<void, UdpError>> udp_relay_loop(
    std::shared_ptr<boost::asio::ip::udp::socket> relay_socket,
    std::shared_ptr<UdpAssociation> association, RelayConfig config);

}  // namespace wayvane::udp
