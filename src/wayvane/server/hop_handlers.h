// The hop handlers of upstream chains: each runs one hop's protocol on the
// stream that leads to the hop, so that the hop forwards it to the next
// target, and returns the stream the next step uses. All are stateless,
// shared and usable from any thread. On failure the stream is closed and the
// error's display text returned.
#pragma once

#include <memory>

#include "wayvane/core/chain.h"

namespace wayvane::protocol::shadowsocks {
class ShadowsocksMetrics;
}
namespace wayvane::transport::tls {
class ClientConfig;
}

namespace wayvane::server {

// HTTP CONNECT towards the next target, with the hop's credentials as Basic
// Proxy-Authorization.
class HttpHopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Http; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
};

// SOCKS5 CONNECT (a domain target in domain form), with the hop's
// credentials as RFC 1929 user name and password.
class Socks5HopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Socks5; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
};

// SOCKS4/4a CONNECT with the credentials' user name as USERID (the password
// is not used).
class Socks4HopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Socks4; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
};

// The WebSocket opening handshake to "ws://host:port" ("wss" when the hop
// has TLS, which the chain executor added below); the returned stream carries
// the tunnel's bytes in binary messages. The next target is not sent: the
// WebSocket server alone decides where the bytes go.
class WebSocketHopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::WebSocket; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
};

// Shadowsocks AEAD: the credentials' user name is the method, the password
// the password. Sends the salt and one chunk holding the next target, and
// returns a client-side Shadowsocks stream. Counts upstream sessions and
// active flows (lowered again when the returned stream is destroyed) and
// unsupported methods into `metrics` when given.
class ShadowsocksHopHandler final : public core::HopHandler {
 public:
  explicit ShadowsocksHopHandler(std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> metrics)
      : metrics_(std::move(metrics)) {}
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Shadowsocks; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;

 private:
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> metrics_;
};

// Trojan: a TLS client handshake (server name: the hop's SNI, else its host)
// with `tls` (the built-in roots when absent), then the request for the next
// target; returns the TLS stream. A hop written with "+tls" already arrives
// wrapped in TLS by the executor, and that layer carries the request.
class TrojanHopHandler final : public core::HopHandler {
 public:
  explicit TrojanHopHandler(std::shared_ptr<const transport::tls::ClientConfig> tls)
      : tls_(std::move(tls)) {}
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Trojan; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;

 private:
  std::shared_ptr<const transport::tls::ClientConfig> tls_;
};

// The hop forwards bytes as they are: the stream is returned unchanged.
class RawHopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Raw; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
};

// HTTP/2 CONNECT towards the next target on a pooled connection to the hop
// (keyed by host, port, TLS, SNI, credentials, hop index, the hops before it
// and the upstream's HTTP/2 settings). The hop's own connection is opened
// only when the pool needs a new connection; a later hop's tunnel that the
// pool does not need is closed unused. The returned stream gives its slot
// back when destroyed.
class H2HopHandler final : public core::HopHandler {
 public:
  uri::ProtocolSpec protocol() const override { return uri::ProtocolSpec::Http2; }
  // With the default settings, as hop `index` of a chain with no hops
  // before it.
  base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const core::TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const override;
  bool shares_connections() const override { return true; }
  base::Task<std::expected<base::StreamPtr, std::string>> handshake_shared(
      const core::HopStep& step) const override;
};

}  // namespace wayvane::server
