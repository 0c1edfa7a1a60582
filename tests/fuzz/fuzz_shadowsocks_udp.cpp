// The Shadowsocks target address and AEAD UDP packet codecs. The first byte
// picks what the rest is:
// - an address: one that decodes encodes back to the bytes it took;
// - a hostile packet, decoded as it is;
// - the plaintext of a packet (address and payload), sealed by the test under
//   an input-chosen method, password and salt: the packet decodes exactly
//   when the plaintext's address does, and encoding what it decoded to, with
//   the same salt, gives the very same packet.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/aead.h"

namespace ss = wayvane::protocol::shadowsocks;
using wayvane::fuzz::check;

namespace {

void address(std::span<const std::uint8_t> data) {
  auto decoded = ss::decode_address(data);
  if (!decoded) {
    check(decoded.error().kind() == ss::ShadowsocksError::Kind::InvalidAddress,
          "an address failed other than as invalid");
    (void)decoded.error().to_string();
    return;
  }
  const auto& [target, used] = *decoded;
  check(used <= data.size(), "the address took more bytes than given");
  (void)target.to_string();
  const auto encoded = ss::encode_address(target);
  check(encoded.has_value(), "a decoded address does not encode");
  check(std::equal(encoded->begin(), encoded->end(), data.begin(), data.begin() + used) &&
            encoded->size() == used,
        "a decoded address encodes to other bytes");
}

void sealed_packet(FuzzedDataProvider& in, bool hostile) {
  const auto method = static_cast<ss::CipherMethod>(in.ConsumeIntegralInRange<int>(0, 2));
  const std::string password_text = in.ConsumeRandomLengthString(64);
  const std::span<const std::uint8_t> password = wayvane::base::as_bytes(password_text);
  if (hostile) {
    const auto packet = in.ConsumeRemainingBytes<std::uint8_t>();
    auto decoded = ss::decode_udp_packet(method, password, packet);
    if (!decoded) (void)decoded.error().to_string();
    return;
  }
  auto salt = in.ConsumeBytes<std::uint8_t>(ss::salt_length(method));
  salt.resize(ss::salt_length(method));
  const auto plaintext = in.ConsumeRemainingBytes<std::uint8_t>();
  const auto key = ss::derive_key(method, password, salt);
  check(key.has_value(), "a key derives from any password and salt");
  auto sealed = ss::aead_encrypt_raw(method, *key, ss::Nonce{}, plaintext);
  check(sealed.has_value(), "sealing failed");
  std::vector<std::uint8_t> packet = salt;
  packet.insert(packet.end(), sealed->begin(), sealed->end());

  auto decoded = ss::decode_udp_packet(method, password, packet);
  const auto address = ss::decode_address(plaintext);
  check(decoded.has_value() == address.has_value(),
        "a packet decodes other than its plaintext's address");
  if (!decoded) {
    check(decoded.error().to_string() == address.error().to_string(),
          "a packet fails with another error than its address");
    return;
  }
  const auto& [target, payload] = *decoded;
  check(target == address->first, "a packet decodes to another address than its plaintext's");
  check(std::equal(payload.begin(), payload.end(), plaintext.begin() + address->second,
                   plaintext.end()),
        "a packet's payload is not what followed its address");
  const auto again = ss::encode_udp_packet(method, password, target, payload, salt);
  check(again.has_value() && *again == packet, "a decoded packet encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      address(std::span(data + 1, size - 1));
      break;
    default: {
      FuzzedDataProvider in(data + 1, size - 1);
      sealed_packet(in, data[0] % 3 == 1);
      break;
    }
  }
  return 0;
}
