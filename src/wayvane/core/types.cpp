#include "wayvane/core/types.h"

#include <arpa/inet.h>

#include <algorithm>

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

std::expected<TargetAddr, std::string> TargetAddr::from_str(std::string_view text) {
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

  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) {
    return std::unexpected(fmt::format(
        "invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)", text));
  }
  if (colons == 0) return std::unexpected(fmt::format("invalid target format: {}", text));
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
    mix(std::hash<std::string>()(addr.host.domain()) + 1);
  }
  return seed;
}

namespace {

constexpr std::string_view kProtocolIdTexts[] = {
    "http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "websocket", "raw", "reverse",
};

}  // namespace

std::string_view to_string(ProtocolId id) {
  const auto code = static_cast<std::size_t>(id);
  return code < std::size(kProtocolIdTexts) ? kProtocolIdTexts[code] : "unknown";
}

std::optional<ProtocolId> protocol_id_from_code(std::uint8_t code) {
  if (code >= std::size(kProtocolIdTexts)) return std::nullopt;
  return static_cast<ProtocolId>(code);
}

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

std::optional<RejectReason> reject_reason_from_code(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(RejectReason::InternalError)) return std::nullopt;
  return static_cast<RejectReason>(code);
}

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
  return "IO error";
}

namespace {

bool is_reserved_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  const unsigned a = b[0], s = b[1], c = b[2], d = b[3];
  return a == 0                                              // this network
         || a == 10                                          // private
         || a == 127                                         // loopback
         || (a == 169 && s == 254)                           // link-local
         || (a == 172 && (s & 0xF0) == 16)                   // private /12
         || (a == 192 && s == 0 && c == 2)                   // TEST-NET-1
         || (a == 192 && s == 88 && c == 99)                 // 6to4 relay anycast
         || (a == 192 && s == 168)                           // private
         || (a == 198 && (s & 0xFE) == 18)                   // benchmarking /15
         || (a == 198 && s == 51 && c == 100)                // TEST-NET-2
         || (a == 203 && s == 0 && c == 113)                 // TEST-NET-3
         || (a >= 224 && a <= 254)                           // multicast, reserved
         || (a == 255 && s == 255 && c == 255 && d == 255);  // limited broadcast only
}

bool is_reserved_v6(const boost::asio::ip::address_v6::bytes_type& b) {
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) {
    // IPv4-mapped: the embedded address alone decides.
    return is_reserved_v4({b[12], b[13], b[14], b[15]});
  }
  const bool first_fifteen_zero =
      first_ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1 only
  if (b[0] == 0xFF) return true;                                      // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;             // link-local fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                             // unique local fc00::/7
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // documentation
  if (b[0] == 0x01 && std::all_of(b.begin() + 1, b.begin() + 8, [](auto x) { return x == 0; })) {
    return true;  // discard-only 100::/64
  }
  return false;
}

}  // namespace

bool is_reserved_or_private_ip(const IpAddress& address) {
  if (address.is_v4()) return is_reserved_v4(address.to_v4().to_bytes());
  return is_reserved_v6(address.to_v6().to_bytes());
}

bool is_dns_rebinding_risk(const IpAddress& address) { return is_reserved_or_private_ip(address); }

}  // namespace wayvane::core
