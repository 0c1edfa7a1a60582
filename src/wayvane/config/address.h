// The literal forms the configuration accepts for addresses: socket
// addresses ("127.0.0.1:1080", "[::1]:1080"), IP addresses, CIDR networks,
// and the component view of file-system paths. Host names are never
// resolved here; zone suffixes ("%eth0") are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/routing/match.h"

namespace wayvane::config {

struct SocketAddress {
  core::IpAddress ip;
  std::uint16_t port = 0;

  // "127.0.0.1:1080" or "[::1]:1080".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "ipv4:port" or "[ipv6]:port"; the port is decimal digits up to 65535.
// Fails with "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
// An IPv4 or IPv6 literal. Fails with "invalid IP address syntax".
std::expected<core::IpAddress, std::string> parse_ip_address(std::string_view text);
// "address/prefix" with prefix at most 32 (IPv4) or 128 (IPv6); the slash is
// required. Fails with "invalid IP address syntax".
std::expected<routing::IpNetwork, std::string> parse_cidr(std::string_view text);

// A socket address whose IP is in 127.0.0.0/8 or is exactly ::1. Anything
// that does not parse counts as not loopback.
bool is_loopback_bind(std::string_view bind);

// A path as a list of components: "/" for a leading root, "." only when the
// path starts with it, then every other non-empty part except ".". So "a/",
// "a/." and "a" have the same components, and "./a" keeps its ".".
std::vector<std::string_view> path_components(std::string_view path);
// True when the path names a file inside a directory that can be named:
// "/run/x.sock", "dir/x.sock", "./x.sock" pass; "x.sock", "/", "" fail.
bool has_nonempty_parent(std::string_view path);

}  // namespace wayvane::config
