// The Shadowsocks target address (the SOCKS5 ATYP/ADDR/PORT layout) and the
// AEAD UDP packet: salt || seal(address || payload) under the all-zero nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/protocol/shadowsocks/error.h"
#include "wayvane/protocol/shadowsocks/method.h"

namespace wayvane::protocol::shadowsocks {

// 0x01 + 4 bytes, 0x03 + length + name (as stored), 0x04 + 16 bytes; then the
// big-endian port. A name over 255 bytes is InvalidAddress.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> encode_address(
    const core::TargetAddr& target);
void append_address(const core::TargetAddr& target, std::vector<std::uint8_t>& out);
// One address from the start of `data` and how many bytes it took.
std::expected<std::pair<core::TargetAddr, std::size_t>, ShadowsocksError> decode_address(
    std::span<const std::uint8_t> data);

// The caller draws `salt` (the method's salt length) fresh for every packet.
std::expected<std::vector<std::uint8_t>, ShadowsocksError> encode_udp_packet(
    CipherMethod method, std::span<const std::uint8_t> password, const core::TargetAddr& target,
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> salt);
std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, ShadowsocksError>
decode_udp_packet(CipherMethod method, std::span<const std::uint8_t> password,
                  std::span<const std::uint8_t> packet);

}  // namespace wayvane::protocol::shadowsocks
