// The error of the TLS module, with the texts users see.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::transport::tls {

class TlsError {
 public:
  enum class Kind : std::uint8_t {
    Handshake,  // text
    PemParse,   // text
    NoCertificatesFound,
    NoPrivateKeyFound,
    MissingPrivateKey,
    MissingCertificateChain,
    RootStore,          // text
    InvalidServerName,  // text
    Io,                 // I/O error
  };

  explicit TlsError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static TlsError io(base::IoError error) {
    TlsError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The underlying cause: only Io has one.
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "TLS handshake failed: {}", "PEM parsing error: {}", ..., "I/O error: {}".
  std::string to_string() const;
  // The case name with its payload: Handshake("..."), NoCertificatesFound.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::transport::tls

template <>
struct fmt::formatter<wayvane::transport::tls::TlsError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::transport::tls::TlsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
