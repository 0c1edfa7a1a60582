#include "wayvane/config/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wayvane::config {
namespace {

TEST(AddressSyntax, SocketAddresses) {
  const std::pair<const char*, const char*> accepted[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:080", "10.0.0.1:80"},  // the port may have leading zeros
      {"[::1]:1080", "[::1]:1080"},
      {"[::]:53", "[::]:53"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
  };
  for (const auto& [text, shown] : accepted) {
    auto parsed = parse_socket_address(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), shown) << text;
  }
  // Host names are never resolved, zones are refused, and every part must be
  // exactly what the literal form allows.
  for (const char* text : {"",
                           "localhost:1080",
                           "127.0.0.1",
                           "127.0.0.1:",
                           "127.0.0.1:65536",
                           "127.0.0.1:+80",
                           "127.0.0.1:-1",
                           " 127.0.0.1:80",
                           "127.0.0.1:80 ",
                           "01.2.3.4:80",
                           "1.2.3:80",
                           "::1:80",
                           "[::1]",
                           "[::1]:",
                           "[::1]80",
                           "[1.2.3.4]:80",
                           "[fe80::1%eth0]:80",
                           "[fe80::1%2]:80",
                           "1.2.3.4%eth0:80",
                           "[::1:80",
                           "1.2.3.4:8a"}) {
    auto parsed = parse_socket_address(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "invalid socket address syntax") << text;
  }
}

TEST(AddressSyntax, IpAddressesAndNetworks) {
  for (const char* text : {"10.0.0.1", "::", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(parse_ip_address(text).has_value()) << text;
  }
  for (const char* text :
       {"", "10.0.0", "10.0.0.256", "fe80::1%eth0", "[::1]", "host", "10.0.0.1 "}) {
    auto parsed = parse_ip_address(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "invalid IP address syntax") << text;
  }
  EXPECT_FALSE(parse_ip_address(std::string_view("10.0.0.1\0", 9)).has_value());

  const std::pair<const char*, const char*> networks[] = {
      {"10.0.0.0/8", "10.0.0.0/8"}, {"10.0.0.1/32", "10.0.0.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},   {"2001:db8::/32", "2001:db8::/32"},
      {"::/128", "::/128"},
  };
  for (const auto& [text, shown] : networks) {
    auto parsed = parse_cidr(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), shown) << text;
  }
  for (const char* text : {"10.0.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/+8",
                           "10.0.0.0/8/8", "/8", "host/8", "10.0.0.0/-1", "10.0.0.0/ 8"}) {
    auto parsed = parse_cidr(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "invalid IP address syntax") << text;
  }
}

TEST(AddressSyntax, LoopbackBinds) {
  for (const char* bind : {"127.0.0.1:1", "127.255.255.254:80", "[::1]:1"}) {
    EXPECT_TRUE(is_loopback_bind(bind)) << bind;
  }
  for (const char* bind : {"0.0.0.0:1", "[::]:1", "[::ffff:127.0.0.1]:1", "128.0.0.1:1",
                           "localhost:1", "127.0.0.1", "/run/proxy.sock", ""}) {
    EXPECT_FALSE(is_loopback_bind(bind)) << bind;
  }
}

// Paths compare component by component: a trailing slash or a "." segment
// does not make another path, while a leading "./" is kept.
TEST(AddressSyntax, PathComponents) {
  using Parts = std::vector<std::string_view>;
  const std::pair<const char*, Parts> cases[] = {
      {"/run/proxy.sock", {"/", "run", "proxy.sock"}},
      {"//run//proxy.sock/", {"/", "run", "proxy.sock"}},
      {"/run/./proxy.sock", {"/", "run", "proxy.sock"}},
      {"a/", {"a"}},
      {"a/.", {"a"}},
      {"a", {"a"}},
      {"./a", {".", "a"}},
      {".", {"."}},
      {"../a", {"..", "a"}},
      {"a/../b", {"a", "..", "b"}},
      {"/", {"/"}},
      {"", {}},
  };
  for (const auto& [path, parts] : cases) {
    EXPECT_EQ(path_components(path), parts) << path;
  }

  for (const char* path :
       {"/run/proxy.sock", "sockets/proxy.sock", "./proxy.sock", "../x", "/x", "a/..", "//x"}) {
    EXPECT_TRUE(has_nonempty_parent(path)) << path;
  }
  for (const char* path : {"proxy.sock", "proxy.sock/", "/", "", ".", "./", "a/."}) {
    EXPECT_FALSE(has_nonempty_parent(path)) << path;
  }
}

}  // namespace
}  // namespace wayvane::config
