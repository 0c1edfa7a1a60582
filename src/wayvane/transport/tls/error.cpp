/*
 * Renders a TlsError two ways: to_string gives the sentence users see, and debug gives the case
 * name with its payload quoted by base::debug_quote. Both switch over every Kind. The text is used
 * only by the kinds that carry one, and Io prints the IoError that TlsError::io stores.
 */
#include "wayvane/transport/tls/error.h"

#include "wayvane/base/text.h"

namespace wayvane::transport::tls {

std::string TlsError::to_string() const {
  switch (kind_) {
    case Kind::Handshake:
      return fmt::format("TLS handshake failed: {}", text_);
    case Kind::PemParse:
      return fmt::format("PEM parsing error: {}", text_);
    case Kind::NoCertificatesFound:
      return "no certificates found in PEM data";
    case Kind::NoPrivateKeyFound:
      return "no private key found in PEM data";
    case Kind::MissingPrivateKey:
      return "private key is required but not provided";
    case Kind::MissingCertificateChain:
      return "certificate chain is required but not provided";
    case Kind::RootStore:
      return fmt::format("root certificate store error: {}", text_);
    case Kind::InvalidServerName:
      return fmt::format("invalid server name: {}", text_);
    case Kind::Io:
      return fmt::format("I/O error: {}", io_->to_string());
  }
  // Reached only for a value outside the enumerators, which yields an empty string.
  return {};
}

std::string TlsError::debug() const {
  switch (kind_) {
    case Kind::Handshake:
      return "Handshake(" + base::debug_quote(text_) + ")";
    case Kind::PemParse:
      return "PemParse(" + base::debug_quote(text_) + ")";
    case Kind::NoCertificatesFound:
      return "NoCertificatesFound";
    case Kind::NoPrivateKeyFound:
      return "NoPrivateKeyFound";
    case Kind::MissingPrivateKey:
      return "MissingPrivateKey";
    case Kind::MissingCertificateChain:
      return "MissingCertificateChain";
    case Kind::RootStore:
      return "RootStore(" + base::debug_quote(text_) + ")";
    case Kind::InvalidServerName:
      return "InvalidServerName(" + base::debug_quote(text_) + ")";
    case Kind::Io:
      return "Io(" + io_->to_string() + ")";
  }
  // As in to_string, a value outside the enumerators yields an empty string.
  return {};
}

}  // namespace wayvane::transport::tls
