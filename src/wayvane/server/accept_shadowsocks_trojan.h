// The inbound handshakes of the two protocols without a recognisable first
// byte, served only by listeners that carry that one protocol. Both read
// through the accept stage's HandshakeStream (the first byte is still in
// it) and write nothing to the client, whatever happens.
#pragma once

#include <expected>

#include "wayvane/base/events.h"
#include "wayvane/server/accept.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

// Salt, first length and payload blocks (nonces 0 and 1), the target
// address; the session's stream is a server-side ShadowsocksAeadStream
// (behind the first chunk's payload bytes after the address, when there are
// any). A salt that the listener's filter (`config.salts`) holds already
// fails the session as "decryption failed: repeated salt", after the first
// chunk opened; a new one is remembered, and so is the salt of our own
// response stream when it goes out. Counts decrypt failures (replays
// among them), unsupported methods and, on success, the session and flow
// gauges into `metrics` when given.
base::Task<std::expected<AcceptedSession, AcceptError>> accept_shadowsocks(
    std::unique_ptr<HandshakeStream> stream, const InboundShadowsocksConfig& config,
    protocol::shadowsocks::ShadowsocksMetrics* metrics);

// The first 56 bytes must be the password's hash, then the request follows.
// Without a match the client goes to the configured fallback target with
// every byte it sent, from the first; without a fallback the session fails
// as an authentication failure. A request refused after a good hash (a
// command other than CONNECT, an unknown address type, a missing CR LF) is
// logged at DEBUG as "trojan request refused: {}" under the session's span.
base::Task<std::expected<AcceptedSession, AcceptError>> accept_trojan(
    std::unique_ptr<HandshakeStream> stream, const InboundTrojanConfig& config,
    const base::Span* span);

}  // namespace wayvane::server
