/*
 * Builds one SOCKS4 CONNECT request in a single buffer, sends it with one complete write, then
 * reads the fixed 8-byte reply and maps its status byte to success or a Socks4Error. The request
 * is VN CD DSTPORT DSTIP, the user id, a 0x00, and for a domain target the name plus another 0x00
 * (the 4a form). Argument checks happen before anything is written, so a refused user id or an
 * IPv6 target leaves the stream untouched.
 */
#include "wayvane/protocol/socks/socks4_client.h"

#include <array>
#include <vector>

#include "wayvane/protocol/socks/socks4_server.h"

namespace wayvane::protocol::socks {

using base::Task;
using K = Socks4Error::Kind;

Task<std::expected<void, Socks4Error>> socks4_connect(base::AsyncStream& stream,
                                                      const core::TargetAddr& target,
                                                      std::optional<std::string_view> user_id) {
  // The user id travels 0x00-terminated, and the server side rejects more than kSocks4MaxField
  // bytes, so a longer id fails here before any write.
  if (user_id && user_id->size() > kSocks4MaxField) {
    co_return std::unexpected(Socks4Error(K::UserIdTooLong));
  }
  std::vector<std::uint8_t> request;
  request.reserve(64);
  request.push_back(kSocks4Version);
  request.push_back(kSocks4CmdConnect);
  // DSTPORT is big-endian: port 1080 (0x0438) gives the bytes 0x04 0x38.
  request.push_back(static_cast<std::uint8_t>(target.port >> 8));
  request.push_back(static_cast<std::uint8_t>(target.port & 0xff));
  const bool domain = target.host.is_domain();
  if (domain) {
    request.insert(request.end(), {0x00, 0x00, 0x00, 0x01});
  } else if (target.host.ip().is_v4()) {
    const auto bytes = target.host.ip().to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    co_return std::unexpected(Socks4Error(K::UnsupportedAddressType));
  }
  // An absent user id and an empty one produce the same bytes: just the 0x00 terminator below.
  if (user_id) request.insert(request.end(), user_id->begin(), user_id->end());
  request.push_back(0x00);
  if (domain) {
    const std::string& name = target.host.domain();
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0x00);
  }
  if (auto r = co_await base::write_all(stream, request); !r) {
    co_return std::unexpected(Socks4Error::io(std::move(r.error())));
  }
  // The reply is always 8 bytes (VN CD DSTPORT DSTIP); only the first two are examined, the rest
  // are read only to leave the stream positioned after the reply.
  std::array<std::uint8_t, 8> reply{};
  if (auto r = co_await base::read_exact(stream, reply); !r) {
    co_return std::unexpected(Socks4Error::io(std::move(r.error())));
  }
  // A SOCKS4 reply carries version 0x00, not 0x04, so any other first byte is reported as
  // InvalidVersion with the byte received.
  if (reply[0] != 0x00) co_return std::unexpected(Socks4Error(K::InvalidVersion, reply[0]));
  // 0x5A is granted; 0x5B, 0x5C and 0x5D map to their own kinds; any other status keeps its byte
  // in UnknownStatus.
  switch (reply[1]) {
    case 0x5A:
      co_return std::expected<void, Socks4Error>{};
    case 0x5B:
      co_return std::unexpected(Socks4Error(K::ConnectionFailed));
    case 0x5C:
      co_return std::unexpected(Socks4Error(K::FailedNoIdent));
    case 0x5D:
      co_return std::unexpected(Socks4Error(K::FailedDifferentUser));
    default:
      co_return std::unexpected(Socks4Error(K::UnknownStatus, reply[1]));
  }
}

}  // namespace wayvane::protocol::socks
