/*
 * Implements `ShadowsocksUdpPackets` on top of the Shadowsocks protocol functions. Each call
 * parses the method name again and turns any protocol error into its text. `seal` fills a fresh
 * random salt of the method's length and encodes the target and payload into one packet, while
 * `open` decodes a packet back into its target and payload. Every caller shares one instance.
 */
#include "wayvane/udp/shadowsocks_packets.h"

#include <array>

#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/method.h"

namespace wayvane::udp {

namespace ss = protocol::shadowsocks;

namespace {

// The view does not copy, so `text` has to outlive it; here it only lives for a single encode or
// decode call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class CodecPackets final : public ShadowsocksUdpPackets {
 public:
  std::expected<void, std::string> seal(const std::string& method, const std::string& password,
                                        const core::TargetAddr& target,
                                        std::span<const std::uint8_t> payload,
                                        std::vector<std::uint8_t>& out) const override {
    auto parsed = ss::parse_method(method);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    // The array has room for the longest salt, but only the first `salt_length` bytes are drawn
    // and passed on.
    std::array<std::uint8_t, ss::kMaxSaltLength> salt{};
    const std::span<std::uint8_t> drawn(salt.data(), ss::salt_length(*parsed));
    ss::random_bytes(drawn);
    auto packet = ss::encode_udp_packet(*parsed, bytes_of(password), target, payload, drawn);
    if (!packet) return std::unexpected(packet.error().to_string());
    // `out` is replaced only on success, so a failed seal leaves the caller's buffer as it was.
    out = std::move(*packet);
    return {};
  }

  std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, std::string> open(
      const std::string& method, const std::string& password,
      std::span<const std::uint8_t> packet) const override {
    auto parsed = ss::parse_method(method);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    auto opened = ss::decode_udp_packet(*parsed, bytes_of(password), packet);
    if (!opened) return std::unexpected(opened.error().to_string());
    return std::move(*opened);
  }
};

}  // namespace

std::shared_ptr<const ShadowsocksUdpPackets> shadowsocks_udp_packets() {
  // A function-local static is initialised once, even with concurrent first calls, so every caller
  // receives the same codec.
  static const auto codec = std::make_shared<const CodecPackets>();
  return codec;
}

}  // namespace wayvane::udp
