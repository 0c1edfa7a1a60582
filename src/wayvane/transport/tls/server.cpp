/*
 * Builds the server TLS context and accepts TLS connections. TlsServerConfigBuilder keeps the
 * certificate chain and the PKCS#8 key as DER from the PEM reader. build() loads them into a new
 * SSL_CTX owned by a ServerConfig, checks that the key matches the leaf, and installs select_alpn
 * when protocols were given. tls_accept makes a session from that context and runs the server
 * handshake over the stream.
 */
#include "wayvane/transport/tls/server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "wayvane/transport/tls/pem.h"
#include "wayvane/transport/tls/transport.h"

namespace wayvane::transport::tls {

namespace {

// Takes the reason of the latest queued library error and clears the queue, so a later failure
// does not report a stale reason.
std::string library_error_text() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Server preference order: the first of our protocols the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const auto* config = static_cast<const ServerConfig*>(arg);
  // Looping over our list on the outside gives server preference. With ours {"h2", "http/1.1"} and
  // a client offering http/1.1 then h2, h2 is chosen. No overlap ends the handshake with a fatal
  // alert.
  for (const auto& ours : config->alpn()) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // A length running past the end of the client's list stops the scan for this protocol.
      if (i + 1 + len > inlen) break;
      if (len == ours.size() && std::equal(ours.begin(), ours.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

ServerConfig::ServerConfig(ssl_ctx_st* ctx, std::vector<std::string> alpn)
    : ctx_(ctx), alpn_(std::move(alpn)) {}

ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

std::expected<TlsServerConfigBuilder, TlsError> TlsServerConfigBuilder::with_certificate_pem(
    std::string_view pem) && {
  // The first CERTIFICATE section is the leaf and the rest form its chain, in text order; a later
  // call replaces the whole chain.
  auto chain = read_pem_sections(pem, "CERTIFICATE");
  if (!chain) return std::unexpected(TlsError(TlsError::Kind::PemParse, chain.error()));
  if (chain->empty()) return std::unexpected(TlsError(TlsError::Kind::NoCertificatesFound));
  cert_chain = std::move(*chain);
  return std::move(*this);
}

std::expected<TlsServerConfigBuilder, TlsError> TlsServerConfigBuilder::with_key_pem(
    std::string_view pem) && {
  // PKCS#8 only: "RSA PRIVATE KEY" (PKCS#1) and "EC PRIVATE KEY" (SEC1)
  // sections are skipped like any other label.
  auto keys = read_pem_sections(pem, "PRIVATE KEY", /*first_only=*/true);
  if (!keys) return std::unexpected(TlsError(TlsError::Kind::PemParse, keys.error()));
  if (keys->empty()) return std::unexpected(TlsError(TlsError::Kind::NoPrivateKeyFound));
  key = std::move(keys->front());
  return std::move(*this);
}

TlsServerConfigBuilder TlsServerConfigBuilder::with_alpn(std::vector<std::string> protocols) && {
  alpn = std::move(protocols);
  return std::move(*this);
}

std::expected<std::shared_ptr<const ServerConfig>, TlsError> TlsServerConfigBuilder::build() && {
  // The key is checked first, so a builder missing both reports MissingPrivateKey.
  if (!key) return std::unexpected(TlsError(TlsError::Kind::MissingPrivateKey));
  if (cert_chain.empty()) return std::unexpected(TlsError(TlsError::Kind::MissingCertificateChain));
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr)
    return std::unexpected(TlsError(TlsError::Kind::Handshake, library_error_text()));
  // Made before any step that can fail, so every early return frees ctx through the ServerConfig.
  auto config = std::make_shared<ServerConfig>(ctx, std::move(alpn));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  auto fail = [] {
    return std::unexpected(TlsError(TlsError::Kind::Handshake, library_error_text()));
  };
  for (std::size_t i = 0; i < cert_chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert_chain[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_chain[i].size()));
    if (cert == nullptr) return fail();
    // SSL_CTX_use_certificate takes its own reference, so the leaf is freed at once.
    // SSL_CTX_add0_chain_cert takes ownership on success, so a chain certificate is freed only
    // when adding it fails.
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add0_chain_cert(ctx, cert);
    if (i == 0) X509_free(cert);
    if (ok != 1) {
      if (i != 0) X509_free(cert);
      return fail();
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key->size()));
  if (info == nullptr) return fail();
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return fail();
  const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  // SSL_CTX_check_private_key fails when the key does not belong to the leaf certificate.
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail();
  if (!config->alpn().empty()) {
    // The callback argument is a non-const pointer; select_alpn only reads through it.
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<ServerConfig*>(config.get()));
  }
  return config;
}

base::Task<std::expected<base::StreamPtr, TlsError>> tls_accept(
    std::shared_ptr<const ServerConfig> config, base::StreamPtr stream) {
  SSL* ssl = SSL_new(config->native());
  if (ssl == nullptr) {
    co_return std::unexpected(TlsError::io(base::IoError::other("cannot create TLS session")));
  }
  SSL_set_accept_state(ssl);
  // `config` outlives the handshake (it lives in this frame): the ALPN
  // callback reads it.
  auto tls = std::make_unique<TlsStream>(ssl, std::move(stream));
  // Handshake failures, including an ALPN mismatch, come back as Io errors.
  if (auto r = co_await tls->handshake(); !r) co_return std::unexpected(TlsError::io(r.error()));
  co_return std::move(tls);
}

}  // namespace wayvane::transport::tls
