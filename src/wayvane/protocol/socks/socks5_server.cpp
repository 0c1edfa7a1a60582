#include "wayvane/protocol/socks/socks5_server.h"

#include <algorithm>

#include "wayvane/base/text.h"

namespace wayvane::protocol::socks {

namespace {

using base::Task;
using K = Socks5Error::Kind;

Task<std::expected<std::uint8_t, Socks5Error>> read_u8(base::AsyncStream& s) {
  std::uint8_t b = 0;
  auto r = co_await base::read_exact(s, std::span(&b, 1));
  if (!r) co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  co_return b;
}

Task<std::expected<std::string, Socks5Error>> read_bytes(base::AsyncStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await base::read_exact(
      s, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!r) co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  co_return out;
}

// Reads a version byte; any other value than `expected` is UnsupportedVersion.
Task<std::expected<void, Socks5Error>> read_version(base::AsyncStream& s, std::uint8_t expected) {
  auto version = co_await read_u8(s);
  if (!version) co_return std::unexpected(std::move(version.error()));
  if (*version != expected) co_return std::unexpected(Socks5Error(K::UnsupportedVersion, *version));
  co_return std::expected<void, Socks5Error>{};
}

}  // namespace

Task<std::expected<std::vector<std::uint8_t>, Socks5Error>> read_method_negotiation(
    base::AsyncStream& stream) {
  if (auto v = co_await read_version(stream, kSocks5Version); !v) {
    co_return std::unexpected(std::move(v.error()));
  }
  auto count = co_await read_u8(stream);
  if (!count) co_return std::unexpected(std::move(count.error()));
  auto methods = co_await read_bytes(stream, *count);
  if (!methods) co_return std::unexpected(std::move(methods.error()));
  co_return std::vector<std::uint8_t>(methods->begin(), methods->end());
}

std::uint8_t choose_method(std::span<const std::uint8_t> offered, bool credentials_configured) {
  const std::uint8_t wanted = credentials_configured ? kMethodUserPass : kMethodNoAuth;
  return std::find(offered.begin(), offered.end(), wanted) != offered.end() ? wanted
                                                                            : kMethodNoAcceptable;
}

Task<std::expected<std::string, Socks5Error>> read_auth_request(
    base::AsyncStream& stream, std::string_view expected_password) {
  if (auto v = co_await read_version(stream, kAuthVersion); !v) {
    co_return std::unexpected(std::move(v.error()));
  }
  auto ulen = co_await read_u8(stream);
  if (!ulen) co_return std::unexpected(std::move(ulen.error()));
  auto user = co_await read_bytes(stream, *ulen);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto plen = co_await read_u8(stream);
  if (!plen) co_return std::unexpected(std::move(plen.error()));
  auto password = co_await read_bytes(stream, *plen);
  if (!password) co_return std::unexpected(std::move(password.error()));
  if (!base::constant_time_equals(base::utf8_lossy(*password), expected_password)) {
    co_return std::unexpected(Socks5Error(K::AuthFailed));
  }
  co_return base::utf8_lossy(*user);
}

Task<std::expected<Socks5Request, Socks5Error>> read_socks5_request(base::AsyncStream& stream) {
  // Each field is judged as soon as it is read: a wrong version fails even
  // when nothing follows it.
  if (auto v = co_await read_version(stream, kSocks5Version); !v) {
    co_return std::unexpected(std::move(v.error()));
  }
  auto command = co_await read_u8(stream);
  if (!command) co_return std::unexpected(std::move(command.error()));
  if (*command != kCmdConnect && *command != kCmdBind && *command != kCmdUdpAssociate) {
    co_return std::unexpected(Socks5Error(K::UnsupportedCommand, *command));
  }
  std::uint8_t rsv_atyp[2];  // RSV is ignored
  if (auto r = co_await base::read_exact(stream, rsv_atyp); !r) {
    co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  }
  const std::uint8_t atyp = rsv_atyp[1];
  std::string address;
  std::size_t len = 0;
  switch (atyp) {
    case 0x01:
      len = 4;
      break;
    case 0x04:
      len = 16;
      break;
    case 0x03: {
      auto n = co_await read_u8(stream);
      if (!n) co_return std::unexpected(std::move(n.error()));
      len = *n;
      break;
    }
    default:
      co_return std::unexpected(Socks5Error(K::UnsupportedAddressType, atyp));
  }
  auto bytes = co_await read_bytes(stream, len);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto port_bytes = co_await read_bytes(stream, 2);
  if (!port_bytes) co_return std::unexpected(std::move(port_bytes.error()));
  const auto port = static_cast<std::uint16_t>((static_cast<std::uint8_t>((*port_bytes)[0]) << 8) |
                                               static_cast<std::uint8_t>((*port_bytes)[1]));
  Socks5Request request;
  request.command = *command;
  if (atyp == 0x01) {
    std::array<std::uint8_t, 4> ip{};
    std::copy(bytes->begin(), bytes->end(), ip.begin());
    request.address = SocksAddr::ipv4(ip, port);
  } else if (atyp == 0x04) {
    std::array<std::uint8_t, 16> ip{};
    std::copy(bytes->begin(), bytes->end(), ip.begin());
    request.address = SocksAddr::ipv6(ip, port);
  } else {
    if (auto error = base::utf8_error_text(*bytes)) {
      co_return std::unexpected(
          Socks5Error(K::MalformedMessage, fmt::format("invalid domain: {}", *error)));
    }
    request.address = SocksAddr::domain(std::move(*bytes), port);
  }
  co_return request;
}

Task<std::expected<void, Socks5Error>> send_connect_reply(base::AsyncStream& stream,
                                                          std::uint8_t reply,
                                                          const SocksAddr& bound) {
  std::vector<std::uint8_t> out{kSocks5Version, reply, 0x00};
  bound.append_encoding(out);
  if (auto r = co_await base::write_all(stream, out); !r) {
    co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  }
  if (auto r = co_await stream.flush(); !r) {
    co_return std::unexpected(Socks5Error::io(std::move(r.error())));
  }
  co_return std::expected<void, Socks5Error>{};
}

}  // namespace wayvane::protocol::socks
