// The SOCKS5 UDP header codec. Property: a datagram that decodes is encoded
// back to the very same bytes.
#include "fuzz_support.h"
#include "wayvane/protocol/socks/udp_codec.h"

namespace socks = wayvane::protocol::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto decoded = socks::decode_socks5_udp_datagram(datagram);
  if (!decoded) {
    (void)decoded.error().to_string();
    return 0;
  }
  const auto& [address, payload] = *decoded;
  (void)address.debug();
  (void)address.host_str();
  std::vector<std::uint8_t> encoded;
  socks::encode_socks5_udp_datagram(address, payload, encoded);
  wayvane::fuzz::check(std::equal(encoded.begin(), encoded.end(), datagram.begin(), datagram.end()),
                       "a decoded datagram encodes to other bytes");
  return 0;
}
