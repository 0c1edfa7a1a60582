// Client side of an HTTP/1.1 CONNECT exchange with an upstream proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/http/error.h"
#include "wayvane/uri/uri.h"

namespace wayvane::protocol::http {

// Bounds on the proxy's answer to CONNECT.
struct ConnectLimits {
  std::size_t max_status_line = 1024;  // status line without its line end
  std::size_t max_head_bytes = 32768;  // whole head, final blank line included
  std::size_t max_head_lines = 100;    // CR LF line ends in the head
};

// Sends CONNECT host:port (with Basic Proxy-Authorization when credentials
// are given) and reads the answer head one byte per read, so the returned
// stream starts exactly at the first tunnel byte. A non-2xx answer writes a
// short error response towards the proxy (its failure ignored) and fails;
// the stream is dropped on every failure.
base::Task<std::expected<base::StreamPtr, HttpError>> http_connect(
    base::StreamPtr stream, const core::TargetAddr& target,
    const std::optional<uri::CredentialSpec>& credentials);

// RFC 4648 Base64 with padding.
std::string base64_encode(std::string_view bytes);

// The status code of a response head (its first line, split at white space).
std::expected<std::uint16_t, HttpError> parse_status_code(std::string_view head,
                                                          const ConnectLimits& limits);

// Writes "HTTP/1.1 {status} {reason}" with Content-Length: 0 and
// Connection: close, then flushes.
base::Task<std::expected<void, HttpError>> write_error_response(base::AsyncStream& stream,
                                                                std::uint16_t status,
                                                                std::string_view reason);

}  // namespace wayvane::protocol::http
