// The proxy-chain URI grammar: "scheme://[user:pass@]host:port[?rule=...]"
// hops joined by "__", where a scheme is protocol words joined by "+"
// ("socks5", "http+tls", "ws+socks5", ...). Parsed chains are immutable
// values; `RedactedUri` shows one without its credentials.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wayvane::uri {

// A hop protocol.
enum class ProtocolSpec : std::uint8_t {
  Http = 0,
  Socks4 = 1,
  Socks5 = 2,
  Shadowsocks = 3,
  Trojan = 4,
  Http2 = 5,
  WebSocket = 6,
  Raw = 7,
};

// "Http", "Socks4", "Socks5", "Shadowsocks", "Trojan", "Http2", "WebSocket",
// "Raw": the names used in chain error messages and capability reasons.
std::string_view debug_name(ProtocolSpec protocol);
// "http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "ws", "raw":
// the names used in the redacted display.
std::string_view uri_name(ProtocolSpec protocol);

// A hop's credentials, percent-decoded (raw bytes: UTF-8 stays UTF-8).
struct CredentialSpec {
  std::string username;
  std::string password;

  friend bool operator==(const CredentialSpec&, const CredentialSpec&) = default;
};

struct ProxyHopSpec {
  // In the order written, repeats included; never empty after parsing.
  std::vector<ProtocolSpec> protocols;
  // A name or an IP literal, as written, without brackets.
  std::string host;
  // Never 0 after parsing.
  std::uint16_t port = 0;
  std::optional<CredentialSpec> credentials;
  // The first non-empty "rule" query value, percent-decoded.
  std::optional<std::string> rule;
  // TLS server name; the parser leaves it absent (the host is used then).
  std::optional<std::string> sni;
  // The scheme contained "tls": the connection is wrapped in TLS first.
  bool tls = false;

  bool has_protocol(ProtocolSpec protocol) const;

  friend bool operator==(const ProxyHopSpec&, const ProxyHopSpec&) = default;
};

// The hops of one upstream in chain order; hop 0 is connected directly.
struct ProxyChainSpec {
  std::vector<ProxyHopSpec> hops;

  friend bool operator==(const ProxyChainSpec&, const ProxyChainSpec&) = default;
};

class UriParseError {
 public:
  // EmptyHost and DuplicateHopSeparator are never produced by this parser;
  // they exist so that every text of the grammar has one home.
  enum class Kind : std::uint8_t {
    InvalidFormat,
    UnsupportedProtocol,
    MissingHost,
    InvalidPort,
    EmptyHost,
    DuplicateHopSeparator,
  };

  static UriParseError invalid_format(std::string message) {
    return UriParseError(Kind::InvalidFormat, std::move(message));
  }
  static UriParseError unsupported_protocol(std::string scheme) {
    return UriParseError(Kind::UnsupportedProtocol, std::move(scheme));
  }
  static UriParseError missing_host() { return UriParseError(Kind::MissingHost, {}); }
  static UriParseError invalid_port(std::string message) {
    return UriParseError(Kind::InvalidPort, std::move(message));
  }
  static UriParseError empty_host() { return UriParseError(Kind::EmptyHost, {}); }
  static UriParseError duplicate_hop_separator() {
    return UriParseError(Kind::DuplicateHopSeparator, {});
  }

  Kind kind() const { return kind_; }
  // The carried message (InvalidFormat, InvalidPort) or scheme part
  // (UnsupportedProtocol); empty for the other kinds.
  const std::string& detail() const { return detail_; }

  // "invalid URI format: {}", "unsupported protocol: {}", "missing host",
  // "invalid port: {}", "empty host not allowed", "duplicate hop separator".
  std::string to_string() const;

  friend bool operator==(const UriParseError&, const UriParseError&) = default;

 private:
  UriParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// Splits at "__" outside square brackets and parses every hop; an
// InvalidFormat error of hop i is reworded "hop {i}: {message}".
std::expected<ProxyChainSpec, UriParseError> parse_proxy_chain(std::string_view text);
std::expected<ProxyHopSpec, UriParseError> parse_hop(std::string_view text);
// Decimal 1..65535 with an optional '+'; 0 is accepted here (parse_hop
// refuses it).
std::expected<std::uint16_t, UriParseError> parse_port(std::string_view text);
// "%XY" (hex, either case) becomes the byte 0xXY; any other byte, including a
// '%' without two hex digits after it, is copied. Never fails.
std::string percent_decode(std::string_view text);

// Display of a chain without its credentials:
// "http+tls://****:****@a:1?rule=r__socks5://[::1]:2".
class RedactedUri {
 public:
  explicit RedactedUri(const ProxyChainSpec& chain) : hops_(chain.hops) {}
  explicit RedactedUri(std::span<const ProxyHopSpec> hops) : hops_(hops) {}

  std::string to_string() const;

 private:
  std::span<const ProxyHopSpec> hops_;
};

}  // namespace wayvane::uri

template <>
struct fmt::formatter<wayvane::uri::RedactedUri> : fmt::formatter<std::string_view> {
  auto format(const wayvane::uri::RedactedUri& uri, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uri.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<wayvane::uri::UriParseError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::uri::UriParseError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
