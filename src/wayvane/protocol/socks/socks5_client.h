// Client side of SOCKS5: asks a SOCKS5 server (already connected) to open a
// tunnel to a target, with optional RFC 1929 credentials.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/protocol/socks/error.h"
#include "wayvane/protocol/socks/udp_codec.h"

namespace wayvane::protocol::socks {

struct Socks5Credentials {
  std::string_view username;
  std::string_view password;
};

// Greeting, optional sub-negotiation, CONNECT and the whole reply. On success
// the stream is an open tunnel positioned right after the reply. Every
// message part is written with its own complete write.
base::Task<std::expected<void, Socks5Error>> socks5_connect(
    base::AsyncStream& stream, const SocksAddr& target,
    std::optional<Socks5Credentials> credentials);

// Reads a whole CONNECT reply before judging REP; returns BND.ADDR/BND.PORT.
base::Task<std::expected<SocksAddr, Socks5Error>> read_connect_reply(base::AsyncStream& stream);

}  // namespace wayvane::protocol::socks
