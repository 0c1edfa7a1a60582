// The replies route execution owes a tunnel's client: the success reply once
// the route is open, or the failure reply chosen by the open error's kind,
// each in the client's own protocol (its reply context).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

inline constexpr std::string_view kHttpConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpForbidden =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttpGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
// A forwarded request whose body framing is ambiguous.
inline constexpr std::string_view kHttpBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
// A request in origin form ("GET / HTTP/1.1"): someone asked the proxy for a
// page as if it were the server.
inline constexpr std::string_view kHttpNotAProxyRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 82\r\n"
    "Connection: close\r\n\r\n"
    "This is an HTTP proxy: set it as your proxy rather than requesting pages from it.\n";

// The HTTP error reply for an open failure: 403 for PolicyDenied, 504 for
// Timeout, 502 otherwise.
std::string_view http_failure_reply(SessionOpenError::Kind kind);
// The SOCKS5 REP code for an open failure (06 timeout, 05 refused, 03/04
// unreachable, 04 DNS, 02 policy, 01 otherwise).
std::uint8_t socks5_failure_code(SessionOpenError::Kind kind);

// A failed reply: its display text ("write zero", the I/O error's text, or
// "mismatched protocol and reply context").
using ReplyResult = std::expected<void, std::string>;

// Writes the tunnel's success reply: the 39-byte HTTP 200, SOCKS4 00 5A with
// 0.0.0.0:0, SOCKS5 REP 00 with 0.0.0.0:0; nothing for Shadowsocks and
// Trojan. A tunnel whose reply context is not its protocol gets nothing and
// the mismatch error.
base::Task<ReplyResult> send_tunnel_success(PendingTunnel& tunnel);
// Writes the failure reply for `error`; Shadowsocks and Trojan clients get no
// bytes, only the write direction shut down.
base::Task<ReplyResult> send_tunnel_failure(PendingTunnel& tunnel, const SessionOpenError& error);

}  // namespace wayvane::server
