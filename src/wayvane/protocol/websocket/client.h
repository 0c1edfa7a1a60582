// The client side of a WebSocket hop: the RFC 6455 opening handshake over an
// already connected stream, and the resulting connection presented as a plain
// byte stream (binary messages carry the bytes).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/protocol/websocket/error.h"

namespace wayvane::protocol::websocket {

// The largest binary message a tunnel accepts on reading: 16 MiB.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

// The client of one handshake.
class WebSocketTunnelClient {
 public:
  explicit WebSocketTunnelClient(std::size_t max_message_size = kMaxMessageSize)
      : max_message_size_(max_message_size) {}

  // Sends "GET {path} HTTP/1.1" for `url` (ws:// or wss://; TLS, when
  // wanted, is already below `stream`) with the upgrade headers and a fresh
  // key, and checks the 101 answer. On success returns the adapter, which
  // owns `stream`:
  // - a read yields the bytes of binary messages, in order; a message larger
  //   than the limit is read through to its end and fails the read with
  //   MessageTooLarge (kind InvalidData); a text message is skipped with a
  //   WARN event; a Close or an empty binary message reads as end of stream;
  //   pings are answered, pongs dropped;
  // - a write sends its bytes as one binary message (masked);
  // - shutdown sends a Close frame and nothing after it, while reading goes
  //   on until the peer's Close: the tunnel's half-close;
  // - failures after the handshake are IoErrors carrying the Protocol or
  //   MessageTooLarge text.
  // On failure returns Connect with the reason, and `stream` is dropped.
  base::Task<std::expected<base::StreamPtr, WebSocketError>> connect_over_stream(
      std::string url, base::StreamPtr stream) const;

 private:
  std::size_t max_message_size_;
};

// "ws://host:port" or "wss://host:port"; an IPv6 host goes in brackets.
std::string tunnel_url(bool tls, std::string_view host, std::uint16_t port);

}  // namespace wayvane::protocol::websocket
