// The SOCKS error types, shared by the server handshakes and the client
// handshakes of both protocol versions.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::protocol::socks {

// A SOCKS5 failure. Bytes show in decimal; only `Io` has an underlying cause.
class Socks5Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    UnsupportedVersion,      // byte
    UnsupportedCommand,      // byte
    UnsupportedAddressType,  // byte
    UnsupportedAuthMethod,   // byte
    AuthFailed,
    CredentialsTooLong,
    ConnectionRefused,
    ConnectionFailed,  // text
    MalformedMessage,  // text
    MethodNegotiationFailed,
    UnexpectedEof,
    AddressTooLong,
  };

  explicit Socks5Error(Kind kind) : kind_(kind) {}
  Socks5Error(Kind kind, std::uint8_t byte) : kind_(kind), byte_(byte) {}
  Socks5Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Socks5Error io(base::IoError error) {
    Socks5Error e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint8_t byte() const { return byte_; }
  const std::string& text() const { return text_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "IO error: {}", "unsupported SOCKS version: {}", ...
  std::string to_string() const;
  // The case name, with the carried value in parentheses: UnsupportedVersion(4).
  std::string debug() const;

 private:
  Kind kind_;
  std::uint8_t byte_ = 0;
  std::string text_;
  std::optional<base::IoError> io_;
};

// A SOCKS4/4a failure. Only `Io` has an underlying cause.
class Socks4Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidVersion,      // byte
    UnsupportedCommand,  // byte
    ConnectionRefused,
    ConnectionFailed,
    FailedNoIdent,
    FailedDifferentUser,
    UnknownStatus,  // byte
    UserIdTooLong,
    MalformedRequest,  // text
    DomainTooLong,
    UnsupportedAddressType,
  };

  explicit Socks4Error(Kind kind) : kind_(kind) {}
  Socks4Error(Kind kind, std::uint8_t byte) : kind_(kind), byte_(byte) {}
  Socks4Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Socks4Error io(base::IoError error) {
    Socks4Error e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint8_t byte() const { return byte_; }
  const std::string& text() const { return text_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "IO error: {}", "invalid SOCKS version: expected 0x04, got 0x{:02x}", ...
  std::string to_string() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::uint8_t byte_ = 0;
  std::string text_;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::protocol::socks

template <>
struct fmt::formatter<wayvane::protocol::socks::Socks5Error> : fmt::formatter<std::string_view> {
  auto format(const wayvane::protocol::socks::Socks5Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<wayvane::protocol::socks::Socks4Error> : fmt::formatter<std::string_view> {
  auto format(const wayvane::protocol::socks::Socks4Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
