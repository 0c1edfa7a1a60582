/*
 * Runs one upstream hop's protocol on the stream that reaches the hop so the hop connects onward
 * to `next`, and returns the stream that the following hop or the session then uses. Errors come
 * back as display text rather than error objects. SOCKS4, SOCKS5 and Trojan over an existing TLS
 * layer talk on the stream in place and return it. HTTP CONNECT, WebSocket, Shadowsocks and Trojan
 * with its own TLS handshake return a new stream built on the old one. HTTP/2 goes through a
 * pooled connection, keyed partly by the hop's index and the hops before it.
 */
#include "wayvane/server/hop_handlers.h"

#include <fmt/format.h>

#include <array>

#include "wayvane/metrics/blocks.h"
#include "wayvane/protocol/http/connect_client.h"
#include "wayvane/protocol/http/h2_connect.h"
#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/stream.h"
#include "wayvane/protocol/socks/socks4_client.h"
#include "wayvane/protocol/socks/socks5_client.h"
#include "wayvane/protocol/trojan/request.h"
#include "wayvane/protocol/websocket/client.h"
#include "wayvane/server/session.h"
#include "wayvane/transport/tls/client.h"

namespace wayvane::server {

using base::Task;
using HopResult = std::expected<base::StreamPtr, std::string>;

// The stream is moved into `http_connect`, so on success the tunnel it returns, not the original
// stream, carries the bytes; `index` is ignored.
Task<HopResult> HttpHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                          const uri::ProxyHopSpec& hop, std::size_t) const {
  auto tunnel = co_await protocol::http::http_connect(std::move(stream), next, hop.credentials);
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

Task<HopResult> Socks5HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                            const uri::ProxyHopSpec& hop, std::size_t) const {
  // Credentials are converted only when the hop has them; otherwise `socks5_connect` receives
  // nullopt.
  std::optional<protocol::socks::Socks5Credentials> credentials;
  if (hop.credentials) {
    credentials =
        protocol::socks::Socks5Credentials{hop.credentials->username, hop.credentials->password};
  }
  // The handshake runs on the stream in place, so the same stream is returned once it succeeds.
  auto done =
      co_await protocol::socks::socks5_connect(*stream, target_to_socks_addr(next), credentials);
  if (!done) co_return std::unexpected(done.error().to_string());
  co_return std::move(stream);
}

Task<HopResult> Socks4HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                            const uri::ProxyHopSpec& hop, std::size_t) const {
  // Only the user name is used as USERID; a password in the credentials is dropped.
  std::optional<std::string_view> user_id;
  if (hop.credentials) user_id = hop.credentials->username;
  auto done = co_await protocol::socks::socks4_connect(*stream, next, user_id);
  if (!done) co_return std::unexpected(done.error().to_string());
  co_return std::move(stream);
}

// The next target is never sent; the URL comes only from the hop's TLS flag, host and port.
Task<HopResult> WebSocketHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr&,
                                               const uri::ProxyHopSpec& hop, std::size_t) const {
  // A fresh client is made on each call, so the handler itself holds no state between handshakes.
  const protocol::websocket::WebSocketTunnelClient client;
  auto tunnel = co_await client.connect_over_stream(
      protocol::websocket::tunnel_url(hop.tls, hop.host, hop.port), std::move(stream));
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

namespace {

// Shared by both H2 entry points. The pool key adds the hop index, the path of the preceding hops
// and the HTTP/2 settings to the hop's identity, so routes reaching the same hop through different
// prefixes or settings get separate connections.
Task<HopResult> open_h2_tunnel(core::HopConnection& connection, const core::TargetAddr& next,
                               const uri::ProxyHopSpec& hop, std::size_t index,
                               std::span<const uri::ProxyHopSpec> before,
                               const core::H2Settings& settings) {
  auto key = protocol::http::H2PoolKey::with_hop_index(hop.host, hop.port, hop.tls, hop.sni,
                                                       hop.credentials, index);
  key.path = protocol::http::h2_pool_path(before);
  key.settings = settings;
  auto tunnel = co_await protocol::http::h2_connect_client_pooled(connection, next, hop.credentials,
                                                                  std::move(key));
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

}  // namespace

Task<HopResult> H2HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                        const uri::ProxyHopSpec& hop, std::size_t index) const {
  // The plain entry point wraps the given stream as the hop connection and passes an empty prefix
  // and the executor's default HTTP/2 settings.
  core::HopConnection connection(std::move(stream));
  co_return co_await open_h2_tunnel(connection, next, hop, index, {},
                                    core::ChainExecutor::default_settings().h2);
}

// Not a coroutine: it returns `open_h2_tunnel`'s task directly. That task keeps references into
// `step`, so `step` must outlive it. `first(index)` gives exactly the hops before this one; for
// index 0 that is an empty span.
Task<HopResult> H2HopHandler::handshake_shared(const core::HopStep& step) const {
  return open_h2_tunnel(step.connection, step.next, step.hop(), step.index,
                        step.hops.first(step.index), step.settings.h2);
}

namespace {

namespace ss = protocol::shadowsocks;
namespace trojan = protocol::trojan;

// Lowers the active-flow gauge once the hop's stream is gone.
class FlowGuard {
 public:
  // Each guard adds one active flow when built and removes it when destroyed. Copying is disabled
  // so that every increment has exactly one matching decrement.
  explicit FlowGuard(std::shared_ptr<ss::ShadowsocksMetrics> metrics)
      : metrics_(std::move(metrics)) {
    metrics_->tcp_active_flows.fetch_add(1, std::memory_order_relaxed);
  }
  ~FlowGuard() { metrics_->tcp_active_flows.fetch_sub(1, std::memory_order_relaxed); }
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;

 private:
  std::shared_ptr<ss::ShadowsocksMetrics> metrics_;
};

// Writes the request completely and flushes it; Trojan has no response.
Task<HopResult> send_trojan_request(base::StreamPtr stream, const core::TargetAddr& next,
                                    std::span<const std::uint8_t> password) {
  // Encoding fails before any I/O, so nothing has been written on that path.
  auto request = trojan::encode_trojan_request(next, password);
  if (!request) co_return std::unexpected(request.error().to_string());
  if (auto w = co_await base::write_all(*stream, *request); !w) {
    co_return std::unexpected(trojan::TrojanError::io(w.error()).to_string());
  }
  if (auto f = co_await stream->flush(); !f) {
    co_return std::unexpected(trojan::TrojanError::io(f.error()).to_string());
  }
  // Trojan sends no reply, so the stream is usable as soon as the flush succeeds.
  co_return std::move(stream);
}

}  // namespace

Task<HopResult> ShadowsocksHopHandler::handshake(base::StreamPtr stream,
                                                 const core::TargetAddr& next,
                                                 const uri::ProxyHopSpec& hop, std::size_t) const {
  if (!hop.credentials) {
    co_return std::unexpected(std::string("shadowsocks requires credentials (method:password)"));
  }
  // The credential's user name is taken as the method name; a name that does not parse is counted
  // as an unsupported-method reject when metrics are present.
  auto method = ss::parse_method(hop.credentials->username);
  if (!method) {
    if (metrics_) {
      metrics_->tcp_unsupported_method_rejects_total.fetch_add(1, std::memory_order_relaxed);
    }
    co_return std::unexpected(method.error().to_string());
  }
  const auto password = base::as_bytes(hop.credentials->password);
  // The buffer is sized for the largest salt, but only the method's salt length is filled with
  // random bytes and sent.
  std::array<std::uint8_t, ss::kMaxSaltLength> salt{};
  const auto salt_bytes = std::span(salt.data(), ss::salt_length(*method));
  ss::random_bytes(salt_bytes);
  // The session key depends on both password and salt, so each handshake's fresh salt gives a
  // fresh key.
  auto key = ss::derive_key(*method, password, salt_bytes);
  if (!key) co_return std::unexpected(key.error().to_string());
  auto address = ss::encode_address(next);
  if (!address) co_return std::unexpected(address.error().to_string());
  // The address chunk is encrypted with the nonce counter's first value; the wrapped stream must
  // continue the sequence from the same key.
  auto chunk = ss::encrypt_chunk_standard(*method, *key, ss::NonceCounter(0).current(), *address);
  if (!chunk) co_return std::unexpected(chunk.error().to_string());
  // Salt and first chunk leave in one write.
  chunk->insert(chunk->begin(), salt_bytes.begin(), salt_bytes.end());
  if (auto w = co_await base::write_all(*stream, *chunk); !w) {
    co_return std::unexpected(ss::ShadowsocksError::io(w.error()).to_string());
  }
  if (auto f = co_await stream->flush(); !f) {
    co_return std::unexpected(ss::ShadowsocksError::io(f.error()).to_string());
  }
  // The stream gets its own copy of the password bytes, since `hop`'s string is not tied to the
  // stream's lifetime.
  auto wrapped = ss::ShadowsocksAeadStream::new_client(
      std::move(stream), *method, *key,
      std::vector<std::uint8_t>(password.begin(), password.end()));
  // The guard is held by the returned stream, so the active-flow gauge falls only when that stream
  // is destroyed.
  if (metrics_) {
    metrics_->tcp_upstream_sessions_total.fetch_add(1, std::memory_order_relaxed);
    wrapped->hold(std::make_shared<FlowGuard>(metrics_));
  }
  co_return std::move(wrapped);
}

Task<HopResult> TrojanHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                            const uri::ProxyHopSpec& hop, std::size_t) const {
  if (!hop.credentials) {
    co_return std::unexpected(
        trojan::TrojanError::protocol("trojan requires credentials (password)").to_string());
  }
  const auto password = base::as_bytes(hop.credentials->password);
  if (hop.tls) {
    // The executor has already wrapped this hop in TLS (trojan+tls): that is
    // the Trojan session. A second layer inside it would reach no Trojan
    // server, which reads the hash as the first bytes of its TLS session.
    co_return co_await send_trojan_request(std::move(stream), next, password);
  }
  // Without a configured TLS config, one is built from the system roots on every call; a failure
  // to load roots or to build it ends the hop before any handshake.
  std::shared_ptr<const transport::tls::ClientConfig> config = tls_;
  if (!config) {
    auto builder = transport::tls::TlsClientConfigBuilder{}.with_system_roots();
    if (!builder) {
      co_return std::unexpected(
          trojan::TrojanError::tls(fmt::format("failed to load system roots: {}", builder.error()))
              .to_string());
    }
    auto built = std::move(*builder).build();
    if (!built) {
      co_return std::unexpected(
          trojan::TrojanError::tls(fmt::format("failed to build TLS config: {}", built.error()))
              .to_string());
    }
    config = std::move(*built);
  }
  // The TLS server name is the hop's SNI when set, else its host.
  std::string server_name = hop.sni.value_or(hop.host);
  auto tls = co_await transport::tls::tls_connect(std::move(stream), std::move(config),
                                                  std::move(server_name));
  if (!tls) {
    const auto& error = tls.error();
    std::string text;
    // An invalid server name reports its bare text and an I/O error reports the I/O error's own
    // text; anything else uses the full TLS error display. All of these are wrapped as a Trojan
    // TLS error.
    if (error.kind() == transport::tls::TlsError::Kind::InvalidServerName) {
      text = error.text();
    } else if (const auto* io = error.io_error()) {
      text = io->to_string();
    } else {
      text = error.to_string();
    }
    co_return std::unexpected(trojan::TrojanError::tls(std::move(text)).to_string());
  }
  // The Trojan request goes inside the new TLS session, and that TLS stream is what is returned.
  co_return co_await send_trojan_request(std::move(*tls), next, password);
}

Task<HopResult> RawHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr&,
                                         const uri::ProxyHopSpec&, std::size_t) const {
  co_return std::move(stream);
}

}  // namespace wayvane::server
