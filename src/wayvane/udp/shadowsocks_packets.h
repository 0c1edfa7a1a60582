// The Shadowsocks UDP packet codec behind `ShadowsocksUdpPackets`, for the
// relays' flows through Shadowsocks servers.
#pragma once

#include <memory>

#include "wayvane/udp/flow.h"

namespace wayvane::udp {

// Seals with a fresh random salt for every packet; stateless, shareable
// between threads.
std::shared_ptr<const ShadowsocksUdpPackets> shadowsocks_udp_packets();

}  // namespace wayvane::udp
