/*
 * Parses the configuration's address literals into typed values and splits paths into components.
 * Each kind of failure gets one fixed message, so callers add their own context. A bracketed host
 * must be IPv6 and a bare host must be IPv4, so "::1:80" is refused. The IP parsing itself is done
 * by core. is_loopback_bind builds on the socket-address parser, and has_nonempty_parent only
 * counts the components from path_components.
 */
#include "wayvane/config/address.h"

#include <fmt/format.h>

namespace wayvane::config {

namespace {

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
constexpr std::string_view kBadIp = "invalid IP address syntax";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so a long digit string stops before the 32-bit sum can
    // wrap. "65536" reaches 65536 on its last digit and fails. Leading zeros pass: "0080" gives
    // 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", core::ip_to_string(ip), port);
  return fmt::format("{}:{}", core::ip_to_string(ip), port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  auto fail = [] { return std::unexpected(std::string(kBadSocketAddress)); };
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The port must follow "]:" directly, so "[::1]" and "[::1]x80" fail. "[::1]:" leaves an empty
    // port, which all_digits refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail();
    }
    auto ip = core::parse_ip_address(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return fail();
    return SocketAddress{*ip, *port};
  }
  // The last colon splits host from port. An unbracketed IPv6 text therefore yields a v6 host and
  // fails the is_v4 check below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  auto ip = core::parse_ip_address(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return fail();
  return SocketAddress{*ip, *port};
}

std::expected<core::IpAddress, std::string> parse_ip_address(std::string_view text) {
  auto ip = core::parse_ip_address(text);
  if (!ip) return std::unexpected(std::string(kBadIp));
  return *ip;
}

std::expected<routing::IpNetwork, std::string> parse_cidr(std::string_view text) {
  auto network = routing::IpNetwork::parse(text);
  if (!network) return std::unexpected(std::string(kBadIp));
  return *network;
}

bool is_loopback_bind(std::string_view bind) {
  auto address = parse_socket_address(bind);
  if (!address) return false;
  if (address->ip.is_v4()) return address->ip.to_v4().to_bytes()[0] == 127;
  return address->ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    parts.push_back(path.substr(0, 1));
    pos = 1;
  } else if (path == "." || path.starts_with("./")) {
    // Only the first byte is kept as ".", and pos moves past it. The loop then sees the following
    // '/' as an empty part, so "./a" gives [".", "a"].
    parts.push_back(path.substr(0, 1));
    pos = 1;
  }
  while (pos < path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // Empty parts from "//" or a trailing '/' are dropped, and so are "." parts, while ".." stays.
    // For example, "a//./b/" gives ["a", "b"].
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

bool has_nonempty_parent(std::string_view path) {
  // The last component must not be the root itself, and something (the
  // root, ".", or a directory name) must stay in front of it.
  return path_components(path).size() >= 2;
}

}  // namespace wayvane::config
