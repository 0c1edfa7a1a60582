/*
 * Encodes and decodes the target address of the Shadowsocks wire format, a type byte (0x01 IPv4,
 * 0x03 length-prefixed domain, 0x04 IPv6) followed by a big-endian port. UDP packets are built as
 * the salt followed by the address and payload, sealed with a key derived from the password and
 * that salt under a default-constructed nonce, plus the tag. Decoding runs the reverse path:
 * derive the key from the leading salt, open the rest, parse the address, and return what remains
 * as the payload.
 */
#include "wayvane/protocol/shadowsocks/address.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "wayvane/base/text.h"
#include "wayvane/protocol/shadowsocks/aead.h"

namespace wayvane::protocol::shadowsocks {

namespace {

// The domain length travels in one byte, hence 255.
constexpr std::size_t kMaxDomain = 255;
// The largest UDP packet decode_udp_packet accepts.
constexpr std::size_t kMaxPacket = 65535;

std::uint16_t read_port(std::span<const std::uint8_t> data, std::size_t at) {
  // Big-endian; the caller must already have checked that at + 1 is in range.
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

std::unexpected<ShadowsocksError> invalid(std::string text) {
  return std::unexpected(ShadowsocksError::invalid_address(std::move(text)));
}

}  // namespace

// Performs no length check; encode_address and encode_udp_packet refuse domains over 255 bytes
// before calling it.
void append_address(const core::TargetAddr& target, std::vector<std::uint8_t>& out) {
  if (target.host.is_ip()) {
    const auto& ip = target.host.ip();
    if (ip.is_v4()) {
      out.push_back(0x01);
      const auto bytes = ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(0x04);
      const auto bytes = ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    const auto& name = target.host.domain();
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  // High byte first, so port 443 becomes 0x01 0xBB.
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port));
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> encode_address(
    const core::TargetAddr& target) {
  if (target.host.is_domain() && target.host.domain().size() > kMaxDomain) {
    return invalid(
        fmt::format("domain too long: {} bytes (max {})", target.host.domain().size(), kMaxDomain));
  }
  std::vector<std::uint8_t> out;
  // 19 = 1 type + 16 IPv6 bytes + 2 port, the largest IP form.
  out.reserve(19);
  append_address(target, out);
  return out;
}

std::expected<std::pair<core::TargetAddr, std::size_t>, ShadowsocksError> decode_address(
    std::span<const std::uint8_t> data) {
  if (data.empty()) return invalid("empty data");
  switch (data[0]) {
    case 0x01: {
      if (data.size() < 5) return invalid("truncated IPv4 address");
      // Type plus 4 address bytes is 5; with the port, 7 bytes are consumed.
      if (data.size() < 7) return invalid("truncated port");
      const boost::asio::ip::address_v4::bytes_type bytes{data[1], data[2], data[3], data[4]};
      return std::pair{
          core::TargetAddr::from_ip(boost::asio::ip::address_v4(bytes), read_port(data, 5)),
          std::size_t{7}};
    }
    case 0x03: {
      if (data.size() < 2) return invalid("truncated domain length");
      const std::size_t n = data[1];
      // The domain form consumes 1 + 1 + n + 2 bytes, e.g. 15 for an 11-byte name.
      if (data.size() < 2 + n) return invalid("truncated domain");
      const std::string_view name(reinterpret_cast<const char*>(data.data() + 2), n);
      // UTF-8 is checked before the port length, so a cut packet with a bad name reports the UTF-8
      // error.
      if (auto fault = base::utf8_error_text(name)) return invalid("invalid UTF-8: " + *fault);
      if (data.size() < 4 + n) return invalid("truncated port");
      return std::pair{core::TargetAddr::from_domain(std::string(name), read_port(data, 2 + n)),
                       4 + n};
    }
    case 0x04: {
      // Fewer than 17 bytes means the type byte plus 16 address bytes are not all there.
      if (data.size() <= 16) return invalid("truncated IPv6 address");
      if (data.size() < 19) return invalid("truncated port");
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::copy(data.begin() + 1, data.begin() + 17, bytes.begin());
      return std::pair{
          core::TargetAddr::from_ip(boost::asio::ip::address_v6(bytes), read_port(data, 17)),
          std::size_t{19}};
    }
    default:
      return invalid(fmt::format("unknown ATYP: {:#04x}", data[0]));
  }
}

std::expected<std::vector<std::uint8_t>, ShadowsocksError> encode_udp_packet(
    CipherMethod method, std::span<const std::uint8_t> password, const core::TargetAddr& target,
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> salt) {
  // The salt length is checked before any key derivation; this error uses the decryption_failed
  // kind even when encoding.
  if (salt.size() != salt_length(method)) {
    return std::unexpected(ShadowsocksError::decryption_failed(
        fmt::format("salt must be {} bytes, got {}", salt_length(method), salt.size())));
  }
  auto key = derive_key(method, password, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  if (target.host.is_domain() && target.host.domain().size() > kMaxDomain) {
    return invalid(fmt::format("domain too long: {} exceeds maximum {}",
                               target.host.domain().size(), kMaxDomain));
  }
  auto cipher = AeadCipher::create(method, *key, true);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // salt || address || payload || tag, sealed in place after the salt.
  std::vector<std::uint8_t> packet;
  packet.reserve(salt.size() + 19 + 256 + payload.size() + kTagLength);
  packet.insert(packet.end(), salt.begin(), salt.end());
  append_address(target, packet);
  packet.insert(packet.end(), payload.begin(), payload.end());
  // plain counts the address and payload bytes that get sealed, excluding the salt.
  const std::size_t plain = packet.size() - salt.size();
  // Makes room for the tag, which seal writes after the ciphertext.
  packet.resize(packet.size() + kTagLength);
  std::uint8_t* body = packet.data() + salt.size();
  // Seals in place: the ciphertext overwrites the plaintext starting right after the salt.
  if (!cipher->seal(Nonce{}, std::span<const std::uint8_t>(body, plain), body)) {
    return std::unexpected(ShadowsocksError::decryption_failed(kAeadFailure));
  }
  return packet;
}

std::expected<std::pair<core::TargetAddr, std::vector<std::uint8_t>>, ShadowsocksError>
decode_udp_packet(CipherMethod method, std::span<const std::uint8_t> password,
                  std::span<const std::uint8_t> packet) {
  const std::size_t salt = salt_length(method);
  // A valid packet holds at least the salt and the tag.
  if (packet.size() < salt + kTagLength) {
    return std::unexpected(ShadowsocksError::decryption_failed("packet too short"));
  }
  // Oversized packets are refused before any key derivation or decryption.
  if (packet.size() > kMaxPacket) {
    return std::unexpected(ShadowsocksError::decryption_failed(
        fmt::format("packet too large: {} exceeds maximum {}", packet.size(), kMaxPacket)));
  }
  auto key = derive_key(method, password, packet.first(salt));
  if (!key) return std::unexpected(std::move(key.error()));
  auto plaintext = aead_decrypt_raw(method, *key, Nonce{}, packet.subspan(salt));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto address = decode_address(*plaintext);
  if (!address) return std::unexpected(std::move(address.error()));
  // Drops the address bytes so that only the payload remains.
  plaintext->erase(plaintext->begin(),
                   plaintext->begin() + static_cast<std::ptrdiff_t>(address->second));
  return std::pair{std::move(address->first), std::move(*plaintext)};
}

}  // namespace wayvane::protocol::shadowsocks
