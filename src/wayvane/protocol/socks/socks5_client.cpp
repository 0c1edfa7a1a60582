/*
 * Drives the client side of a SOCKS5 handshake over an already connected stream. negotiate sends
 * the greeting, reads the server's method choice and, for user/pass, runs the RFC 1929 exchange;
 * send_request writes VER CMD RSV, the address and the port; read_connect_reply reads the server's
 * reply whole. socks5_connect and socks5_udp_associate call these three in that order, and any
 * failure stops the sequence at once. The small helpers turn base I/O errors into Socks5Error::io,
 * and WAYVANE_TRY propagates the first error from each step.
 */
#include "wayvane/protocol/socks/socks5_client.h"

#include <array>

#include "wayvane/base/text.h"
#include "wayvane/protocol/socks/socks5_server.h"

namespace wayvane::protocol::socks {

namespace {

using base::Task;
using K = Socks5Error::Kind;

// Writes all of `bytes` or reports the I/O error as a Socks5Error.
Task<std::expected<void, Socks5Error>> write_part(base::AsyncStream& s,
                                                  std::span<const std::uint8_t> bytes) {
  if (auto r = co_await base::write_all(s, bytes); !r) {
    co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  }
  co_return std::expected<void, Socks5Error>{};
}

// Each message is flushed before its answer is read, so buffered parts actually reach the server
// before the client waits.
Task<std::expected<void, Socks5Error>> flush(base::AsyncStream& s) {
  if (auto r = co_await s.flush(); !r)
    co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  co_return std::expected<void, Socks5Error>{};
}

Task<std::expected<std::uint8_t, Socks5Error>> read_u8(base::AsyncStream& s) {
  std::uint8_t b = 0;
  auto r = co_await base::read_exact(s, std::span(&b, 1));
  if (!r) co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  co_return b;
}

Task<std::expected<void, Socks5Error>> read_into(base::AsyncStream& s,
                                                 std::span<std::uint8_t> buf) {
  auto r = co_await base::read_exact(s, buf);
  if (!r) co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  co_return std::expected<void, Socks5Error>{};
}

// Evaluates `expr` once and co_returns its error from the enclosing coroutine on failure; usable
// only in coroutines returning std::expected with a Socks5Error. Given a named result, `auto`
// copies it, so the variable stays valid for the code after the check.
#define WAYVANE_TRY(expr)                                                                      \
  do {                                                                                         \
    auto wayvane_try_result = (expr);                                                          \
    if (!wayvane_try_result) co_return std::unexpected(std::move(wayvane_try_result.error())); \
  } while (false)

}  // namespace

namespace {

// Greeting and, when the server picks it, the RFC 1929 sub-negotiation.
Task<std::expected<void, Socks5Error>> negotiate(base::AsyncStream& stream,
                                                 std::optional<Socks5Credentials> credentials) {
  // Greeting: version and count, then the methods.
  const std::array<std::uint8_t, 2> greeting{kSocks5Version,
                                             static_cast<std::uint8_t>(credentials ? 2 : 1)};
  // Greeting example: with credentials the bytes are 05 02 00 02 (two methods, no-auth and
  // user/pass); without them 05 01 00.
  WAYVANE_TRY(co_await write_part(stream, greeting));
  static constexpr std::array<std::uint8_t, 2> kMethods{kMethodNoAuth, kMethodUserPass};
  WAYVANE_TRY(co_await write_part(stream, std::span(kMethods).first(credentials ? 2 : 1)));
  WAYVANE_TRY(co_await flush(stream));

  auto version = co_await read_u8(stream);
  WAYVANE_TRY(version);
  if (*version != kSocks5Version)
    co_return std::unexpected(Socks5Error(K::UnsupportedVersion, *version));
  auto method = co_await read_u8(stream);
  WAYVANE_TRY(method);
  // 0xFF means the server accepted none of the offered methods.
  if (*method == kMethodNoAcceptable)
    co_return std::unexpected(Socks5Error(K::MethodNegotiationFailed));
  // If the server picks user/pass but no credentials were given, this falls to the branch below
  // and fails as UnsupportedAuthMethod(2); if credentials were given but the server picks no-auth,
  // the handshake succeeds without authenticating.
  if (*method == kMethodUserPass && credentials) {
    // Each length travels in one byte, so 255 is the limit; the check runs before any
    // sub-negotiation byte is written.
    if (credentials->username.size() > 255 || credentials->password.size() > 255) {
      co_return std::unexpected(Socks5Error(K::CredentialsTooLong));
    }
    // Sub-negotiation layout: 01, ULEN, UNAME, PLEN, PASSWD; user "bob" starts 01 03 'b' 'o' 'b'.
    const std::array<std::uint8_t, 2> head{kAuthVersion,
                                           static_cast<std::uint8_t>(credentials->username.size())};
    WAYVANE_TRY(co_await write_part(stream, head));
    WAYVANE_TRY(co_await write_part(stream, base::as_bytes(credentials->username)));
    const std::uint8_t plen = static_cast<std::uint8_t>(credentials->password.size());
    WAYVANE_TRY(co_await write_part(stream, std::span(&plen, 1)));
    WAYVANE_TRY(co_await write_part(stream, base::as_bytes(credentials->password)));
    WAYVANE_TRY(co_await flush(stream));
    auto auth_version = co_await read_u8(stream);
    WAYVANE_TRY(auth_version);
    // A wrong sub-negotiation version is reported with the same UnsupportedVersion kind as the
    // main protocol, carrying the byte received.
    if (*auth_version != kAuthVersion) {
      co_return std::unexpected(Socks5Error(K::UnsupportedVersion, *auth_version));
    }
    auto status = co_await read_u8(stream);
    WAYVANE_TRY(status);
    // Any status other than success is AuthFailed; the status value itself is not kept.
    if (*status != kAuthSuccess) co_return std::unexpected(Socks5Error(K::AuthFailed));
  } else if (*method != kMethodNoAuth) {
    co_return std::unexpected(Socks5Error(K::UnsupportedAuthMethod, *method));
  }
  co_return std::expected<void, Socks5Error>{};
}

// VER CMD RSV, the address and the port, each part with its own write.
Task<std::expected<void, Socks5Error>> send_request(base::AsyncStream& stream, std::uint8_t command,
                                                    const SocksAddr& target) {
  const std::array<std::uint8_t, 3> head{kSocks5Version, command, 0x00};
  WAYVANE_TRY(co_await write_part(stream, head));
  // The array is read for both IP types; IPv4 sends only its first four bytes.
  const auto& ip = target.ip_bytes();
  switch (target.type()) {
    case SocksAddr::Type::IPv4: {
      const std::uint8_t atyp = 0x01;
      WAYVANE_TRY(co_await write_part(stream, std::span(&atyp, 1)));
      WAYVANE_TRY(co_await write_part(stream, std::span(ip).first(4)));
      break;
    }
    case SocksAddr::Type::IPv6: {
      const std::uint8_t atyp = 0x04;
      WAYVANE_TRY(co_await write_part(stream, std::span(&atyp, 1)));
      WAYVANE_TRY(co_await write_part(stream, std::span(ip)));
      break;
    }
    case SocksAddr::Type::Domain: {
      // The domain length field is one byte, so names over 255 bytes cannot be encoded.
      if (target.name().size() > 255) co_return std::unexpected(Socks5Error(K::AddressTooLong));
      const std::array<std::uint8_t, 2> head{0x03, static_cast<std::uint8_t>(target.name().size())};
      WAYVANE_TRY(co_await write_part(stream, head));
      WAYVANE_TRY(co_await write_part(stream, base::as_bytes(target.name())));
      break;
    }
  }
  // Big-endian port: 8080 (0x1F90) is sent as 0x1F 0x90.
  const std::array<std::uint8_t, 2> port{static_cast<std::uint8_t>(target.port() >> 8),
                                         static_cast<std::uint8_t>(target.port() & 0xff)};
  WAYVANE_TRY(co_await write_part(stream, port));
  WAYVANE_TRY(co_await flush(stream));
  co_return std::expected<void, Socks5Error>{};
}

}  // namespace

Task<std::expected<void, Socks5Error>> socks5_connect(
    base::AsyncStream& stream, const SocksAddr& target,
    std::optional<Socks5Credentials> credentials) {
  WAYVANE_TRY(co_await negotiate(stream, credentials));
  WAYVANE_TRY(co_await send_request(stream, kCmdConnect, target));
  // For CONNECT the bound address is read only so the stream ends up positioned after the reply;
  // it is then discarded.
  auto bound = co_await read_connect_reply(stream);
  WAYVANE_TRY(bound);
  co_return std::expected<void, Socks5Error>{};
}

Task<std::expected<SocksAddr, Socks5Error>> socks5_udp_associate(
    base::AsyncStream& stream, const SocksAddr& announce,
    std::optional<Socks5Credentials> credentials) {
  WAYVANE_TRY(co_await negotiate(stream, credentials));
  WAYVANE_TRY(co_await send_request(stream, kCmdUdpAssociate, announce));
  auto bound = co_await read_connect_reply(stream);
  WAYVANE_TRY(bound);
  // A UDP relay needs an address to send to, so an empty domain in BND.ADDR is rejected here,
  // while socks5_connect accepts it.
  if (bound->type() == SocksAddr::Type::Domain && bound->name().empty()) {
    co_return std::unexpected(Socks5Error(K::MalformedMessage, "empty domain in reply"));
  }
  co_return std::move(*bound);
}

Task<std::expected<SocksAddr, Socks5Error>> read_connect_reply(base::AsyncStream& stream) {
  auto version = co_await read_u8(stream);
  WAYVANE_TRY(version);
  if (*version != kSocks5Version)
    co_return std::unexpected(Socks5Error(K::UnsupportedVersion, *version));
  auto rep = co_await read_u8(stream);
  WAYVANE_TRY(rep);
  auto reserved = co_await read_u8(stream);
  WAYVANE_TRY(reserved);
  auto atyp = co_await read_u8(stream);
  WAYVANE_TRY(atyp);
  // Zero-initialised; an IPv4 reply fills only the first four bytes.
  std::array<std::uint8_t, 16> ip{};
  std::string name;
  switch (*atyp) {
    case 0x01:
      WAYVANE_TRY(co_await read_into(stream, std::span(ip).first(4)));
      break;
    case 0x04:
      WAYVANE_TRY(co_await read_into(stream, std::span(ip)));
      break;
    case 0x03: {
      auto len = co_await read_u8(stream);
      WAYVANE_TRY(len);
      // The length byte allows 0 to 255; a zero length yields an empty name and reads no address
      // bytes.
      name.resize(*len);
      WAYVANE_TRY(co_await read_into(
          stream, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())));
      break;
    }
    default:
      co_return std::unexpected(Socks5Error(K::UnsupportedAddressType, *atyp));
  }
  std::array<std::uint8_t, 2> port_bytes{};
  WAYVANE_TRY(co_await read_into(stream, port_bytes));
  // The reply is read whole before REP is judged, so a failed CONNECT never
  // leaves reply bytes behind in the stream.
  if (*rep != 0x00) {
    co_return std::unexpected(Socks5Error(
        K::ConnectionFailed, fmt::format("SOCKS5 server returned error: {:#04x}", *rep)));
  }
  // Big-endian: port bytes 0x01 0xBB give 443.
  const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  switch (*atyp) {
    case 0x01:
      co_return SocksAddr::ipv4({ip[0], ip[1], ip[2], ip[3]}, port);
    case 0x04:
      co_return SocksAddr::ipv6(ip, port);
    default:
      // UTF-8 is checked only for domains; this default branch is reached only for 0x03, because
      // every other ATYP already returned above.
      if (auto error = base::utf8_error_text(name)) {
        co_return std::unexpected(
            Socks5Error(K::MalformedMessage, fmt::format("invalid domain in reply: {}", *error)));
      }
      co_return SocksAddr::domain(std::move(name), port);
  }
}

}  // namespace wayvane::protocol::socks
