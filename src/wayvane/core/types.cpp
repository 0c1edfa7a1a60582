/*
 * Parses and prints IP addresses and host:port targets, hashes targets, maps protocol ids to and
 * from their texts, and renders reject reasons, selection reasons and connect errors. It also
 * decides whether an address lies in a reserved or private range. TargetAddr::from_str splits the
 * text into host and port and hands the host to parse_ip_address, falling back to a domain;
 * to_string writes the target back, bracketing IPv6 hosts. The address guards check tables of IPv4
 * and IPv6 ranges, each flagged for the guards that refuse it. They also judge the IPv4 address
 * carried inside known IPv6 forms against the IPv4 table.
 */
#include "wayvane/core/types.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <span>

#include "wayvane/base/text.h"

namespace wayvane::core {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would silently cut the text.
  if (text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(text);
  boost::asio::ip::address_v4::bytes_type v4{};
  if (inet_pton(AF_INET, c_text.c_str(), v4.data()) == 1) {
    return IpAddress(boost::asio::ip::address_v4(v4));
  }
  boost::asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, c_text.c_str(), v6.data()) == 1) {
    return IpAddress(boost::asio::ip::address_v6(v6));
  }
  return std::nullopt;
}

std::string ip_to_string(const IpAddress& address) {
  if (address.is_v4()) return base::ipv4_to_string(address.to_v4().to_bytes());
  return base::ipv6_to_string(address.to_v6().to_bytes());
}

std::string TargetHost::to_string() const {
  if (is_ip()) return ip_to_string(ip());
  return domain();
}

std::string TargetHost::debug() const {
  if (is_ip()) return "Ip(" + ip_to_string(ip()) + ")";
  return "Domain(" + base::debug_quote(domain()) + ")";
}

// Accepts "[ip]:port", "ip:port" and "domain:port". Example: "[::1]:80" takes the bracket branch;
// "host:443" has one colon and becomes a domain; "::1:80" has three colons and is refused; "host"
// with no colon is refused.
std::expected<TargetAddr, std::string> TargetAddr::from_str(std::string_view text) {
  // The port must parse as a uint16_t through base::parse_uint, so "70000" or "" fail. The error
  // names the port text and carries the parser's message.
  auto parse_port = [](std::string_view port_text) -> std::expected<std::uint16_t, std::string> {
    auto port = base::parse_uint<std::uint16_t>(port_text);
    if (!port)
      return std::unexpected(
          fmt::format("invalid port '{}': {}", port_text, port.error().message()));
    return *port;
  };

  if (text.starts_with('[')) {
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) {
      return std::unexpected(
          fmt::format("invalid target format: missing closing ']' in '{}'", text));
    }
    // Catches "[::1]" with nothing after the bracket, and any character other than ':' right after
    // ']'.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(
          fmt::format("invalid target format: missing ':port' after ']' in '{}'", text));
    }
    // The port is judged before the host.
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(std::move(port.error()));
    const std::string_view content = text.substr(1, close - 1);
    auto ip = parse_ip_address(content);
    if (!ip) {
      return std::unexpected(
          fmt::format("invalid IPv6 address '{}': invalid IP address syntax", content));
    }
    return TargetAddr::from_ip(*ip, *port);
  }

  // Counting colons picks the form: two or more can only be an IPv6 literal without brackets,
  // which is refused rather than guessing where the port starts.
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) {
    return std::unexpected(fmt::format(
        "invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)", text));
  }
  if (colons == 0) return std::unexpected(fmt::format("invalid target format: {}", text));
  // Exactly one colon remains. The port is read before the host, and a host that does not parse as
  // an IP is kept as a domain exactly as written.
  const std::size_t colon = text.find(':');
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::move(port.error()));
  const std::string_view host = text.substr(0, colon);
  if (auto ip = parse_ip_address(host)) return TargetAddr::from_ip(*ip, *port);
  return TargetAddr::from_domain(std::string(host), *port);
}

std::string TargetAddr::to_string() const {
  // Built in place: made for every connection's report.
  const bool bracketed = host.is_ip() && host.ip().is_v6();
  std::string text = bracketed ? "[" + host.to_string() + "]" : host.to_string();
  text += ':';
  const auto digits = fmt::format_int(port);
  text.append(digits.data(), digits.size());
  return text;
}

std::string TargetAddr::debug() const {
  return fmt::format("TargetAddr {{ host: {}, port: {} }}", host.debug(), port);
}

// Starts from the port's hash and mixes in one host value with the hash_combine step. IPv4 mixes
// its 32-bit value; IPv6 mixes its 16 bytes hashed as a string_view.
std::size_t hash_value(const TargetAddr& addr) {
  std::size_t seed = std::hash<std::uint16_t>()(addr.port);
  auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  if (addr.host.is_ip()) {
    const IpAddress& ip = addr.host.ip();
    if (ip.is_v4()) {
      mix(ip.to_v4().to_uint());
    } else {
      const auto bytes = ip.to_v6().to_bytes();
      mix(std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
  } else {
    // std::hash<std::string> and std::hash<std::string_view> agree on equal bytes. The +1 keeps a
    // 16-byte domain from hashing the same as an IPv6 host with those bytes.
    mix(std::hash<std::string>()(addr.host.domain()) + 1);
  }
  return seed;
}

namespace {

// Position i is the text of ProtocolId code i: to_string, protocol_id_from_code and
// protocol_id_from_text all index or search this table, so its order must follow the enum's
// values.
constexpr std::string_view kProtocolIdTexts[] = {
    "http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "websocket", "raw", "reverse",
};

}  // namespace

std::string_view to_string(ProtocolId id) {
  const auto code = static_cast<std::size_t>(id);
  // Codes past the table give "unknown" instead of reading out of bounds.
  return code < std::size(kProtocolIdTexts) ? kProtocolIdTexts[code] : "unknown";
}

std::optional<ProtocolId> protocol_id_from_code(std::uint8_t code) {
  // The table has 9 entries, so codes 0 to 8 are accepted and 9 and above give nullopt.
  if (code >= std::size(kProtocolIdTexts)) return std::nullopt;
  return static_cast<ProtocolId>(code);
}

// Linear, exact and case-sensitive: "HTTP" gives nullopt.
std::optional<ProtocolId> protocol_id_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kProtocolIdTexts); ++i) {
    if (kProtocolIdTexts[i] == text) return static_cast<ProtocolId>(i);
  }
  return std::nullopt;
}

std::string ClientIdentity::debug() const {
  if (!user_) return "Anonymous";
  return "User(" + base::debug_quote(*user_) + ")";
}

std::string_view to_string(RejectReason reason) {
  switch (reason) {
    case RejectReason::UnsupportedProtocol:
      return "unsupported protocol";
    case RejectReason::AuthRequired:
      return "authentication required";
    case RejectReason::AccessDenied:
      return "access denied";
    case RejectReason::Blocked:
      return "target address blocked";
    case RejectReason::InternalError:
      return "internal error";
  }
  // Fallback for a value outside the enum, reported with the same text as InternalError.
  return "internal error";
}

std::string_view debug_name(RejectReason reason) {
  switch (reason) {
    case RejectReason::UnsupportedProtocol:
      return "UnsupportedProtocol";
    case RejectReason::AuthRequired:
      return "AuthRequired";
    case RejectReason::AccessDenied:
      return "AccessDenied";
    case RejectReason::Blocked:
      return "Blocked";
    case RejectReason::InternalError:
      return "InternalError";
  }
  return "InternalError";
}

std::string_view debug_name(SelectionReason reason) {
  switch (reason) {
    case SelectionReason::Normal:
      return "Normal";
    case SelectionReason::DirectFallback:
      return "DirectFallback";
    case SelectionReason::UnhealthyFallback:
      return "UnhealthyFallback";
  }
  // Unknown values are named as Normal.
  return "Normal";
}

std::optional<RejectReason> reject_reason_from_code(std::uint8_t code) {
  // Any code up to InternalError's own code is cast as is; larger codes give nullopt.
  if (code > static_cast<std::uint8_t>(RejectReason::InternalError)) return std::nullopt;
  return static_cast<RejectReason>(code);
}

// Each factory sets the kind plus only the field that its to_string branch reads: message_ for Dns
// and Tls, address_ for ReservedAddress, io_ for Io.
ConnectError ConnectError::dns(std::string message) {
  ConnectError error(Kind::Dns);
  error.message_ = std::move(message);
  return error;
}

ConnectError ConnectError::tls(std::string message) {
  ConnectError error(Kind::Tls);
  error.message_ = std::move(message);
  return error;
}

ConnectError ConnectError::reserved_address(IpAddress address) {
  ConnectError error(Kind::ReservedAddress);
  error.address_ = std::move(address);
  return error;
}

ConnectError ConnectError::io(base::IoError io_error) {
  ConnectError error(Kind::Io);
  error.io_.emplace(std::move(io_error));
  return error;
}

std::string ConnectError::to_string() const {
  switch (kind_) {
    case Kind::Refused:
      return "connection refused";
    case Kind::TimedOut:
      return "connection timed out";
    case Kind::Dns:
      return "DNS resolution failed: " + message_;
    case Kind::Tls:
      return "TLS handshake failed: " + message_;
    case Kind::ReservedAddress:
      return "reserved or private target IP: " + ip_to_string(address_);
    case Kind::Io:
      return "IO error: " + io_->to_string();
  }
  // Reached only for a kind outside the enum.
  return "IO error";
}

namespace {

// One range of the guards: an address prefix and the guards that refuse it.
struct GuardedRange {
  std::array<std::uint8_t, 16> prefix;  // IPv4 ranges use the first four bytes
  // Prefix length in bits. Bytes past bits/8, and the low bits of a partly used byte, are not
  // compared.
  unsigned bits;
  bool reserved_or_private;
  bool private_egress;
};

using B = std::array<std::uint8_t, 16>;

// The IPv4 ranges of both guards. Columns: prefix, prefix length, refused by
// ReservedOrPrivate, refused by PrivateEgress. 100.64.0.0/10 (shared address
// space) is in neither. Linux delivers traffic for 0.0.0.0 to the host
// itself, so 0/8 is refused by both.
constexpr std::array<GuardedRange, 17> kV4Ranges{{
    {B{0}, 8, true, true},                     // this network, with 0.0.0.0
    {B{10}, 8, true, true},                    // private
    {B{127}, 8, true, true},                   // loopback
    {B{169, 254}, 16, true, true},             // link-local
    {B{172, 16}, 12, true, true},              // private
    {B{192, 0, 2}, 24, true, false},           // documentation (TEST-NET-1)
    {B{192, 88, 99}, 24, true, false},         // 6to4 relay anycast
    {B{192, 168}, 16, true, true},             // private
    {B{198, 18}, 15, true, false},             // benchmarking
    {B{198, 51, 100}, 24, true, false},        // documentation (TEST-NET-2)
    {B{203, 0, 113}, 24, true, false},         // documentation (TEST-NET-3)
    {B{224}, 4, true, false},                  // multicast
    {B{240}, 5, true, false},                  // reserved: 240 to 254 ...
    {B{248}, 6, true, false},                  //
    {B{252}, 7, true, false},                  //
    {B{254}, 8, true, false},                  // ... but not the rest of 255/8
    {B{255, 255, 255, 255}, 32, true, false},  // limited broadcast
}};

// The IPv6 ranges, columns as above. `::` reaches the host itself, as
// 0.0.0.0 does.
constexpr std::array<GuardedRange, 7> kV6Ranges{{
    {B{}, 128, true, true},                                                // ::
    {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true, true},  // ::1
    {B{0xff}, 8, true, false},                                             // multicast
    {B{0xfe, 0x80}, 10, true, true},                                       // link-local
    {B{0xfc}, 7, true, true},                                              // unique local
    {B{0x20, 0x01, 0x0d, 0xb8}, 32, true, false},                          // documentation
    {B{0x01}, 64, true, false},                                            // discard-only 100::/64
}};

// IPv6 forms that carry an IPv4 address, and where it sits: a host with a
// route for such a prefix reaches that IPv4 address through it, so the
// address is judged by the IPv4 column of the same guard as well.
struct EmbeddingPrefix {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
  std::size_t offset;  // of the embedded IPv4 address
};
// Only four bytes at the offset are judged: for the 16-bit 6to4 prefix they are bytes 2 to 5, and
// for the others the last four bytes.
constexpr std::array<EmbeddingPrefix, 4> kEmbeddings{{
    {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 12},  // IPv4-mapped ::ffff:a.b.c.d
    {B{}, 96, 12},                                          // IPv4-compatible ::a.b.c.d
    {B{0x00, 0x64, 0xff, 0x9b}, 96, 12},                    // NAT64 64:ff9b::a.b.c.d
    {B{0x20, 0x02}, 16, 2},                                 // 6to4 2002:aabb:ccdd::/48
}};

bool has_prefix(std::span<const std::uint8_t> address, std::span<const std::uint8_t> prefix,
                unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(address.begin(), address.begin() + whole, prefix.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  // The shift is done in int and truncated to a byte: for rest = 4, 0xff0 becomes 0xf0. With bits
  // 128 rest is 0, so address[16] is never read.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

// True when any range flagged for the chosen guard contains the address. PrivateEgress reads the
// last column, so documentation, multicast and other ranges refused only by ReservedOrPrivate pass
// it.
template <std::size_t N>
bool guarded(std::span<const std::uint8_t> address, const std::array<GuardedRange, N>& ranges,
             AddressGuard guard) {
  return std::ranges::any_of(ranges, [&](const GuardedRange& range) {
    const bool refused =
        guard == AddressGuard::ReservedOrPrivate ? range.reserved_or_private : range.private_egress;
    return refused && has_prefix(address, range.prefix, range.bits);
  });
}

}  // namespace

bool is_guarded_address(const IpAddress& address, AddressGuard guard) {
  if (address.is_v4()) return guarded(address.to_v4().to_bytes(), kV4Ranges, guard);
  const auto v6 = address.to_v6().to_bytes();
  if (guarded(v6, kV6Ranges, guard)) return true;
  return std::ranges::any_of(kEmbeddings, [&](const EmbeddingPrefix& form) {
    return has_prefix(v6, form.prefix, form.bits) &&
           guarded(std::span<const std::uint8_t>(v6).subspan(form.offset, 4), kV4Ranges, guard);
  });
}

bool is_reserved_or_private_ip(const IpAddress& address) {
  return is_guarded_address(address, AddressGuard::ReservedOrPrivate);
}

// Defers to the ReservedOrPrivate guard, so it refuses exactly the addresses
// is_reserved_or_private_ip refuses.
bool is_dns_rebinding_risk(const IpAddress& address) { return is_reserved_or_private_ip(address); }

}  // namespace wayvane::core
