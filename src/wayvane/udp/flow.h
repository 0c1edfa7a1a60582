// What the UDP relays need to know about a datagram's destination: the
// address conversions, the key of a target flow, whether an upstream chain
// can carry UDP at all, and the Shadowsocks packet codec they use for flows
// through a Shadowsocks server.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/protocol/socks/udp_codec.h"
#include "wayvane/uri/uri.h"

namespace wayvane::udp {

// Same family and address (or the same name text), same port; total.
core::TargetAddr socks_to_target_addr(const protocol::socks::SocksAddr& addr);
protocol::socks::SocksAddr target_to_socks_addr(const core::TargetAddr& target);

// Identifies a flow in an association's flow table: the destination as the
// client gave it and, for an upstream flow, the upstream's name. A domain and
// the address it resolves to are different keys.
struct UdpFlowKey {
  enum class Kind : std::uint8_t { Direct, Socks5Upstream, ShadowsocksUpstream };
  Kind kind = Kind::Direct;
  std::string upstream;  // empty for Direct
  protocol::socks::SocksAddr target;

  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& key) const;
};

// What an upstream chain can do for UDP.
struct UdpRelayCapability {
  enum class Kind : std::uint8_t { Socks5, Shadowsocks, Unsupported, MultiHop };
  Kind kind = Kind::Unsupported;
  // Unsupported: "direct", the protocol list's debug form ([Http, WebSocket]),
  // a protocol's debug name (Http), or "Shadowsocks (missing credentials)".
  std::string reason;
  // Shadowsocks: the method name and the password.
  std::string method;
  std::string password;
};

// One hop whose only protocol is SOCKS5 or Shadowsocks (with credentials
// naming a supported method) can carry UDP; no hop, several hops or any other
// protocol cannot.
UdpRelayCapability udp_capability(std::span<const uri::ProxyHopSpec> hops);
// The (method, password) of a single-protocol Shadowsocks hop whose user name
// is a supported AEAD method; none otherwise.
std::optional<std::pair<std::string, std::string>> extract_shadowsocks_creds(
    const uri::ProxyHopSpec& hop);

// The Shadowsocks UDP packet codec (AEAD with a fresh salt per packet), as
// the relays use it. The Shadowsocks protocol component provides it; a relay
// without one refuses routes through Shadowsocks upstreams.
class ShadowsocksUdpPackets {
 public:
  virtual ~ShadowsocksUdpPackets() = default;
  // Seals `payload` for `target` into `out` (replacing its contents).
  virtual std::expected<void, std::string> seal(const std::string& method,
                                                const std::string& password,
                                                const core::TargetAddr& target,
                                                std::span<const std::uint8_t> payload,
                                                std::vector<std::uint8_t>& out) const = 0;
  // Opens one packet: its address and its payload.
  virtual std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, std::string> open(
      const std::string& method, const std::string& password,
      std::span<const std::uint8_t> packet) const = 0;
};

}  // namespace wayvane::udp
