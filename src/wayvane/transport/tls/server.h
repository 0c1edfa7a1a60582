// The server side: a server configuration built from PEM text of a
// certificate chain and a PKCS#8 key, and the server handshake.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/transport/tls/error.h"

struct ssl_ctx_st;

namespace wayvane::transport::tls {

class ServerConfig {
 public:
  ServerConfig(ssl_ctx_st* ctx, std::vector<std::string> alpn);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  ssl_ctx_st* ctx_;
  std::vector<std::string> alpn_;
};

// Builds a ServerConfig. Each operation consumes the builder and returns it.
class TlsServerConfigBuilder {
 public:
  std::vector<std::string> cert_chain;  // DER, end-entity first
  std::vector<std::string> alpn;
  std::optional<std::string> key;  // DER PKCS#8

  // Replaces the chain with every CERTIFICATE section of `pem`, in order.
  std::expected<TlsServerConfigBuilder, TlsError> with_certificate_pem(std::string_view pem) &&;
  // Takes the first PRIVATE KEY (PKCS#8) section; PKCS#1 and SEC1 keys count
  // as absent.
  std::expected<TlsServerConfigBuilder, TlsError> with_key_pem(std::string_view pem) &&;
  TlsServerConfigBuilder with_alpn(std::vector<std::string> protocols) &&;
  // MissingPrivateKey, MissingCertificateChain, or Handshake with the library's
  // text when the key is refused (a key not matching the certificate included).
  std::expected<std::shared_ptr<const ServerConfig>, TlsError> build() &&;
};

// Server handshake over `stream`, with no time limit of its own. Every failure
// is Io with the library's message.
base::Task<std::expected<base::StreamPtr, TlsError>> tls_accept(
    std::shared_ptr<const ServerConfig> config, base::StreamPtr stream);

}  // namespace wayvane::transport::tls
