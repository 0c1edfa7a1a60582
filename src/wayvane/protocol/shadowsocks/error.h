// The error of every Shadowsocks operation: the cipher layer, the stream
// codec, the address and UDP packet codecs and the handshakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::protocol::shadowsocks {

class ShadowsocksError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    UnsupportedMethod,        // the method name as given
    LegacyMethodUnsupported,  // the method name as given
    SsrUnsupported,
    DecryptionFailed,  // text
    InvalidAddress,    // text
    FrameTooLarge,
    InvalidKeyLength,
    PasswordTooLong,
    Other,  // text
  };

  static ShadowsocksError io(base::IoError error);
  static ShadowsocksError of(Kind kind, std::string text = {});
  static ShadowsocksError decryption_failed(std::string text) {
    return of(Kind::DecryptionFailed, std::move(text));
  }
  static ShadowsocksError invalid_address(std::string text) {
    return of(Kind::InvalidAddress, std::move(text));
  }
  static ShadowsocksError other(std::string text) { return of(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for the cases without one and for Io).
  const std::string& text() const { return text_; }
  // Io only: the wrapped I/O error.
  const std::optional<base::IoError>& io_error() const { return io_; }

  // "IO error: {}", "unsupported method: {}", "decryption failed: {}", ...
  std::string to_string() const;
  // The case name, with the payload in parentheses when it has one.
  std::string debug() const;
  // The error as a stream operation reports it: an I/O error of `kind`
  // carrying this error's text (an Io case gives its own I/O error back).
  base::IoError to_io_error(base::IoError::Kind kind) const;

 private:
  ShadowsocksError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::protocol::shadowsocks
