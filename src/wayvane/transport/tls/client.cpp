/*
 * Builds the shared client TLS context and runs the client handshake. TlsClientConfigBuilder
 * collects trust anchors, ALPN protocols and the insecure flag. build() turns them into one
 * SSL_CTX owned by a ClientConfig, and reuses a single process-wide X509_STORE when the anchors
 * are exactly the compiled-in ones. tls_connect checks the server name, makes a session from the
 * context, sets SNI and the name or address to verify, and hands the session and stream to
 * TlsStream for the handshake.
 */
#include "wayvane/transport/tls/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "wayvane/core/types.h"
#include "wayvane/transport/tls/pem.h"
#include "wayvane/transport/tls/transport.h"

namespace wayvane::transport::tls {

namespace detail {
extern const char kBuiltinRootsPem[];
}

namespace {

// The signature schemes offered when verification is off.
constexpr const char* kInsecureSigalgs =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:"
    "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:ed25519:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512";

// Returns an empty pointer when the DER does not parse; otherwise the pointer frees the
// certificate with X509_free.
Certificate parse_der_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return nullptr;
  return Certificate(cert, X509_free);
}

// A PEM-level failure gives PemParse. A section that is not a valid DER certificate gives
// RootStore. Text with no CERTIFICATE section gives NoCertificatesFound.
std::expected<std::vector<Certificate>, TlsError> parse_certificates(std::string_view pem) {
  auto sections = read_pem_sections(pem, "CERTIFICATE");
  if (!sections) return std::unexpected(TlsError(TlsError::Kind::PemParse, sections.error()));
  std::vector<Certificate> out;
  for (const auto& der : *sections) {
    auto cert = parse_der_certificate(der);
    if (!cert) return std::unexpected(TlsError(TlsError::Kind::RootStore, "invalid certificate"));
    out.push_back(std::move(cert));
  }
  if (out.empty()) return std::unexpected(TlsError(TlsError::Kind::NoCertificatesFound));
  return out;
}

X509_STORE* make_store(const std::vector<Certificate>& roots) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& cert : roots) X509_STORE_add_cert(store, cert.get());
  return store;
}

// One store for the built-in anchors, shared by every configuration that
// trusts exactly them.
X509_STORE* builtin_store() {
  // Built on the first call and never freed. Contexts attach it with SSL_CTX_set1_cert_store,
  // which adds a reference instead of taking ownership.
  static X509_STORE* const store = make_store(builtin_roots());
  return store;
}

// Produces the length-prefixed ALPN wire form: {"h2", "http/1.1"} becomes byte 2, "h2", byte 8,
// "http/1.1". Names that are empty or over 255 bytes cannot carry a one-byte length and are
// dropped.
std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

}  // namespace

ClientConfig::~ClientConfig() { SSL_CTX_free(ctx_); }

// If the compiled-in PEM fails to parse, the anchors are an empty list, not an error.
const std::vector<Certificate>& builtin_roots() {
  static const std::vector<Certificate> roots = [] {
    auto parsed = parse_certificates(detail::kBuiltinRootsPem);
    return parsed ? std::move(*parsed) : std::vector<Certificate>{};
  }();
  return roots;
}

// Copies the shared pointers, so `roots` refers to the very same certificate objects; build()
// relies on that identity.
std::expected<TlsClientConfigBuilder, TlsError> TlsClientConfigBuilder::with_system_roots() && {
  const auto& builtin = builtin_roots();
  roots.reserve(roots.size() + builtin.size());
  roots.insert(roots.end(), builtin.begin(), builtin.end());
  return std::move(*this);
}

TlsClientConfigBuilder TlsClientConfigBuilder::with_alpn(std::vector<std::string> protocols) && {
  alpn = std::move(protocols);
  return std::move(*this);
}

#ifdef WAYVANE_TLS_TEST_ROOTS
std::expected<TlsClientConfigBuilder, TlsError> TlsClientConfigBuilder::with_test_root_pem(
    std::string_view pem) && {
  auto certs = parse_certificates(pem);
  if (!certs) return std::unexpected(std::move(certs.error()));
  roots.insert(roots.end(), certs->begin(), certs->end());
  return std::move(*this);
}
#endif

// The ClientConfig owns ctx from this point, and no later step can fail.
std::expected<std::shared_ptr<const ClientConfig>, TlsError> TlsClientConfigBuilder::build() && {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
    return std::unexpected(TlsError(TlsError::Kind::Handshake, "cannot create context"));
  auto config = std::make_shared<const ClientConfig>(ctx, insecure);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set1_sigalgs_list(ctx, kInsecureSigalgs);
  } else {
    const auto& builtin = builtin_roots();
    // std::equal compares shared pointers by identity. This holds only when `roots` is the
    // compiled-in list in its own order, for example after one with_system_roots() on an empty
    // builder. Any other set gets a new store, which SSL_CTX_set_cert_store takes ownership of.
    const bool only_builtin =
        roots.size() == builtin.size() && std::equal(roots.begin(), roots.end(), builtin.begin());
    if (only_builtin) {
      SSL_CTX_set1_cert_store(ctx, builtin_store());
    } else {
      SSL_CTX_set_cert_store(ctx, make_store(roots));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  const std::string wire = alpn_wire(alpn);
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  return config;
}

// Labels are 1 to 63 bytes of letters, digits, '-' or '_', not starting or ending with '-', and
// the whole name is at most 253 bytes after one trailing dot is dropped. "example.com." passes and
// "-a.com" fails.
bool is_valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_label_numeric = false;
  std::size_t start = 0;
  // After the last label, `start` becomes name.size() + 1 and the loop ends. A second trailing dot
  // leaves an empty last label: "a.." becomes "a.", whose labels "a" and "" give false.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    last_label_numeric = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool ok =
          digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
      last_label_numeric = last_label_numeric && digit;
    }
    start = end + 1;
  }
  // An all-digit last label is a malformed address (256.1.1.1), not a name.
  return !last_label_numeric;
}

base::Task<std::expected<base::StreamPtr, TlsError>> tls_connect(
    base::StreamPtr stream, std::shared_ptr<const ClientConfig> config, std::string server_name) {
  const auto ip = core::parse_ip_address(server_name);
  if (!ip && !is_valid_dns_name(server_name)) {
    co_return std::unexpected(TlsError(TlsError::Kind::InvalidServerName, server_name));
  }
  SSL* ssl = SSL_new(config->native());
  if (ssl == nullptr) {
    co_return std::unexpected(TlsError::io(base::IoError::other("cannot create TLS session")));
  }
  // An address gets no SNI and, when verifying, must match the certificate. A DNS name is always
  // sent as SNI and is checked against the certificate only when verifying.
  if (ip) {
    if (!config->insecure())
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    if (!config->insecure()) SSL_set1_host(ssl, server_name.c_str());
  }
  SSL_set_connect_state(ssl);
  auto tls = std::make_unique<TlsStream>(ssl, std::move(stream));
  if (auto r = co_await tls->handshake(); !r) co_return std::unexpected(TlsError::io(r.error()));
  co_return std::move(tls);
}

}  // namespace wayvane::transport::tls
