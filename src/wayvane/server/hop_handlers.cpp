#include "wayvane/server/hop_handlers.h"

#include "wayvane/protocol/http/connect_client.h"
#include "wayvane/protocol/http/h2_connect.h"
#include "wayvane/protocol/socks/socks4_client.h"
#include "wayvane/protocol/socks/socks5_client.h"
#include "wayvane/protocol/websocket/client.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

using base::Task;
using HopResult = std::expected<base::StreamPtr, std::string>;

Task<HopResult> HttpHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                          const uri::ProxyHopSpec& hop, std::size_t) const {
  auto tunnel = co_await protocol::http::http_connect(std::move(stream), next, hop.credentials);
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

Task<HopResult> Socks5HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                            const uri::ProxyHopSpec& hop, std::size_t) const {
  std::optional<protocol::socks::Socks5Credentials> credentials;
  if (hop.credentials) {
    credentials =
        protocol::socks::Socks5Credentials{hop.credentials->username, hop.credentials->password};
  }
  auto done =
      co_await protocol::socks::socks5_connect(*stream, target_to_socks_addr(next), credentials);
  if (!done) co_return std::unexpected(done.error().to_string());
  co_return std::move(stream);
}

Task<HopResult> Socks4HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                            const uri::ProxyHopSpec& hop, std::size_t) const {
  std::optional<std::string_view> user_id;
  if (hop.credentials) user_id = hop.credentials->username;
  auto done = co_await protocol::socks::socks4_connect(*stream, next, user_id);
  if (!done) co_return std::unexpected(done.error().to_string());
  co_return std::move(stream);
}

Task<HopResult> WebSocketHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr&,
                                               const uri::ProxyHopSpec& hop, std::size_t) const {
  const protocol::websocket::WebSocketTunnelClient client;
  auto tunnel = co_await client.connect_over_stream(
      protocol::websocket::tunnel_url(hop.tls, hop.host, hop.port), std::move(stream));
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

Task<HopResult> H2HopHandler::handshake(base::StreamPtr stream, const core::TargetAddr& next,
                                        const uri::ProxyHopSpec& hop, std::size_t index) const {
  auto key = protocol::http::H2PoolKey::with_hop_index(hop.host, hop.port, hop.tls, hop.sni,
                                                       hop.credentials, index);
  auto tunnel = co_await protocol::http::h2_connect_client_pooled(std::move(stream), next,
                                                                  hop.credentials, std::move(key));
  if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
  co_return std::move(*tunnel);
}

Task<HopResult> RawHopHandler::handshake(base::StreamPtr stream, const core::TargetAddr&,
                                         const uri::ProxyHopSpec&, std::size_t) const {
  co_return std::move(stream);
}

}  // namespace wayvane::server
