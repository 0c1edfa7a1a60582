/*
 * SocksAddr holds one of an IPv4 address, an IPv6 address or a domain name, together with a port,
 * and is built only through its three factory functions. append_encoding writes the ATYP, address
 * and port wire form that the SOCKS5 reply and the UDP header share; encode_reply,
 * encode_socks5_udp_datagram and send_connect_reply build on it. decode_socks5_udp_datagram does
 * the reverse for the UDP relay header and returns the payload as a view into the input. host_str
 * and debug format addresses for text, and hash_value makes SocksAddr usable as a hash key.
 */
#include "wayvane/protocol/socks/udp_codec.h"

#include <algorithm>
#include <functional>

#include "wayvane/base/text.h"

namespace wayvane::protocol::socks {

SocksAddr SocksAddr::ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  SocksAddr a;
  a.type_ = Type::IPv4;
  // Only the first four bytes of ip_ are written for IPv4.
  std::copy(address.begin(), address.end(), a.ip_.begin());
  a.port_ = port;
  return a;
}

SocksAddr SocksAddr::domain(std::string name, std::uint16_t port) {
  SocksAddr a;
  a.type_ = Type::Domain;
  a.name_ = std::move(name);
  a.port_ = port;
  return a;
}

SocksAddr SocksAddr::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  SocksAddr a;
  a.type_ = Type::IPv6;
  a.ip_ = address;
  a.port_ = port;
  return a;
}

void SocksAddr::append_encoding(std::vector<std::uint8_t>& out) const {
  switch (type_) {
    case Type::IPv4:
      out.push_back(0x01);
      out.insert(out.end(), ip_.begin(), ip_.begin() + 4);
      break;
    case Type::Domain: {
      // Names longer than 255 bytes are truncated to fit the one-byte length: a 300-byte name is
      // encoded as its first 255 bytes.
      const std::size_t len = std::min<std::size_t>(name_.size(), 255);
      out.push_back(0x03);
      out.push_back(static_cast<std::uint8_t>(len));
      out.insert(out.end(), name_.begin(), name_.begin() + static_cast<std::ptrdiff_t>(len));
      break;
    }
    case Type::IPv6:
      out.push_back(0x04);
      out.insert(out.end(), ip_.begin(), ip_.end());
      break;
  }
  // Port in big-endian order, after every address type.
  out.push_back(static_cast<std::uint8_t>(port_ >> 8));
  out.push_back(static_cast<std::uint8_t>(port_ & 0xff));
}

std::vector<std::uint8_t> SocksAddr::encode_reply() const {
  std::vector<std::uint8_t> out;
  // Domain: name length plus ATYP, the length byte and two port bytes; otherwise 19 covers the
  // IPv6 case (1 + 16 + 2).
  out.reserve(type_ == Type::Domain ? std::min<std::size_t>(name_.size(), 255) + 4 : 19);
  append_encoding(out);
  return out;
}

std::string SocksAddr::host_str() const {
  switch (type_) {
    case Type::IPv4:
      return fmt::format("{}.{}.{}.{}", ip_[0], ip_[1], ip_[2], ip_[3]);
    case Type::Domain:
      return name_;
    case Type::IPv6: {
      // Eight bracketed groups of four hex digits with no zero compression: 2001:db8::1 becomes
      // [2001:0db8:0000:0000:0000:0000:0000:0001].
      std::string out = "[";
      for (int i = 0; i < 16; i += 2) {
        if (i != 0) out += ':';
        out += fmt::format("{:02x}{:02x}", ip_[i], ip_[i + 1]);
      }
      out += ']';
      return out;
    }
  }
  return {};
}

std::string SocksAddr::debug() const {
  switch (type_) {
    case Type::IPv4:
      return fmt::format("IPv4({}.{}.{}.{}, {})", ip_[0], ip_[1], ip_[2], ip_[3], port_);
    case Type::Domain:
      return fmt::format("Domain({}, {})", base::debug_quote(name_), port_);
    case Type::IPv6:
      return fmt::format("IPv6({}, {})", base::ipv6_to_string(ip_), port_);
  }
  return {};
}

std::size_t hash_value(const SocksAddr& addr) {
  // Seeds with the type, then mixes in the name hash or the raw ip_bytes(), then the port, so
  // equal bytes of different types hash differently.
  std::size_t h = static_cast<std::size_t>(addr.type()) * 0x9e3779b97f4a7c15ULL;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (addr.type() == SocksAddr::Type::Domain) {
    mix(std::hash<std::string>()(addr.name()));
  } else {
    const auto& b = addr.ip_bytes();
    mix(std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  mix(addr.port());
  return h;
}

std::string UdpCodecError::to_string() const {
  switch (kind_) {
    case Kind::PacketTooShort:
      return "packet too short";
    case Kind::NonZeroReserved:
      return "non-zero reserved field";
    case Kind::FragmentationNotSupported:
      return "fragmentation not supported";
    case Kind::UnknownAddressType:
      return fmt::format("unknown address type: {}", atyp_);
    case Kind::ZeroDomainLength:
      return "zero domain length";
    case Kind::MalformedDomainName:
      return "malformed domain name";
  }
  return {};
}

std::expected<std::pair<SocksAddr, std::span<const std::uint8_t>>, UdpCodecError>
decode_socks5_udp_datagram(std::span<const std::uint8_t> d) {
  using K = UdpCodecError::Kind;
  const std::size_t n = d.size();
  // At least RSV RSV FRAG ATYP and some address byte must be present.
  if (n <= 3) return std::unexpected(UdpCodecError(K::PacketTooShort));
  if (d[0] != 0 || d[1] != 0) return std::unexpected(UdpCodecError(K::NonZeroReserved));
  if (d[2] != 0) return std::unexpected(UdpCodecError(K::FragmentationNotSupported));
  // Big-endian port at offset i.
  auto port_at = [&d](std::size_t i) { return static_cast<std::uint16_t>((d[i] << 8) | d[i + 1]); };
  switch (d[3]) {
    case 0x01: {
      // IPv4 needs 4 header + 4 address + 2 port = 10 bytes.
      if (n < 10) return std::unexpected(UdpCodecError(K::PacketTooShort));
      std::array<std::uint8_t, 4> ip{d[4], d[5], d[6], d[7]};
      return std::pair{SocksAddr::ipv4(ip, port_at(8)), d.subspan(10)};
    }
    case 0x03: {
      // Exactly four bytes means the domain length byte is missing.
      if (n == 4) return std::unexpected(UdpCodecError(K::PacketTooShort));
      const std::size_t len = d[4];
      if (len == 0) return std::unexpected(UdpCodecError(K::ZeroDomainLength));
      // Header 4 + length byte 1 + name + port 2: a 3-byte name needs 10 bytes, and its payload
      // starts at offset 10.
      if (n < len + 7) return std::unexpected(UdpCodecError(K::PacketTooShort));
      std::string name(reinterpret_cast<const char*>(d.data() + 5), len);
      if (!base::is_valid_utf8(name)) return std::unexpected(UdpCodecError(K::MalformedDomainName));
      // The payload span views `d`, so it is valid only as long as the caller's datagram buffer
      // is.
      return std::pair{SocksAddr::domain(std::move(name), port_at(5 + len)), d.subspan(len + 7)};
    }
    case 0x04: {
      // IPv6 needs 4 header + 16 address + 2 port = 22 bytes.
      if (n < 22) return std::unexpected(UdpCodecError(K::PacketTooShort));
      std::array<std::uint8_t, 16> ip{};
      std::copy(d.begin() + 4, d.begin() + 20, ip.begin());
      return std::pair{SocksAddr::ipv6(ip, port_at(20)), d.subspan(22)};
    }
    default:
      return std::unexpected(UdpCodecError(K::UnknownAddressType, d[3]));
  }
}

void encode_socks5_udp_datagram(const SocksAddr& address, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& out) {
  // `out` is cleared first so a caller can reuse one buffer across datagrams; the header is RSV 00
  // 00 and FRAG 00, then the address and payload.
  out.clear();
  out.push_back(0x00);
  out.push_back(0x00);
  out.push_back(0x00);
  address.append_encoding(out);
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace wayvane::protocol::socks
