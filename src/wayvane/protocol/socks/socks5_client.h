// Client side of SOCKS5: asks a SOCKS5 server (already connected) to open a
// tunnel to a target or a UDP association, with optional RFC 1929
// credentials.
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

// Greeting, optional sub-negotiation and UDP ASSOCIATE with `announce` as
// DST.ADDR/DST.PORT; returns the relay address of the reply (BND.ADDR and
// BND.PORT, a domain never empty). The stream must stay open for as long as
// the association is to live.
base::Task<std::expected<SocksAddr, Socks5Error>> socks5_udp_associate(
    base::AsyncStream& stream, const SocksAddr& announce,
    std::optional<Socks5Credentials> credentials);

// Reads a whole CONNECT reply before judging REP; returns BND.ADDR/BND.PORT.
base::Task<std::expected<SocksAddr, Socks5Error>> read_connect_reply(base::AsyncStream& stream);

}  // namespace wayvane::protocol::socks
