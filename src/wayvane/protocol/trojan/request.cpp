/*
 * Builds and parses the Trojan request header. encode_trojan_request writes the hashed password,
 * CRLF, CONNECT (0x01), a domain-form address, the port and CRLF. read_trojan_request consumes the
 * same layout from a stream one field at a time with exact-length reads. It checks the hash
 * through password_hash and trojan_check_password before it looks at the command or the address.
 */
#include "wayvane/protocol/trojan/request.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "wayvane/base/text.h"

namespace wayvane::protocol::trojan {

namespace {

using base::Task;

// Big-endian, as on the wire: bytes {0x01, 0xBB} give 443.
std::uint16_t port_of(std::span<const std::uint8_t> two) {
  return static_cast<std::uint16_t>((two[0] << 8) | two[1]);
}

}  // namespace

// SHA-224 yields 28 bytes, and each byte becomes two hex digits, high nibble first (0xA5 gives
// "a5"), so the result is 56 characters, matching kHashLength.
std::string password_hash(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // length starts at 0, so if the digest fails nothing is hex-encoded and the result is empty.
  EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHashLength);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool trojan_check_password(std::span<const std::uint8_t> received,
                           std::span<const std::uint8_t> password) {
  const std::string expected = password_hash(password);
  // The check on expected's size also rejects everything when hashing produced an empty string,
  // rather than comparing against garbage.
  if (received.size() != kHashLength || expected.size() != kHashLength) return false;
  // CRYPTO_memcmp looks at every byte whatever differs first.
  return CRYPTO_memcmp(received.data(), expected.data(), kHashLength) == 0;
}

std::expected<std::vector<std::uint8_t>, TrojanError> encode_trojan_request(
    const core::TargetAddr& target, std::span<const std::uint8_t> password) {
  const std::string host =
      target.host.is_domain() ? target.host.domain() : core::ip_to_string(target.host.ip());
  // The name's length must fit the single length byte that precedes it.
  if (host.empty() || host.size() > 255) {
    return std::unexpected(TrojanError::protocol(
        fmt::format("invalid domain length: {} (must be 1-255)", host.size())));
  }
  const std::string hash = password_hash(password);
  std::vector<std::uint8_t> out;
  // 56 hash + CRLF + CMD, ATYP and length byte + host + 2 port bytes + CRLF; for "example.com"
  // that is 56+2+3+11+4 = 76 bytes.
  out.reserve(hash.size() + 2 + 3 + host.size() + 4);
  out.insert(out.end(), hash.begin(), hash.end());
  out.insert(out.end(), {0x0D, 0x0A, 0x01, 0x03, static_cast<std::uint8_t>(host.size())});
  out.insert(out.end(), host.begin(), host.end());
  // Port high byte first: 443 becomes 0x01 0xBB, followed by the closing CRLF.
  out.insert(out.end(), {static_cast<std::uint8_t>(target.port >> 8),
                         static_cast<std::uint8_t>(target.port), 0x0D, 0x0A});
  return out;
}

Task<std::expected<core::TargetAddr, TrojanError>> read_trojan_request(
    base::AsyncStream& stream, std::span<const std::uint8_t> password) {
  // Large enough for the longest field read at once (a name and its port).
  std::array<std::uint8_t, 257> buf{};
  // Every read lands at the start of buf and overwrites the previous field, so each field is
  // checked before the next read.
  auto read = [&stream, &buf](std::size_t n) {
    return base::read_exact(stream, std::span(buf.data(), n));
  };

  // Reads the 56 hash bytes and the CRLF together (58 bytes).
  if (auto r = co_await read(kHashLength + 2); !r)
    co_return std::unexpected(TrojanError::io(r.error()));
  const std::string_view hash(reinterpret_cast<const char*>(buf.data()), kHashLength);
  // Bytes that are not UTF-8 give a Protocol error instead of AuthFailed.
  if (!base::is_valid_utf8(hash)) {
    co_return std::unexpected(TrojanError::protocol("invalid hash encoding"));
  }
  if (!trojan_check_password(std::span(buf.data(), kHashLength), password)) {
    co_return std::unexpected(TrojanError::auth_failed());
  }
  // The CRLF is checked only after the password passes, so a wrong hash with a bad separator
  // reports AuthFailed.
  if (buf[kHashLength] != 0x0D || buf[kHashLength + 1] != 0x0A) {
    co_return std::unexpected(TrojanError::protocol("missing CRLF after hash"));
  }

  // The command alone first: a client that sends another one is refused
  // without waiting for bytes it may never send.
  if (auto r = co_await read(1); !r) co_return std::unexpected(TrojanError::io(r.error()));
  if (buf[0] != 0x01) {
    co_return std::unexpected(TrojanError::protocol(
        fmt::format("unsupported command: {:#04x} (only CONNECT is supported)", buf[0])));
  }
  // ATYP is read by itself because its value decides how many bytes come next.
  if (auto r = co_await read(1); !r) co_return std::unexpected(TrojanError::io(r.error()));
  const std::uint8_t atyp = buf[0];

  std::optional<core::TargetAddr> target;
  switch (atyp) {
    case 0x01: {
      // 4 address bytes, then 2 port bytes.
      if (auto r = co_await read(6); !r) co_return std::unexpected(TrojanError::io(r.error()));
      const boost::asio::ip::address_v4::bytes_type ip{buf[0], buf[1], buf[2], buf[3]};
      target = core::TargetAddr::from_ip(boost::asio::ip::address_v4(ip),
                                         port_of(std::span(buf.data() + 4, 2)));
      break;
    }
    case 0x03: {
      if (auto r = co_await read(1); !r) co_return std::unexpected(TrojanError::io(r.error()));
      // n is at most 255, so the following read of n+2 bytes fits buf's 257 bytes exactly.
      const std::size_t n = buf[0];
      if (n == 0) co_return std::unexpected(TrojanError::protocol("empty domain"));
      // The name and its port are read together; the port starts at buf[n].
      if (auto r = co_await read(n + 2); !r) co_return std::unexpected(TrojanError::io(r.error()));
      const std::string_view name(reinterpret_cast<const char*>(buf.data()), n);
      if (!base::is_valid_utf8(name)) {
        co_return std::unexpected(TrojanError::protocol("invalid domain UTF-8"));
      }
      target =
          core::TargetAddr::from_domain(std::string(name), port_of(std::span(buf.data() + n, 2)));
      break;
    }
    case 0x04: {
      // 16 address bytes, then 2 port bytes.
      if (auto r = co_await read(18); !r) co_return std::unexpected(TrojanError::io(r.error()));
      boost::asio::ip::address_v6::bytes_type ip{};
      std::copy(buf.begin(), buf.begin() + 16, ip.begin());
      target = core::TargetAddr::from_ip(boost::asio::ip::address_v6(ip),
                                         port_of(std::span(buf.data() + 16, 2)));
      break;
    }
    default:
      co_return std::unexpected(
          TrojanError::protocol(fmt::format("unsupported ATYP: {:#04x}", atyp)));
  }

  // Only after the address and port does the closing CRLF come.
  if (auto r = co_await read(2); !r) co_return std::unexpected(TrojanError::io(r.error()));
  if (buf[0] != 0x0D || buf[1] != 0x0A) {
    co_return std::unexpected(TrojanError::protocol("missing trailing CRLF"));
  }
  // Every switch case that does not return assigns target, so it holds a value here.
  co_return std::move(*target);
}

}  // namespace wayvane::protocol::trojan
