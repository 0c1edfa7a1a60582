/*
 * Formats ShadowsocksError for people and logs, and converts it into the I/O error a stream
 * operation reports. The factories set either a text payload or a wrapped IoError, never both, so
 * an Io error has empty text and other kinds have no IoError.
 */
#include "wayvane/protocol/shadowsocks/error.h"

#include <fmt/format.h>

namespace wayvane::protocol::shadowsocks {

ShadowsocksError ShadowsocksError::io(base::IoError error) {
  // Built with empty text and then given the wrapped error, so text() is empty for Io.
  ShadowsocksError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

ShadowsocksError ShadowsocksError::of(Kind kind, std::string text) {
  return ShadowsocksError(kind, std::move(text));
}

std::string ShadowsocksError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_ ? io_->to_string() : std::string());
    case Kind::UnsupportedMethod:
      return fmt::format("unsupported method: {}", text_);
    case Kind::LegacyMethodUnsupported:
      return fmt::format(
          "legacy stream cipher '{}' is not supported; use an AEAD method (aes-128-gcm, "
          "aes-256-gcm, chacha20-ietf-poly1305)",
          text_);
    case Kind::SsrUnsupported:
      return "ShadowsocksR (SSR) is not supported; SSR protocol, obfs, and legacy features are "
             "intentionally excluded";
    case Kind::DecryptionFailed:
      return fmt::format("decryption failed: {}", text_);
    case Kind::InvalidAddress:
      return fmt::format("invalid address: {}", text_);
    case Kind::FrameTooLarge:
      return "frame too large";
    case Kind::InvalidKeyLength:
      return "invalid key length";
    case Kind::PasswordTooLong:
      return "password too long";
    case Kind::Other:
      return text_;
  }
  // Reached only for a Kind value outside the enumerators.
  return text_;
}

std::string ShadowsocksError::debug() const {
  // Indexed by the enum's numeric value, so this order must match the Kind declaration exactly.
  static constexpr const char* kNames[] = {"Io",
                                           "UnsupportedMethod",
                                           "LegacyMethodUnsupported",
                                           "SsrUnsupported",
                                           "DecryptionFailed",
                                           "InvalidAddress",
                                           "FrameTooLarge",
                                           "InvalidKeyLength",
                                           "PasswordTooLong",
                                           "Other"};
  const char* name = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Io:
      // An Io error whose wrapped error is absent prints as "Io()".
      return fmt::format("{}({})", name, io_ ? io_->to_string() : std::string());
    case Kind::UnsupportedMethod:
    case Kind::LegacyMethodUnsupported:
    case Kind::DecryptionFailed:
    case Kind::InvalidAddress:
    case Kind::Other:
      // Kinds with a text payload show it quoted, e.g. DecryptionFailed("AEAD tag mismatch"); the
      // payload-free kinds such as FrameTooLarge print as the bare name.
      return fmt::format("{}(\"{}\")", name, text_);
    default:
      return name;
  }
}

base::IoError ShadowsocksError::to_io_error(base::IoError::Kind kind) const {
  // An Io error returns its wrapped error unchanged and ignores kind. Any other error becomes an
  // error of that kind carrying to_string(), e.g. "decryption failed: repeated salt".
  if (kind_ == Kind::Io && io_) return *io_;
  return base::IoError::with_kind(kind, to_string());
}

}  // namespace wayvane::protocol::shadowsocks
