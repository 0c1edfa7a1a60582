// The vocabulary every component speaks: where a connection goes
// (`TargetAddr`), which protocol a listener speaks (`ProtocolId`), which
// upstream was chosen (`UpstreamId`), who the client is (`ClientIdentity`),
// why a session was refused (`RejectReason`) and why a direct connect failed
// (`ConnectError`). All of them are small value types without policy.
#pragma once

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wayvane/base/io.h"

namespace wayvane::core {

using IpAddress = boost::asio::ip::address;

// Parses an IPv4 or IPv6 literal with inet_pton: dotted quads with leading
// zeros, zone suffixes and embedded NULs are refused.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// Dotted quad for IPv4, RFC 5952 text (no brackets) for IPv6.
std::string ip_to_string(const IpAddress& address);

// The host of a target: an IP address or a domain name kept exactly as
// received (no case folding, no trailing-dot removal, no validation).
class TargetHost {
 public:
  static TargetHost make_ip(IpAddress address) { return TargetHost(std::move(address)); }
  static TargetHost make_domain(std::string name) { return TargetHost(std::move(name)); }

  bool is_ip() const { return std::holds_alternative<IpAddress>(value_); }
  bool is_domain() const { return std::holds_alternative<std::string>(value_); }
  // Precondition: is_ip().
  const IpAddress& ip() const { return std::get<IpAddress>(value_); }
  // Precondition: is_domain().
  const std::string& domain() const { return std::get<std::string>(value_); }
  const std::variant<IpAddress, std::string>& value() const { return value_; }

  // The address text (IPv6 without brackets) or the domain text.
  std::string to_string() const;
  // Ip(192.0.2.1) or Domain("example.com").
  std::string debug() const;

  friend bool operator==(const TargetHost&, const TargetHost&) = default;

 private:
  explicit TargetHost(IpAddress address) : value_(std::move(address)) {}
  explicit TargetHost(std::string name) : value_(std::move(name)) {}

  std::variant<IpAddress, std::string> value_;
};

// Where a client wants to go. Port 0 is representable.
struct TargetAddr {
  TargetHost host;
  std::uint16_t port = 0;

  static TargetAddr from_ip(IpAddress address, std::uint16_t port) {
    return TargetAddr{TargetHost::make_ip(std::move(address)), port};
  }
  static TargetAddr from_domain(std::string name, std::uint16_t port) {
    return TargetAddr{TargetHost::make_domain(std::move(name)), port};
  }

  // Reads "host:port" or "[ip]:port". The error is the user-facing message
  // ("invalid target format: ...", "invalid port '...': ...",
  // "invalid IPv6 address '...': invalid IP address syntax").
  static std::expected<TargetAddr, std::string> from_str(std::string_view text);

  // "[v6]:port" for an IPv6 host, "host:port" otherwise.
  std::string to_string() const;
  // TargetAddr { host: Domain("example.com"), port: 443 }
  std::string debug() const;

  friend bool operator==(const TargetAddr&, const TargetAddr&) = default;
};

std::size_t hash_value(const TargetAddr& addr);

// Protocol tag of listeners, route requests, metrics labels and views.
enum class ProtocolId : std::uint8_t {
  Http = 0,
  Socks4 = 1,
  Socks5 = 2,
  Shadowsocks = 3,
  Trojan = 4,
  H2 = 5,
  WebSocket = 6,
  Raw = 7,
  Reverse = 8,
};

// "http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "websocket",
// "raw", "reverse" ("unknown" for a code outside the table).
std::string_view to_string(ProtocolId id);
std::optional<ProtocolId> protocol_id_from_code(std::uint8_t code);
// The inverse of to_string: exact, case-sensitive.
std::optional<ProtocolId> protocol_id_from_text(std::string_view text);

// Name of a configured upstream: immutable text shared by reference count.
class UpstreamId {
 public:
  explicit UpstreamId(std::string name)
      : name_(std::make_shared<const std::string>(std::move(name))) {}

  const std::string& str() const { return *name_; }
  std::string to_string() const { return *name_; }

  friend bool operator==(const UpstreamId& a, const UpstreamId& b) {
    return a.name_ == b.name_ || *a.name_ == *b.name_;
  }
  friend auto operator<=>(const UpstreamId& a, const UpstreamId& b) {
    return *a.name_ <=> *b.name_;
  }

 private:
  std::shared_ptr<const std::string> name_;
};

// Who the client of a session is, as far as the inbound handshake told:
// anonymous, or a user name (checked by SOCKS5 auth or merely declared by
// SOCKS4; both are treated alike). Default-constructed: anonymous.
class ClientIdentity {
 public:
  ClientIdentity() = default;
  static ClientIdentity anonymous() { return ClientIdentity(); }
  static ClientIdentity user(std::string name) { return ClientIdentity(std::move(name)); }

  bool is_anonymous() const { return !user_.has_value(); }
  // The user name, or nullptr when anonymous.
  const std::string* user_name() const { return user_ ? &*user_ : nullptr; }
  // Anonymous or User("name").
  std::string debug() const;

  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;

 private:
  explicit ClientIdentity(std::string name) : user_(std::move(name)) {}
  std::optional<std::string> user_;
};

// Why a session is refused; mapped to protocol replies by the server.
enum class RejectReason : std::uint8_t {
  UnsupportedProtocol = 0,
  AuthRequired = 1,
  AccessDenied = 2,
  Blocked = 3,
  InternalError = 4,
};

// Display text: "unsupported protocol", "authentication required",
// "access denied", "target address blocked", "internal error".
std::string_view to_string(RejectReason reason);
// Debug name: "UnsupportedProtocol", "AuthRequired", ...
std::string_view debug_name(RejectReason reason);
std::optional<RejectReason> reject_reason_from_code(std::uint8_t code);

// Why the router chose the route it did (carried into session reports).
enum class SelectionReason : std::uint8_t {
  Normal,             // the scheduler chose among eligible members, or a direct action
  DirectFallback,     // no eligible member, fallback direct
  UnhealthyFallback,  // no eligible member, fallback chose among the members not Disabled
};
// "Normal", "DirectFallback", "UnhealthyFallback".
std::string_view debug_name(SelectionReason reason);

// Failure of a direct TCP connect.
class ConnectError {
 public:
  enum class Kind : std::uint8_t { Refused, TimedOut, Dns, Tls, ReservedAddress, Io };

  static ConnectError refused() { return ConnectError(Kind::Refused); }
  static ConnectError timed_out() { return ConnectError(Kind::TimedOut); }
  static ConnectError dns(std::string message);
  static ConnectError tls(std::string message);
  static ConnectError reserved_address(IpAddress address);
  static ConnectError io(base::IoError error);

  Kind kind() const { return kind_; }
  // The message of Dns and Tls; empty otherwise.
  const std::string& message() const { return message_; }
  // The refused address of ReservedAddress; unspecified otherwise.
  const IpAddress& address() const { return address_; }
  // The OS error of Io; nullptr otherwise.
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "connection refused", "connection timed out", "DNS resolution failed: {}",
  // "TLS handshake failed: {}", "reserved or private target IP: {}",
  // "IO error: {}".
  std::string to_string() const;

 private:
  explicit ConnectError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  IpAddress address_;
  std::optional<base::IoError> io_;
};

// The two address guards. Their ranges stand side by side in one table
// (types.cpp). An IPv6 address that carries an IPv4 address (IPv4-mapped
// ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4
// 2002::/16) is refused as well when its IPv4 address is, under the same
// guard.
enum class AddressGuard : std::uint8_t {
  // Private, loopback, link-local, documentation, multicast and otherwise
  // reserved ranges (100.64.0.0/10 is allowed): the direct connector's test
  // of resolved names.
  ReservedOrPrivate,
  // Private, loopback, link-local and this-host ranges only (0/8, 10/8,
  // 127/8, 169.254/16, 172.16/12, 192.168/16, ::, ::1, fc00::/7, fe80::/10):
  // the UDP relays' `allow_private_egress = false`.
  PrivateEgress,
};
bool is_guarded_address(const IpAddress& address, AddressGuard guard);

// is_guarded_address with ReservedOrPrivate.
bool is_reserved_or_private_ip(const IpAddress& address);
// The same test, under the name the connector applies to resolved addresses.
bool is_dns_rebinding_risk(const IpAddress& address);

}  // namespace wayvane::core

template <>
struct std::hash<wayvane::core::TargetAddr> {
  std::size_t operator()(const wayvane::core::TargetAddr& addr) const {
    return wayvane::core::hash_value(addr);
  }
};

template <>
struct std::hash<wayvane::core::UpstreamId> {
  std::size_t operator()(const wayvane::core::UpstreamId& id) const {
    return std::hash<std::string>()(id.str());
  }
};

// fmt prints each type in its display form.
#define WAYVANE_CORE_TEXT_FORMATTER(Type, expr)                      \
  template <>                                                        \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {   \
    auto format(const Type& value, fmt::format_context& ctx) const { \
      return fmt::formatter<std::string_view>::format(expr, ctx);    \
    }                                                                \
  };

WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::TargetHost, value.to_string())
WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::TargetAddr, value.to_string())
WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::ProtocolId, wayvane::core::to_string(value))
WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::UpstreamId, value.str())
WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::RejectReason, wayvane::core::to_string(value))
WAYVANE_CORE_TEXT_FORMATTER(wayvane::core::ConnectError, value.to_string())

#undef WAYVANE_CORE_TEXT_FORMATTER
