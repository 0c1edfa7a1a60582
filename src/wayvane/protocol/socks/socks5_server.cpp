/*
 * Server-side SOCKS5 readers and the reply writer. The greeting and the request are parsed by
 * read_judged, which feeds growing prefixes of the message to a pure judge function that either
 * finishes it, rejects the first wrong field, or says how many more bytes it needs; the loop reads
 * exactly that many, so nothing after the message is consumed. The RFC 1929 sub-negotiation is
 * read field by field with read_u8 and read_bytes. choose_method is a pure decision between the
 * greeting and the sub-negotiation, and send_connect_reply writes one whole reply.
 */
#include "wayvane/protocol/socks/socks5_server.h"

#include <algorithm>
#include <array>
#include <variant>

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

// Reads exactly `n` bytes into a string of that size.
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

// A message judged as far as the bytes read so far go: complete (with the
// bytes it took), the first field found wrong, or the number of bytes the
// next judgement needs. Each field is judged as soon as it is read, so a
// wrong version fails even when nothing follows it.
struct NeedMore {
  // How many more bytes, beyond those already judged, the next judgement needs.
  std::size_t bytes;
};
template <class T>
using Judged = std::variant<NeedMore, Socks5Error, T>;

// The longest request: VER CMD RSV ATYP, a 255-byte name, the port.
constexpr std::size_t kMaxMessage = 4 + 1 + 255 + 2;

// Reads one message field by field as `judge` asks for bytes. Bytes the
// stream already holds come without a wait and without a task, so a
// message that arrived in one piece costs no task per field.
template <class T, Judged<T> (*judge)(std::span<const std::uint8_t>)>
Task<std::expected<T, Socks5Error>> read_judged(base::AsyncStream& stream) {
  // Sized for the longest request (262 bytes); the greeting tops out at 2 + 255 = 257, so no judge
  // can ask for more than fits.
  std::array<std::uint8_t, kMaxMessage> bytes;
  std::size_t size = 0;
  for (;;) {
    // The judge sees every byte read so far from the start each time, so it holds no state between
    // calls.
    auto judged = judge(std::span(bytes.data(), size));
    if (auto* done = std::get_if<T>(&judged)) co_return std::move(*done);
    if (auto* error = std::get_if<Socks5Error>(&judged))
      co_return std::unexpected(std::move(*error));
    const auto wanted = std::span(bytes.data() + size, std::get<NeedMore>(judged).bytes);
    // read_held fills as much of `wanted` as the stream already holds and returns that count; only
    // the remainder is awaited.
    const std::size_t held = stream.read_held(wanted);
    if (held < wanted.size()) {
      if (auto r = co_await base::read_exact(stream, wanted.subspan(held)); !r) {
        co_return std::unexpected(Socks5Error::io(std::move(r.error())));
      }
    }
    // After this step all of `wanted` has been filled, either from held bytes or by read_exact.
    size += wanted.size();
  }
}

// VER NMETHODS METHODS.
Judged<std::vector<std::uint8_t>> judge_negotiation(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return NeedMore{1};
  if (bytes[0] != kSocks5Version) return Socks5Error(K::UnsupportedVersion, bytes[0]);
  if (bytes.size() < 2) return NeedMore{1};
  // NMETHODS 2 gives a total of 4: VER, NMETHODS and two method bytes.
  const std::size_t total = 2 + bytes[1];
  if (bytes.size() < total) return NeedMore{total - bytes.size()};
  // The method bytes only, possibly none when NMETHODS is 0.
  return std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end());
}

// VER CMD RSV ATYP DST.ADDR DST.PORT; RSV is ignored.
Judged<Socks5Request> judge_request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return NeedMore{1};
  if (bytes[0] != kSocks5Version) return Socks5Error(K::UnsupportedVersion, bytes[0]);
  if (bytes.size() < 2) return NeedMore{1};
  const std::uint8_t command = bytes[1];
  if (command != kCmdConnect && command != kCmdBind && command != kCmdUdpAssociate) {
    return Socks5Error(K::UnsupportedCommand, command);
  }
  // RSV and ATYP are asked for together; RSV is never inspected.
  if (bytes.size() < 4) return NeedMore{4 - bytes.size()};
  const std::uint8_t atyp = bytes[3];
  std::size_t address_at = 4;
  std::size_t address_length = 0;
  switch (atyp) {
    case 0x01:
      address_length = 4;
      break;
    case 0x04:
      address_length = 16;
      break;
    case 0x03:
      // A domain needs its length byte before the total size is known, so the address starts at 5
      // instead of 4.
      if (bytes.size() < 5) return NeedMore{1};
      address_at = 5;
      address_length = bytes[4];
      break;
    default:
      return Socks5Error(K::UnsupportedAddressType, atyp);
  }
  // Example: domain "a.com" gives 5 + 5 + 2 = 12 bytes; after the 5 header bytes the judge asks
  // for 7 more.
  const std::size_t total = address_at + address_length + 2;
  if (bytes.size() < total) return NeedMore{total - bytes.size()};
  const auto address = bytes.subspan(address_at, address_length);
  // The port is the last two bytes, big-endian.
  const auto port = static_cast<std::uint16_t>((bytes[total - 2] << 8) | bytes[total - 1]);
  Socks5Request request;
  request.command = command;
  if (atyp == 0x01) {
    std::array<std::uint8_t, 4> ip{};
    std::copy(address.begin(), address.end(), ip.begin());
    request.address = SocksAddr::ipv4(ip, port);
  } else if (atyp == 0x04) {
    std::array<std::uint8_t, 16> ip{};
    std::copy(address.begin(), address.end(), ip.begin());
    request.address = SocksAddr::ipv6(ip, port);
  } else {
    // The name is checked for valid UTF-8 only after the whole request is read.
    std::string name(address.begin(), address.end());
    if (auto error = base::utf8_error_text(name)) {
      return Socks5Error(K::MalformedMessage, fmt::format("invalid domain: {}", *error));
    }
    request.address = SocksAddr::domain(std::move(name), port);
  }
  return request;
}

}  // namespace

Task<std::expected<std::vector<std::uint8_t>, Socks5Error>> read_method_negotiation(
    base::AsyncStream& stream) {
  // Not a coroutine itself: it returns read_judged's task, so `stream` must outlive the awaiting
  // of that task.
  return read_judged<std::vector<std::uint8_t>, &judge_negotiation>(stream);
}

// Example: offered {0x00, 0x02} gives 0x02 with credentials and 0x00 without; offered {0x02}
// without credentials gives 0xFF. The client's order of preference is ignored.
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
  // ULEN may be 0, giving an empty user name.
  auto user = co_await read_bytes(stream, *ulen);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto plen = co_await read_u8(stream);
  if (!plen) co_return std::unexpected(std::move(plen.error()));
  auto password = co_await read_bytes(stream, *plen);
  if (!password) co_return std::unexpected(std::move(password.error()));
  // Invalid UTF-8 in the password is decoded lossily before comparing, so the expected password
  // must be compared in that decoded form.
  if (!base::constant_time_equals(base::utf8_lossy(*password), expected_password)) {
    co_return std::unexpected(Socks5Error(K::AuthFailed));
  }
  co_return base::utf8_lossy(*user);
}

Task<std::expected<Socks5Request, Socks5Error>> read_socks5_request(base::AsyncStream& stream) {
  return read_judged<Socks5Request, &judge_request>(stream);
}

Task<std::expected<void, Socks5Error>> send_connect_reply(base::AsyncStream& stream,
                                                          std::uint8_t reply,
                                                          const SocksAddr& bound) {
  // VER REP RSV, then the encoded address: an IPv4 bound address gives 10 bytes, 05 REP 00 01,
  // four address bytes, two port bytes.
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
