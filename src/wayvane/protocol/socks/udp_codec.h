// The SOCKS5 address (ATYP, ADDR, PORT of RFC 1928) and the SOCKS5 UDP
// datagram header. Synchronous and free of shared state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wayvane::protocol::socks {

// An address as carried in SOCKS5 requests, replies and UDP headers.
class SocksAddr {
 public:
  enum class Type : std::uint8_t { IPv4, Domain, IPv6 };

  static SocksAddr ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  static SocksAddr domain(std::string name, std::uint16_t port);
  static SocksAddr ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

  Type type() const { return type_; }
  std::uint16_t port() const { return port_; }
  // IPv4: the first 4 bytes; IPv6: all 16; Domain: zeros.
  const std::array<std::uint8_t, 16>& ip_bytes() const { return ip_; }
  std::array<std::uint8_t, 4> ipv4_bytes() const { return {ip_[0], ip_[1], ip_[2], ip_[3]}; }
  // Empty unless Domain.
  const std::string& name() const { return name_; }

  // ATYP, address and port. A Domain name longer than 255 bytes is cut at
  // byte 255 (the length byte cannot say more).
  std::vector<std::uint8_t> encode_reply() const;
  void append_encoding(std::vector<std::uint8_t>& out) const;
  // The host without the port: dotted IPv4, "[" eight 4-digit groups "]" for
  // IPv6 (no compression), the name for Domain.
  std::string host_str() const;
  // IPv4(10.0.0.1, 80), Domain("example.com", 443), IPv6(::1, 443).
  std::string debug() const;

  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;

 private:
  Type type_ = Type::IPv4;
  std::array<std::uint8_t, 16> ip_{};
  std::string name_;
  std::uint16_t port_ = 0;
};

std::size_t hash_value(const SocksAddr& addr);

class UdpCodecError {
 public:
  enum class Kind : std::uint8_t {
    PacketTooShort,
    NonZeroReserved,
    FragmentationNotSupported,
    UnknownAddressType,  // carries the ATYP byte
    ZeroDomainLength,
    MalformedDomainName,
  };
  explicit UdpCodecError(Kind kind, std::uint8_t atyp = 0) : kind_(kind), atyp_(atyp) {}
  Kind kind() const { return kind_; }
  std::uint8_t atyp() const { return atyp_; }
  // "packet too short", "non-zero reserved field", "fragmentation not
  // supported", "unknown address type: {}", "zero domain length",
  // "malformed domain name".
  std::string to_string() const;
  friend bool operator==(const UdpCodecError&, const UdpCodecError&) = default;

 private:
  Kind kind_;
  std::uint8_t atyp_;
};

// Splits a datagram into its destination and payload. The payload is a view
// into `datagram`; fragments (FRAG != 0) are refused, never reassembled.
std::expected<std::pair<SocksAddr, std::span<const std::uint8_t>>, UdpCodecError>
decode_socks5_udp_datagram(std::span<const std::uint8_t> datagram);

// Replaces the contents of `out` with RSV RSV FRAG, the address and the
// payload. `out` is meant to be reused from datagram to datagram.
void encode_socks5_udp_datagram(const SocksAddr& address, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& out);

}  // namespace wayvane::protocol::socks

template <>
struct std::hash<wayvane::protocol::socks::SocksAddr> {
  std::size_t operator()(const wayvane::protocol::socks::SocksAddr& a) const {
    return wayvane::protocol::socks::hash_value(a);
  }
};

template <>
struct fmt::formatter<wayvane::protocol::socks::UdpCodecError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::protocol::socks::UdpCodecError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
