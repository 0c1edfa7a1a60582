// The inbound HTTP handshake: reads the client's request head (one byte per
// read, so a pipelined body or TLS ClientHello stays in the stream), tells a
// CONNECT tunnel from an absolute-URI request to forward, and applies the
// listener's Basic proxy authentication.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/http/error.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

// The reply to a missing or wrong Proxy-Authorization (127 bytes).
inline constexpr std::string_view kProxyAuthRequiredResponse =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"wayvane\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// A Tunnel for CONNECT (in any letter case), an HttpForward for anything
// else. Writes nothing but the 407 reply of a failed authentication. The
// head is read through a read-ahead wrapper that stays in the accepted
// stream (reading ahead stops for a tunnel).
base::Task<std::expected<AcceptedSession, AcceptError>> accept_http(
    base::StreamPtr stream, const InboundAuthentication& auth);

// The same for a stream that already reads ahead (the accept stage's
// HandshakeStream): it is read one byte per call and not wrapped again; the
// caller stops its reading ahead for a tunnel.
base::Task<std::expected<AcceptedSession, AcceptError>> accept_http_buffered(
    base::StreamPtr stream, const InboundAuthentication& auth);

// The CONNECT branch: `stream` replays the request line already read.
base::Task<std::expected<AcceptedSession, AcceptError>> read_connect_request_from_stream(
    base::StreamPtr stream, const InboundAuthentication& auth);

// "host:port", "[v6]:port" or an unbracketed IPv6 address with a port after
// its last ':'. Failures are TargetParseError.
std::expected<core::TargetAddr, protocol::http::HttpError> parse_authority(std::string_view text);

// (user, password) of a "Basic <base64>" value; lenient Base64 (trailing '='
// optional, leftover bits dropped), strict scheme word and single space.
std::optional<std::pair<std::string, std::string>> parse_basic_auth(std::string_view value);

// Splits at the first ':' and trims both sides; nothing without ':'.
std::optional<std::pair<std::string, std::string>> parse_header_line_str(std::string_view line);

}  // namespace wayvane::server
