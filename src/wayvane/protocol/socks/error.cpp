#include "wayvane/protocol/socks/error.h"

#include "wayvane/base/text.h"

#include "wayvane/protocol/socks/utf8_error.h"

namespace wayvane::protocol::socks {

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    auto invalid = [i](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : cont(c);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

std::string Socks5Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_->to_string());
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported SOCKS version: {}", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("unsupported command: {}", byte_);
    case Kind::UnsupportedAddressType:
      return fmt::format("unsupported address type: {}", byte_);
    case Kind::UnsupportedAuthMethod:
      return fmt::format("unsupported authentication method: {}", byte_);
    case Kind::AuthFailed:
      return "authentication failed";
    case Kind::CredentialsTooLong:
      return "credentials too long (max 255 bytes)";
    case Kind::ConnectionRefused:
      return "connection refused by SOCKS server";
    case Kind::ConnectionFailed:
      return fmt::format("connection failed: {}", text_);
    case Kind::MalformedMessage:
      return fmt::format("malformed message: {}", text_);
    case Kind::MethodNegotiationFailed:
      return "method negotiation failed";
    case Kind::UnexpectedEof:
      return "unexpected end of stream";
    case Kind::AddressTooLong:
      return "address too long";
  }
  return {};
}

std::string Socks5Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_->to_string());
    case Kind::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("UnsupportedCommand({})", byte_);
    case Kind::UnsupportedAddressType:
      return fmt::format("UnsupportedAddressType({})", byte_);
    case Kind::UnsupportedAuthMethod:
      return fmt::format("UnsupportedAuthMethod({})", byte_);
    case Kind::AuthFailed:
      return "AuthFailed";
    case Kind::CredentialsTooLong:
      return "CredentialsTooLong";
    case Kind::ConnectionRefused:
      return "ConnectionRefused";
    case Kind::ConnectionFailed:
      return "ConnectionFailed(" + base::debug_quote(text_) + ")";
    case Kind::MalformedMessage:
      return "MalformedMessage(" + base::debug_quote(text_) + ")";
    case Kind::MethodNegotiationFailed:
      return "MethodNegotiationFailed";
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::AddressTooLong:
      return "AddressTooLong";
  }
  return {};
}

std::string Socks4Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_->to_string());
    case Kind::InvalidVersion:
      return fmt::format("invalid SOCKS version: expected 0x04, got 0x{:02x}", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", byte_);
    case Kind::ConnectionRefused:
      return "connection refused by SOCKS server";
    case Kind::ConnectionFailed:
      return "connection failed: failed to connect to target";
    case Kind::FailedNoIdent:
      return "connection failed: no identifying userid accepted";
    case Kind::FailedDifferentUser:
      return "connection failed: different userid than expected";
    case Kind::UnknownStatus:
      return fmt::format("unknown reply status: {}", byte_);
    case Kind::UserIdTooLong:
      return "user ID exceeds maximum length of 255 bytes";
    case Kind::MalformedRequest:
      return fmt::format("malformed request: {}", text_);
    case Kind::DomainTooLong:
      return "domain name exceeds maximum length";
    case Kind::UnsupportedAddressType:
      return "unsupported address type for SOCKS4";
  }
  return {};
}

std::string Socks4Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_->to_string());
    case Kind::InvalidVersion:
      return fmt::format("InvalidVersion({})", byte_);
    case Kind::UnsupportedCommand:
      return fmt::format("UnsupportedCommand({})", byte_);
    case Kind::ConnectionRefused:
      return "ConnectionRefused";
    case Kind::ConnectionFailed:
      return "ConnectionFailed";
    case Kind::FailedNoIdent:
      return "FailedNoIdent";
    case Kind::FailedDifferentUser:
      return "FailedDifferentUser";
    case Kind::UnknownStatus:
      return fmt::format("UnknownStatus({})", byte_);
    case Kind::UserIdTooLong:
      return "UserIdTooLong";
    case Kind::MalformedRequest:
      return "MalformedRequest(" + base::debug_quote(text_) + ")";
    case Kind::DomainTooLong:
      return "DomainTooLong";
    case Kind::UnsupportedAddressType:
      return "UnsupportedAddressType";
  }
  return {};
}

}  // namespace wayvane::protocol::socks
