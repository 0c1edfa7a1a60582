/*
 * Renders SOCKS5 and SOCKS4 errors as text in two forms: to_string gives a readable message and
 * debug gives a variant-style name with its argument. Each function switches on kind_. Io kinds
 * defer to the wrapped error's to_string, byte-carrying kinds print byte_, and text-carrying kinds
 * print text_, which debug quotes with base::debug_quote.
 */
#include "wayvane/protocol/socks/error.h"

#include "wayvane/base/text.h"

namespace wayvane::protocol::socks {

std::string Socks5Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // Relies on io_ being set whenever kind_ is Io, since it is dereferenced unchecked.
      return fmt::format("IO error: {}", io_->to_string());
    case Kind::UnsupportedVersion:
      // byte_ is formatted with no spec here, unlike the hex of the SOCKS4 messages.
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
      // The detail text given when the error was made follows the fixed prefix.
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
  // Reached only for a kind_ outside the listed enumerators, which gives an empty message.
  return {};
}

// Mirrors to_string case by case, but names the kind and puts its argument in parentheses.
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
      // text_ is quoted by debug_quote, so odd characters in the detail remain visible.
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

// Most SOCKS4 kinds map to fixed messages for the reply statuses. Only the version and command
// bytes are shown in hex.
std::string Socks4Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_->to_string());
    case Kind::InvalidVersion:
      // Byte 5 prints as "expected 0x04, got 0x05", padded to two hex digits.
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
      // The unknown status byte is printed without a format spec, unlike the hex above.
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

// InvalidVersion and UnsupportedCommand print byte_ without the hex spec that to_string uses.
// MalformedRequest quotes its text.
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
  // Reached only for a kind_ outside the enumerators.
  return {};
}

}  // namespace wayvane::protocol::socks
