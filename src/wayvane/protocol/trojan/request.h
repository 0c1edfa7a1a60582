// The Trojan request: hex SHA-224 of the password, CR LF, CONNECT, the
// target address, the port, CR LF; tunnel bytes follow. The writer (the hop)
// always sends the host as text (ATYP 0x03); the reader (the inbound) also
// accepts the binary IPv4 and IPv6 forms.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/trojan/error.h"

namespace wayvane::protocol::trojan {

inline constexpr std::size_t kHashLength = 56;

// The 56 lower-case hex characters of SHA-224 of the password.
std::string password_hash(std::span<const std::uint8_t> password);
// Whether `received` is password_hash(password), compared in constant time
// (every byte, no early exit; case-sensitive).
bool trojan_check_password(std::span<const std::uint8_t> received,
                           std::span<const std::uint8_t> password);
// The request bytes; Protocol "invalid domain length: {} (must be 1-255)"
// for a host text that is empty or longer than 255 bytes.
std::expected<std::vector<std::uint8_t>, TrojanError> encode_trojan_request(
    const core::TargetAddr& target, std::span<const std::uint8_t> password);

// Reads one request from `stream` (exactly its bytes) and returns its
// target; what follows stays in the stream. Read failures are Io, a wrong
// hash AuthFailed, malformed fields Protocol.
base::Task<std::expected<core::TargetAddr, TrojanError>> read_trojan_request(
    base::AsyncStream& stream, std::span<const std::uint8_t> password);

}  // namespace wayvane::protocol::trojan
