// Server side of SOCKS5 (RFC 1928) with the user name and password
// sub-negotiation of RFC 1929: the readers of each client message and the
// reply writer used by route execution. The accept stage strings them
// together (wayvane/server/accept_socks.h).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/protocol/socks/error.h"
#include "wayvane/protocol/socks/udp_codec.h"

namespace wayvane::protocol::socks {

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kAuthVersion = 0x01;
inline constexpr std::uint8_t kAuthSuccess = 0x00;
inline constexpr std::uint8_t kAuthFailure = 0x01;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdBind = 0x02;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

struct Socks5Request {
  std::uint8_t command = 0;  // CONNECT, BIND or UDP ASSOCIATE
  SocksAddr address;
};

// Reads VER, NMETHODS and the methods (possibly none).
base::Task<std::expected<std::vector<std::uint8_t>, Socks5Error>> read_method_negotiation(
    base::AsyncStream& stream);

// The one method the listener wants (user/pass when it has credentials, no
// authentication otherwise) when the client offers it anywhere, else 0xFF.
std::uint8_t choose_method(std::span<const std::uint8_t> offered, bool credentials_configured);

// Reads an RFC 1929 request and checks the password (after lossy UTF-8
// decoding, in constant time for equal lengths). Returns the user name,
// decoded the same way; a wrong password is AuthFailed. Writes nothing.
base::Task<std::expected<std::string, Socks5Error>> read_auth_request(
    base::AsyncStream& stream, std::string_view expected_password);

// Reads VER CMD RSV ATYP DST.ADDR DST.PORT, exactly. Writes nothing.
base::Task<std::expected<Socks5Request, Socks5Error>> read_socks5_request(
    base::AsyncStream& stream);

// Writes VER REP RSV and `bound` as one buffer, then flushes.
base::Task<std::expected<void, Socks5Error>> send_connect_reply(base::AsyncStream& stream,
                                                                std::uint8_t reply,
                                                                const SocksAddr& bound);

}  // namespace wayvane::protocol::socks
