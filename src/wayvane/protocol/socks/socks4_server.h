// Server side of SOCKS4 and its 4a extension (domain names after the user id
// when DSTIP is 0.0.0.x, x != 0). SOCKS4 is never authenticated.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/protocol/socks/error.h"

namespace wayvane::protocol::socks {

inline constexpr std::uint8_t kSocks4Version = 0x04;
inline constexpr std::uint8_t kSocks4CmdConnect = 0x01;
inline constexpr std::uint8_t kSocks4Granted = 0x5A;
inline constexpr std::uint8_t kSocks4Rejected = 0x5B;
// Longest user id and 4a domain, without the terminating 0x00.
inline constexpr std::size_t kSocks4MaxField = 255;

struct Socks4Request {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> ip{};
  std::string user_id;                // possibly empty
  std::optional<std::string> domain;  // SOCKS4a only
};

// Reads the fixed 8 bytes, the user id and (4a) the domain, one byte per read
// for the variable parts, so nothing after the request is consumed. Writes
// nothing.
base::Task<std::expected<Socks4Request, Socks4Error>> read_socks4_request(
    base::AsyncStream& stream);

}  // namespace wayvane::protocol::socks
