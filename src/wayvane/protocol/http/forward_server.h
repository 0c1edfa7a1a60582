// The message layer of plain HTTP/1.1 forward proxying: request heads with an
// absolute URI, body framing and relay with bounds, the request towards the
// origin, and the relay of the origin's response. Heads and lines are read one
// byte per read, so nothing after them is consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/http/error.h"

namespace wayvane::protocol::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Bounds of every request head read here: bytes including the final empty
// line, and line ends before it. A line of a head ends at a LF, with or
// without a CR before it; every head written from a parsed one ends its
// lines in CR LF.
inline constexpr std::size_t kMaxHeadBytes = 32768;
inline constexpr std::size_t kMaxHeadLineEnds = 128;

struct ForwardRequest {
  std::string method;   // as received
  std::string path;     // origin form: from the URI's first "/" on, or "/"
  std::string version;  // as received
  core::TargetAddr target = core::TargetAddr::from_domain("", 0);
  Headers headers;  // in arrival order, without Proxy-Authorization
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool connection_close = false;
};

struct RequestBodyKind {
  enum class Type : std::uint8_t { None, ContentLength, Chunked };
  Type type = Type::None;
  std::uint64_t length = 0;  // ContentLength only
  friend bool operator==(const RequestBodyKind&, const RequestBodyKind&) = default;
};

struct ForwardResponse {
  std::string version;
  std::uint16_t status = 0;
  std::string reason;
  Headers headers;
  // Absent whenever a Transfer-Encoding header is present: the coding
  // decides the framing, never the length.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool connection_close = false;
  bool transfer_encoded = false;  // some Transfer-Encoding header is present
  // Without Transfer-Encoding: InvalidContentLength for a Content-Length
  // that is not a number, ConflictingContentLength for several different
  // ones. A body framed so cannot be delimited safely.
  std::optional<HttpError::Kind> length_error;
};

struct BodyLimits {
  std::size_t max_chunk_line = 1024;
  std::uint64_t max_chunk_size = 67108864;
  std::uint64_t max_body_size = 1073741824;
  std::size_t max_trailer_line = 8192;
  std::size_t max_trailer_bytes = 32768;
};

struct ForwardResult {
  std::uint64_t bytes_written = 0;  // head and body, towards the client
  bool keep_alive = false;
};

// A line ending in CR LF (included), at most `max` bytes. Client side:
// failures are MalformedRequest.
base::Task<std::expected<std::vector<std::uint8_t>, HttpError>> read_bounded_line(
    base::AsyncStream& stream, std::size_t max);
// The same, appending to `buffer` (whose whole length counts); origin side:
// failures are MalformedResponse.
base::Task<std::expected<void, HttpError>> read_bounded_line_into(base::AsyncStream& stream,
                                                                  std::vector<std::uint8_t>& buffer,
                                                                  std::size_t max);

// Reads a request head up to and including its empty line, under
// kMaxHeadBytes and kMaxHeadLineEnds; end of stream is "unexpected EOF
// reading request".
base::Task<std::expected<std::string, HttpError>> read_request_head(base::AsyncStream& stream);

base::Task<std::expected<ForwardRequest, HttpError>> read_forward_request(
    base::AsyncStream& stream);

std::optional<Header> parse_header_line(std::string_view line);
// (target, origin-form path) of an "http://" or "https://" URI.
std::expected<std::pair<core::TargetAddr, std::string>, HttpError> parse_absolute_uri(
    std::string_view uri);
std::expected<core::TargetAddr, HttpError> parse_authority_with_default(std::string_view authority,
                                                                        std::uint16_t default_port);
std::expected<RequestBodyKind, HttpError> determine_request_body_kind(const Headers& headers);
// Lower-cased tokens of every Connection header.
std::set<std::string> connection_tokens(const Headers& headers);
// Drops hop-by-hop headers and those named in Connection; Transfer-Encoding
// survives only as exactly "chunked".
Headers filter_hop_by_hop(const Headers& headers);
// The request line in origin form, the filtered headers, the body's framing
// as the proxy relays it (exactly one "Transfer-Encoding: chunked", or one
// Content-Length, never both) and "Connection: close".
std::string build_origin_request(const ForwardRequest& request);

// The request framing errors (several different or invalid Content-Length
// values, Transfer-Encoding with Content-Length, a coding other than a final
// chunked): such a request is refused whole, since the origin could frame
// it differently from the proxy. The same kinds report a response whose
// length is ambiguous.
bool is_ambiguous_framing(const HttpError& error);

// Relays the request body by its framing; returns the bytes written.
base::Task<std::expected<std::uint64_t, HttpError>> relay_request_body(
    base::AsyncStream& client, base::AsyncStream& origin, const ForwardRequest& request,
    const BodyLimits& limits);
// Relays a chunked body unchanged (extensions and trailers included) under
// `limits`; returns the bytes written.
base::Task<std::expected<std::uint64_t, HttpError>> copy_chunked_body(
    base::AsyncStream& source, base::AsyncStream& destination, const BodyLimits& limits);
std::expected<std::uint64_t, HttpError> parse_chunk_size(std::span<const std::uint8_t> line);

base::Task<std::expected<ForwardResponse, HttpError>> read_response_head(base::AsyncStream& stream);
// An interim response (1xx other than 101): the final response follows it.
bool is_interim(const ForwardResponse& response);
// Passes an interim response on as received (no "Connection: close" added);
// returns the bytes written.
base::Task<std::expected<std::uint64_t, HttpError>> write_interim_response(
    base::AsyncStream& client, const ForwardResponse& response);

// Writes the response head (always "HTTP/1.1", always "Connection: close")
// and relays the body by its framing. A response to HEAD, a 1xx, 204 or 304
// has no body whatever its headers say. A response with a body whose length
// is ambiguous fails with ConflictingContentLength or InvalidContentLength
// before anything is written.
base::Task<std::expected<ForwardResult, HttpError>> forward_response(
    base::AsyncStream& origin, base::AsyncStream& client, const ForwardResponse& response,
    bool head_request);

}  // namespace wayvane::protocol::http
