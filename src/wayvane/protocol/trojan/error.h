// The error of the Trojan request codec and handshakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::protocol::trojan {

class TrojanError {
 public:
  enum class Kind : std::uint8_t { Io, Tls, AuthFailed, ConnectionRefused, Protocol };

  static TrojanError io(base::IoError error);
  static TrojanError tls(std::string text) { return TrojanError(Kind::Tls, std::move(text)); }
  static TrojanError auth_failed() { return TrojanError(Kind::AuthFailed, {}); }
  static TrojanError protocol(std::string text) {
    return TrojanError(Kind::Protocol, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::optional<base::IoError>& io_error() const { return io_; }

  // "IO error: {}", "TLS error: {}", "authentication failed",
  // "connection refused by server", "protocol error: {}".
  std::string to_string() const;
  // The case name, with the payload in parentheses when it has one.
  std::string debug() const;

 private:
  TrojanError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::protocol::trojan
