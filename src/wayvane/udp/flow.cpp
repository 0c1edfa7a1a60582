/*
 * Converts destinations between the SOCKS wire form and core::TargetAddr, hashes flow keys, and
 * decides from a hop list whether UDP can be relayed upstream. udp_capability reuses
 * extract_shadowsocks_creds, so the method check for a Shadowsocks hop sits in one place.
 */
#include "wayvane/udp/flow.h"

#include <fmt/format.h>

#include <array>

namespace wayvane::udp {

using protocol::socks::SocksAddr;

core::TargetAddr socks_to_target_addr(const SocksAddr& addr) {
  switch (addr.type()) {
    case SocksAddr::Type::IPv4:
      return core::TargetAddr::from_ip(boost::asio::ip::address_v4(addr.ipv4_bytes()), addr.port());
    case SocksAddr::Type::IPv6:
      return core::TargetAddr::from_ip(boost::asio::ip::address_v6(addr.ip_bytes()), addr.port());
    // Domain breaks out to the shared return below, which any type not listed also reaches.
    case SocksAddr::Type::Domain:
      break;
  }
  return core::TargetAddr::from_domain(addr.name(), addr.port());
}

// Names keep their text and addresses keep their family, so an IPv4-mapped IPv6 address stays
// IPv6.
SocksAddr target_to_socks_addr(const core::TargetAddr& target) {
  if (target.host.is_domain()) return SocksAddr::domain(target.host.domain(), target.port);
  const auto& ip = target.host.ip();
  if (ip.is_v4()) return SocksAddr::ipv4(ip.to_v4().to_bytes(), target.port);
  return SocksAddr::ipv6(ip.to_v6().to_bytes(), target.port);
}

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& key) const {
  // Mixes the target hash with the upstream name hash in the boost::hash_combine manner, then
  // folds in the kind, so the same target through two upstreams or kinds usually hashes apart.
  std::size_t h = std::hash<SocksAddr>{}(key.target);
  h ^= std::hash<std::string>{}(key.upstream) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<std::size_t>(key.kind);
}

namespace {

// The AEAD methods the Shadowsocks codec supports.
bool supported_shadowsocks_method(const std::string& name) {
  // Exact, case-sensitive match: "AES-128-GCM" is refused.
  static constexpr std::array<std::string_view, 3> kMethods{"aes-128-gcm", "aes-256-gcm",
                                                            "chacha20-ietf-poly1305"};
  for (auto method : kMethods) {
    if (name == method) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_shadowsocks_creds(
    const uri::ProxyHopSpec& hop) {
  // Another protocol beside Shadowsocks, absent credentials or an unlisted user name yields none;
  // the password is not checked and may be empty.
  if (hop.protocols.size() != 1 || hop.protocols.front() != uri::ProtocolSpec::Shadowsocks ||
      !hop.credentials || !supported_shadowsocks_method(hop.credentials->username)) {
    return std::nullopt;
  }
  return std::pair{hop.credentials->username, hop.credentials->password};
}

UdpRelayCapability udp_capability(std::span<const uri::ProxyHopSpec> hops) {
  using Kind = UdpRelayCapability::Kind;
  // No hop means direct traffic, reported as Unsupported with the reason "direct".
  if (hops.empty()) return {Kind::Unsupported, "direct", {}, {}};
  if (hops.size() > 1) return {Kind::MultiHop, {}, {}, {}};
  const auto& hop = hops.front();
  // Several protocols, or none, are listed in brackets, e.g. [Http, WebSocket]; an empty list
  // gives "[]".
  if (hop.protocols.size() != 1) {
    std::string list;
    for (auto p : hop.protocols) {
      if (!list.empty()) list += ", ";
      list += uri::debug_name(p);
    }
    return {Kind::Unsupported, fmt::format("[{}]", list), {}, {}};
  }
  switch (hop.protocols.front()) {
    case uri::ProtocolSpec::Socks5:
      return {Kind::Socks5, {}, {}, {}};
    case uri::ProtocolSpec::Shadowsocks:
      if (auto creds = extract_shadowsocks_creds(hop)) {
        return {Kind::Shadowsocks, {}, std::move(creds->first), std::move(creds->second)};
      }
      // Shadowsocks whose credentials are absent or name an unsupported method ends here.
      return {Kind::Unsupported, "Shadowsocks (missing credentials)", {}, {}};
    default:
      // Any other single protocol is named by its debug name, e.g. Http.
      return {Kind::Unsupported, std::string(uri::debug_name(hop.protocols.front())), {}, {}};
  }
}

}  // namespace wayvane::udp
