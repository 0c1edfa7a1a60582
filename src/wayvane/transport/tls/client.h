// The client side: the shared client configuration used by every outbound TLS
// layer, its builder, and the client handshake.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/transport/tls/error.h"

struct ssl_ctx_st;
struct x509_st;

namespace wayvane::transport::tls {

// A trust anchor (a root certificate), shared and immutable.
using Certificate = std::shared_ptr<x509_st>;

// A built client configuration: immutable, shared by reference count between
// every connection that uses it.
class ClientConfig {
 public:
  ClientConfig(ssl_ctx_st* ctx, bool insecure) : ctx_(ctx), insecure_(insecure) {}
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  bool insecure() const { return insecure_; }

 private:
  ssl_ctx_st* ctx_;
  bool insecure_;
};

// Builds a ClientConfig. Each operation consumes the builder and returns it.
class TlsClientConfigBuilder {
 public:
  std::vector<Certificate> roots;
  std::vector<std::string> alpn;  // in order of preference; empty: no extension
  bool insecure = false;          // skip server certificate verification

  // Appends the compiled-in trust anchors (never fails).
  std::expected<TlsClientConfigBuilder, TlsError> with_system_roots() &&;
  TlsClientConfigBuilder with_alpn(std::vector<std::string> protocols) &&;
#ifdef WAYVANE_TLS_TEST_ROOTS
  // Test builds only: also trust the CERTIFICATE sections of `pem`.
  std::expected<TlsClientConfigBuilder, TlsError> with_test_root_pem(std::string_view pem) &&;
#endif
  // TLS 1.2 and 1.3, library defaults otherwise; verification against
  // `roots` unless `insecure` (never fails).
  std::expected<std::shared_ptr<const ClientConfig>, TlsError> build() &&;
};

// The compiled-in anchors, parsed once.
const std::vector<Certificate>& builtin_roots();

// Client handshake over `stream`. `server_name` is a DNS name (sent as SNI and
// verified) or an IP literal (verified, no SNI); anything else fails with
// InvalidServerName before a byte is written. Handshake failures are Io.
base::Task<std::expected<base::StreamPtr, TlsError>> tls_connect(
    base::StreamPtr stream, std::shared_ptr<const ClientConfig> config, std::string server_name);

// Whether `name` is acceptable as a DNS server name.
bool is_valid_dns_name(std::string_view name);

}  // namespace wayvane::transport::tls
