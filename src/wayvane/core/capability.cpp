/*
 * Works out whether an upstream chain can carry TCP sessions and UDP associations, using only the
 * number of hops and the protocols the single hop lists, and renders a status as debug text. Both
 * checks read the hop list only and keep no state.
 */
#include "wayvane/core/capability.h"

#include <fmt/format.h>

#include "wayvane/base/text.h"

namespace wayvane::core {

std::string SupportStatus::debug() const {
  switch (kind_) {
    case Kind::Supported:
      return "Supported";
    case Kind::Unsupported:
      return "Unsupported(" + base::debug_quote(detail_) + ")";
    case Kind::Undetermined:
      return "Undetermined(" + base::debug_quote(detail_) + ")";
  }
  // Reached only when kind_ holds a value outside the three enumerators.
  return "Supported";
}

UpstreamCapabilities classify_upstream_chain(std::span<const uri::ProxyHopSpec> hops) {
  if (hops.empty()) {
    // An empty chain means a direct connection, so neither transport is judged here.
    return {SupportStatus::undetermined("direct"), SupportStatus::undetermined("direct")};
  }
  if (hops.size() > 1) {
    // Several hops still carry TCP; UDP across them is left open.
    return {SupportStatus::supported(), SupportStatus::undetermined("multi-hop")};
  }
  const auto& protocols = hops.front().protocols;
  if (protocols.size() != 1) {
    // A parsed hop always names at least one protocol; an empty list is
    // treated like an ambiguous one rather than guessed at.
    return {SupportStatus::undetermined("multi-protocol"),
            SupportStatus::undetermined("multi-protocol")};
  }
  // Only a single Socks5 or Shadowsocks hop carries UDP; a lone Http hop gives TCP Supported and
  // UDP Unsupported("Http").
  switch (const uri::ProtocolSpec protocol = protocols.front()) {
    case uri::ProtocolSpec::Socks5:
    case uri::ProtocolSpec::Shadowsocks:
      return {SupportStatus::supported(), SupportStatus::supported()};
    default:
      return {SupportStatus::supported(),
              SupportStatus::unsupported(std::string(uri::debug_name(protocol)))};
  }
}

}  // namespace wayvane::core
