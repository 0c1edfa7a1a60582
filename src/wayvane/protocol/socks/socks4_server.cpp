/*
 * Parses a SOCKS4 or SOCKS4a request from a stream without writing anything. The fixed 8-byte head
 * is read at once and checked for version and CONNECT; then read_field pulls the 0x00-terminated
 * user id and, when DSTIP has the 4a form, the domain. read_field reads one byte at a time, so the
 * stream is left exactly after the request. Errors carry field-specific texts supplied through
 * FieldTexts.
 */
#include "wayvane/protocol/socks/socks4_server.h"

#include "wayvane/base/text.h"

namespace wayvane::protocol::socks {

namespace {

using base::Task;
using K = Socks4Error::Kind;

// Lets one reader serve both the user id and the domain: the two error texts and the too-long kind
// differ per field.
struct FieldTexts {
  const char* eof;
  const char* invalid_utf8;
  Socks4Error::Kind too_long;
};

// Reads a 0x00-terminated field one byte per read: at most 255 bytes.
Task<std::expected<std::string, Socks4Error>> read_field(base::AsyncStream& s,
                                                         const FieldTexts& texts) {
  std::string out;
  for (;;) {
    std::uint8_t b = 0;
    // One byte per read, so no byte past the terminator is ever taken from the stream.
    auto n = co_await s.read_some(std::span(&b, 1));
    if (!n) co_return std::unexpected(Socks4Error::io(std::move(n.error())));
    // A zero-length read means the peer closed before the terminator arrived.
    if (*n == 0) co_return std::unexpected(Socks4Error(K::MalformedRequest, texts.eof));
    if (b == 0) break;
    // Checked before appending: 255 bytes are accepted, and the 256th non-zero byte fails with the
    // field's too-long kind.
    if (out.size() == kSocks4MaxField) co_return std::unexpected(Socks4Error(texts.too_long));
    out.push_back(static_cast<char>(b));
  }
  // UTF-8 is judged only once the whole field is read, so a bad byte still consumes the field up
  // to its terminator.
  if (!base::is_valid_utf8(out)) {
    co_return std::unexpected(Socks4Error(K::MalformedRequest, texts.invalid_utf8));
  }
  co_return out;
}

}  // namespace

Task<std::expected<Socks4Request, Socks4Error>> read_socks4_request(base::AsyncStream& stream) {
  std::uint8_t head[8];
  if (auto r = co_await base::read_exact(stream, head); !r) {
    co_return std::unexpected(Socks4Error::io(std::move(r.error())));
  }
  if (head[0] != kSocks4Version) co_return std::unexpected(Socks4Error(K::InvalidVersion, head[0]));
  if (head[1] != kSocks4CmdConnect) {
    co_return std::unexpected(Socks4Error(K::UnsupportedCommand, head[1]));
  }
  Socks4Request request;
  // Big-endian DSTPORT: head bytes 0x00 0x50 give port 80.
  request.port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  request.ip = {head[4], head[5], head[6], head[7]};
  auto user = co_await read_field(
      stream, {"unexpected EOF reading user ID", "invalid UTF-8 in user ID", K::UserIdTooLong});
  if (!user) co_return std::unexpected(std::move(user.error()));
  request.user_id = std::move(*user);
  const bool socks4a = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  if (socks4a) {
    auto domain = co_await read_field(
        stream, {"unexpected EOF reading domain", "invalid UTF-8 in domain", K::DomainTooLong});
    if (!domain) co_return std::unexpected(std::move(domain.error()));
    // An empty domain would leave nothing to connect to, so it is rejected although it was read
    // successfully.
    if (domain->empty()) {
      co_return std::unexpected(
          Socks4Error(K::MalformedRequest, "empty domain in SOCKS4a request"));
    }
    request.domain = std::move(*domain);
  }
  co_return request;
}

}  // namespace wayvane::protocol::socks
