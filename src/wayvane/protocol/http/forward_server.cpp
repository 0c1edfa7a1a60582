/*
 * Parses plain HTTP/1.1 forward-proxy traffic and relays it between a client stream and an origin
 * stream. A request head is read by read_head and turned into a ForwardRequest by
 * read_forward_request. Its body framing comes from determine_request_body_kind,
 * build_origin_request rewrites the head, and relay_request_body copies the body. The origin's
 * head goes through read_response_head; is_interim and write_interim_response pass interim heads
 * on, and forward_response relays the final one. Head and line readers never take bytes past the
 * end of what they read, so each body copier starts exactly at its body.
 */
#include "wayvane/protocol/http/forward_server.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "wayvane/protocol/http/text_util.h"

namespace wayvane::protocol::http {

namespace {

using base::Task;
using detail::ascii_iequals;
using K = HttpError::Kind;

// Size of the stack buffer in copy_up_to; each read_some asks for at most this many bytes.
constexpr std::size_t kCopyChunk = 8192;

// Compared against the lower-cased header name in filter_headers, so every entry must be lower
// case; transfer-encoding is absent because filter_headers decides it separately.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "te",         "upgrade",          "trailers",           "connection",
    "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization"};

// Wraps the IoError from base::write_all in HttpError::io, so every writer here reports one error
// type.
Task<std::expected<void, HttpError>> write_bytes(base::AsyncStream& s,
                                                 std::span<const std::uint8_t> bytes) {
  if (auto r = co_await base::write_all(s, bytes); !r) {
    co_return std::unexpected(HttpError::io(std::move(r.error())));
  }
  co_return std::expected<void, HttpError>{};
}

// Copies exactly `n` bytes in pieces of at most 8192. Returns how many were
// copied before the source ended (== n when it did not).
Task<std::expected<std::uint64_t, HttpError>> copy_up_to(base::AsyncStream& src,
                                                         base::AsyncStream& dst, std::uint64_t n) {
  std::array<std::uint8_t, kCopyChunk> buf;
  std::uint64_t done = 0;
  while (done < n) {
    // Asks for the remaining count or a full buffer, whichever is smaller: n = 20000 reads 8192,
    // 8192, then 3616. With n = UINT64_MAX it keeps asking for 8192 until the source ends.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buf.size()));
    auto got = co_await src.read_some(std::span(buf).first(want));
    if (!got) co_return std::unexpected(HttpError::io(std::move(got.error())));
    // A zero-byte read means the source ended: the loop stops and the short count is returned, and
    // copy_exact or the caller decides whether that is an error.
    if (*got == 0) break;
    if (auto w = co_await write_bytes(dst, std::span(buf).first(*got)); !w) {
      co_return std::unexpected(std::move(w.error()));
    }
    done += *got;
  }
  co_return done;
}

Task<std::expected<void, HttpError>> copy_exact(base::AsyncStream& src, base::AsyncStream& dst,
                                                std::uint64_t n, HttpError eof_error) {
  auto copied = co_await copy_up_to(src, dst, n);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Fewer bytes than asked means the source ended first; the caller-supplied error names which
  // body was cut short.
  if (*copied != n) co_return std::unexpected(std::move(eof_error));
  co_return std::expected<void, HttpError>{};
}

// More: no end yet, keep feeding bytes. Done: the final empty line was appended. TooManyHeaders:
// the line-end limit was passed first.
enum class HeadScan { More, Done, TooManyHeaders };

// Appends bytes to `head` up to its final empty line, or the line limit, or
// the size limit: how many it took, and what that made of the head. A line
// ends at a LF, with or without a CR before it (see split_lines), so a head
// whose lines end in bare LFs ends too, and is split as it was read.
std::pair<std::size_t, HeadScan> scan_head(std::string& head, std::size_t& line_ends,
                                           std::size_t max_line_ends,
                                           std::span<const std::uint8_t> bytes) {
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  // The take is capped so that head never grows past kMaxHeadBytes; the inner min keeps the
  // subtraction from wrapping. Head at 32760 with 100 bytes offered takes only 8, and read_head
  // then fails with HeaderTooLarge.
  const std::size_t n =
      std::min(bytes.size(), kMaxHeadBytes - std::min(head.size(), kMaxHeadBytes));
  // Only a line feed can end a line or the head: the bytes up to each one
  // are appended at once.
  std::size_t taken = 0;
  while (taken < n) {
    // memchr finds the next LF; `next` is one past it, or n when none remains, so a partial line
    // is appended whole and the loop ends with More.
    const auto* feed = static_cast<const char*>(std::memchr(data + taken, '\n', n - taken));
    const std::size_t next = feed == nullptr ? n : static_cast<std::size_t>(feed - data) + 1;
    head.append(data + taken, next - taken);
    taken = next;
    if (feed == nullptr) continue;
    // An empty line is a LF right after the previous LF, with or without a CR between them. A
    // leading lone "\n" or "\r\n" cannot match, since head is shorter than the pattern; it only
    // counts as a line end.
    if (head.ends_with("\n\n") || head.ends_with("\n\r\n")) return {taken, HeadScan::Done};
    // Every LF that did not end the head is counted. With a limit of 128, the 129th such LF fails.
    // A limit of 0 skips the check entirely.
    if (max_line_ends != 0 && ++line_ends > max_line_ends) {
      return {taken, HeadScan::TooManyHeaders};
    }
  }
  return {taken, HeadScan::More};
}

// Reads a head until CR LF CR LF, so that nothing after it is taken from the
// stream: the bytes the stream holds are scanned where they are and taken
// at once, else one byte is read at a time. `max_line_ends` of 0 means no
// line limit.
Task<std::expected<std::string, HttpError>> read_head(base::AsyncStream& stream,
                                                      std::size_t max_line_ends,
                                                      HttpError eof_error) {
  std::string head;
  head.reserve(1024);
  std::size_t line_ends = 0;
  for (;;) {
    // Checked before each scan: because scan_head stops at exactly kMaxHeadBytes, a head that
    // reaches the cap without its empty line fails here on the next pass.
    if (head.size() >= kMaxHeadBytes) co_return std::unexpected(HttpError(K::HeaderTooLarge));
    std::pair<std::size_t, HeadScan> scanned;
    // Bytes already buffered are scanned in place; read_held then consumes exactly the count
    // scan_head took, so anything after the empty line stays held for the body copier.
    if (const auto held = stream.held(); !held.empty()) {
      scanned = scan_head(head, line_ends, max_line_ends, held);
      // Taken now: the same bytes, copied over their copies in `head`.
      stream.read_held(
          std::span(reinterpret_cast<std::uint8_t*>(head.data()) + head.size() - scanned.first,
                    scanned.first));
    } else {
      // Nothing buffered: one byte is taken from the held buffer if possible, else read from the
      // stream, one byte per read so nothing beyond the head is consumed.
      std::uint8_t byte = 0;
      if (stream.read_held(std::span(&byte, 1)) == 0) {
        auto n = co_await stream.read_some(std::span(&byte, 1));
        if (!n) co_return std::unexpected(HttpError::io(std::move(n.error())));
        // End of stream before the empty line yields the caller's error, so request and response
        // heads report different messages.
        if (*n == 0) co_return std::unexpected(std::move(eof_error));
      }
      scanned = scan_head(head, line_ends, max_line_ends, std::span(&byte, 1));
    }
    // The returned head includes its final empty line.
    if (scanned.second == HeadScan::Done) co_return head;
    if (scanned.second == HeadScan::TooManyHeaders) {
      co_return std::unexpected(HttpError(K::TooManyHeaders));
    }
  }
}

// Matches case-insensitively against each trimmed comma-separated item: "keep-alive, Close" lists
// "close", while "closed" does not.
bool lists_token(std::string_view value, std::string_view token) {
  for (auto piece : detail::split_trimmed(value, ',')) {
    if (ascii_iequals(piece, token)) return true;
  }
  return false;
}

// Drops headers named in kHopByHop or in any Connection header. With keep_transfer_encoding every
// Transfer-Encoding header passes as received. Without it, only one whose whole value is "chunked"
// (any case) passes, and only when Connection does not name it; "gzip, chunked" is dropped.
Headers filter_headers(const Headers& headers, bool keep_transfer_encoding) {
  // Tokens are gathered from every Connection header before filtering, so a Connection header
  // still removes a header that came before it.
  const auto tokens = connection_tokens(headers);
  Headers out;
  for (const auto& [name, value] : headers) {
    const std::string lower = detail::ascii_lower(name);
    if (lower == "transfer-encoding") {
      // A body relayed in its transfer coding (chunked, or until close) must
      // keep telling the client so, whatever codings the origin listed:
      // without the header the client reads chunk framing or compressed
      // bytes as the body itself.
      if (keep_transfer_encoding || (ascii_iequals(value, "chunked") && !tokens.contains(lower))) {
        out.emplace_back(name, value);
      }
      continue;
    }
    if (std::find(kHopByHop.begin(), kHopByHop.end(), lower) != kHopByHop.end()) continue;
    if (tokens.contains(lower)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

// Reads one byte per read so nothing after the CR LF is consumed. A bare LF does not end the line.
// A max of 0 fails before reading anything.
Task<std::expected<std::vector<std::uint8_t>, HttpError>> read_bounded_line(
    base::AsyncStream& stream, std::size_t max) {
  std::vector<std::uint8_t> line;
  if (max == 0) co_return std::unexpected(HttpError::malformed_request("line too long"));
  for (;;) {
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span(&byte, 1));
    if (!n) co_return std::unexpected(HttpError::io(std::move(n.error())));
    if (*n == 0) {
      co_return std::unexpected(
          HttpError::malformed_request(line.empty() ? "unexpected EOF" : "incomplete line"));
    }
    line.push_back(byte);
    // The CR LF test runs before the size test, so a line of exactly `max` bytes is accepted. With
    // max 4, "ab\r\n" is returned and "abc\r\n" fails at its fourth byte.
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') co_return line;
    if (line.size() >= max)
      co_return std::unexpected(HttpError::malformed_request("line too long"));
  }
}

// The limit counts what `buffer` already held and is tested before each read. A line reaching
// exactly `max` bytes with its CR LF still returns, and max 0 fails at once.
Task<std::expected<void, HttpError>> read_bounded_line_into(base::AsyncStream& stream,
                                                            std::vector<std::uint8_t>& buffer,
                                                            std::size_t max) {
  for (;;) {
    if (buffer.size() >= max)
      co_return std::unexpected(HttpError::malformed_response("line too long"));
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span(&byte, 1));
    if (!n) co_return std::unexpected(HttpError::io(std::move(n.error())));
    if (*n == 0) {
      co_return std::unexpected(
          HttpError::malformed_response(buffer.empty() ? "unexpected EOF" : "incomplete line"));
    }
    buffer.push_back(byte);
    if (buffer.size() >= 2 && buffer[buffer.size() - 2] == '\r' && buffer.back() == '\n') {
      co_return std::expected<void, HttpError>{};
    }
  }
}

Task<std::expected<std::string, HttpError>> read_request_head(base::AsyncStream& stream) {
  // Request heads are bounded in both bytes and line ends.
  return read_head(stream, kMaxHeadLineEnds,
                   HttpError::malformed_request("unexpected EOF reading request"));
}

Task<std::expected<ForwardRequest, HttpError>> read_forward_request(base::AsyncStream& stream) {
  auto raw = co_await read_request_head(stream);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::string lossy;
  const auto pieces = detail::split_lines(detail::lossy_text(*raw, lossy));
  const auto parts = detail::split_whitespace(pieces[0]);
  if (parts.size() != 3) {
    co_return std::unexpected(HttpError::malformed_request(
        fmt::format("expected 3 parts in request line, got {}", parts.size())));
  }
  auto uri = parse_absolute_uri(parts[1]);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  ForwardRequest request{.method = std::string(parts[0]),
                         .path = std::move(uri->second),
                         .version = std::string(parts[2]),
                         .target = std::move(uri->first)};
  // Header lines stop at the first empty piece, the end of the head. Lines parse_header_line
  // rejects are skipped silently. Proxy-Authorization is never stored, so it cannot reach the
  // origin.
  for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
    auto header = parse_header_line(pieces[i]);
    if (!header || ascii_iequals(header->first, "proxy-authorization")) continue;
    request.headers.push_back(std::move(*header));
  }
  // A framing error (for example, Content-Length with Transfer-Encoding) fails the whole request,
  // before any body byte is read.
  auto kind = determine_request_body_kind(request.headers);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  if (kind->type == RequestBodyKind::Type::ContentLength) request.content_length = kind->length;
  request.chunked = kind->type == RequestBodyKind::Type::Chunked;
  for (const auto& [name, value] : request.headers) {
    // Any Connection header listing "close" sets the flag; later headers cannot clear it.
    if (ascii_iequals(name, "connection") && lists_token(value, "close")) {
      request.connection_close = true;
    }
  }
  co_return request;
}

// Splits at the first colon, so "Host: h:80" gives name "Host" and value "h:80". Both sides are
// trimmed of white space, and an empty name fails.
std::optional<Header> parse_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = base::trim_unicode_whitespace(line.substr(0, colon));
  const std::string_view value = base::trim_unicode_whitespace(line.substr(colon + 1));
  if (name.empty()) return std::nullopt;
  auto bad = [](std::string_view text) {
    // The explicit length 3 keeps the NUL inside the view; a plain literal would end before it. A
    // NUL, CR or LF anywhere in name or value rejects the line.
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
  };
  if (bad(name) || bad(value)) return std::nullopt;
  return Header{std::string(name), std::string(value)};
}

std::expected<std::pair<core::TargetAddr, std::string>, HttpError> parse_absolute_uri(
    std::string_view uri) {
  std::uint16_t default_port;
  std::string_view rest;
  if (uri.starts_with("http://")) {
    default_port = 80;
    rest = uri.substr(7);
  } else if (uri.starts_with("https://")) {
    default_port = 443;
    rest = uri.substr(8);
  } else {
    return std::unexpected(
        HttpError::malformed_request(fmt::format("absolute URI required, got: {}", uri)));
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto target = parse_authority_with_default(authority, default_port);
  if (!target) return std::unexpected(std::move(target.error()));
  return std::pair{std::move(*target), std::move(path)};
}

// "[::1]:8080" gives ::1 port 8080, and "[::1]" the default port. Text inside the brackets must
// parse as an IP address.
std::expected<core::TargetAddr, HttpError> parse_authority_with_default(
    std::string_view authority, std::uint16_t default_port) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(HttpError::target_parse("unclosed bracket in IPv6 address"));
    }
    auto ip = core::parse_ip_address(authority.substr(1, close - 1));
    if (!ip) {
      return std::unexpected(
          HttpError::target_parse("invalid IPv6 address: invalid IP address syntax"));
    }
    std::uint16_t port = default_port;
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto parsed = detail::parse_port(authority.substr(close + 2));
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      port = *parsed;
    }
    return core::TargetAddr::from_ip(*ip, port);
  }
  std::string_view host = authority;
  std::uint16_t port = default_port;
  // Outside brackets, the port follows the last colon: "h:8080" splits into "h" and 8080. A port
  // that fails detail::parse_port fails the whole authority.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    auto parsed = detail::parse_port(authority.substr(colon + 1));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    port = *parsed;
    host = authority.substr(0, colon);
  }
  // An IP literal becomes an IP target; anything else non-empty is kept as a domain name. "" and
  // ":80" fail as an empty host.
  if (auto ip = core::parse_ip_address(host)) return core::TargetAddr::from_ip(*ip, port);
  if (host.empty()) return std::unexpected(HttpError::target_parse("empty host"));
  return core::TargetAddr::from_domain(std::string(host), port);
}

// Gathers every Content-Length value and every non-empty coding across all headers. An unparsable
// or differing length fails, and so does any coding alongside a length. "5" twice passes as 5.
// "chunked, gzip" is ChunkedNotFinal; "gzip, chunked" passes that test but fails as
// UnsupportedTransferEncoding "gzip". No framing headers give Type::None.
std::expected<RequestBodyKind, HttpError> determine_request_body_kind(const Headers& headers) {
  std::vector<std::uint64_t> lengths;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, "content-length")) {
      auto n = base::parse_uint<std::uint64_t>(base::trim_unicode_whitespace(value));
      if (!n) return std::unexpected(HttpError(K::InvalidContentLength));
      lengths.push_back(*n);
    } else if (ascii_iequals(name, "transfer-encoding")) {
      for (auto piece : detail::split_trimmed(value, ',')) {
        if (!piece.empty()) codings.push_back(piece);
      }
    }
  }
  if (!lengths.empty()) {
    for (auto n : lengths) {
      if (n != lengths.front()) return std::unexpected(HttpError(K::ConflictingContentLength));
    }
    if (!codings.empty()) return std::unexpected(HttpError(K::TransferEncodingWithContentLength));
    return RequestBodyKind{RequestBodyKind::Type::ContentLength, lengths.front()};
  }
  if (!codings.empty()) {
    const bool any_chunked = std::any_of(codings.begin(), codings.end(),
                                         [](auto c) { return ascii_iequals(c, "chunked"); });
    // The position rule is checked before the coding rule, so the error kind tells a misplaced
    // chunked apart from an unknown coding.
    if (any_chunked && !ascii_iequals(codings.back(), "chunked")) {
      return std::unexpected(HttpError(K::ChunkedNotFinal));
    }
    for (auto c : codings) {
      if (!ascii_iequals(c, "chunked")) {
        return std::unexpected(HttpError(K::UnsupportedTransferEncoding, std::string(c)));
      }
    }
    return RequestBodyKind{RequestBodyKind::Type::Chunked, 0};
  }
  return RequestBodyKind{};
}

// Tokens are lower-cased and collected into a set, so repeats across Connection headers collapse
// into one.
std::set<std::string> connection_tokens(const Headers& headers) {
  std::set<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "connection")) continue;
    for (auto piece : detail::split_trimmed(value, ',')) {
      if (!piece.empty()) tokens.insert(detail::ascii_lower(piece));
    }
  }
  return tokens;
}

// Request side: Transfer-Encoding survives only under the strict rule in filter_headers.
Headers filter_hop_by_hop(const Headers& headers) { return filter_headers(headers, false); }

bool is_ambiguous_framing(const HttpError& error) {
  switch (error.kind()) {
    case K::InvalidContentLength:
    case K::ConflictingContentLength:
    case K::TransferEncodingWithContentLength:
    case K::UnsupportedTransferEncoding:
    case K::ChunkedNotFinal:
      return true;
    default:
      return false;
  }
}

// Builds the head towards the origin from the parsed request: the method, path and version as
// received, then the filtered headers without any framing header. For a Content-Length of 0,
// "Content-Length: 0" is still written, because the optional is set.
std::string build_origin_request(const ForwardRequest& request) {
  std::string out = fmt::format("{} {} {}\r\n", request.method, request.path, request.version);
  // The framing headers are written anew from what the proxy relays: the
  // client's own (repeated, listed in Connection, "chunked, chunked") could
  // make the origin frame the body differently.
  for (const auto& [name, value] : filter_hop_by_hop(request.headers)) {
    if (ascii_iequals(name, "transfer-encoding") || ascii_iequals(name, "content-length")) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  if (request.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (request.content_length) {
    out += fmt::format("Content-Length: {}\r\n", *request.content_length);
  }
  // Every request asks the origin to close after its response; the head ends with the empty line.
  out += "Connection: close\r\n\r\n";
  return out;
}

// Chunked bodies go through copy_chunked_body. With no length and no chunking, nothing is read and
// 0 is returned. A declared length over max_body_size is refused before any byte is copied.
Task<std::expected<std::uint64_t, HttpError>> relay_request_body(base::AsyncStream& client,
                                                                 base::AsyncStream& origin,
                                                                 const ForwardRequest& request,
                                                                 const BodyLimits& limits) {
  if (request.chunked) co_return co_await copy_chunked_body(client, origin, limits);
  if (!request.content_length) co_return 0;
  const std::uint64_t n = *request.content_length;
  if (n > limits.max_body_size)
    co_return std::unexpected(HttpError::malformed_request("decoded body too large"));
  auto r = co_await copy_exact(client, origin, n,
                               HttpError::malformed_request("unexpected EOF in body"));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return n;
}

// The size ends at the first ';' (dropping extensions) and is trimmed, which also removes the
// line's CR LF: "1a;x=y\r\n" gives 26. The text must be valid UTF-8 and then parse as hexadecimal.
std::expected<std::uint64_t, HttpError> parse_chunk_size(std::span<const std::uint8_t> line) {
  std::string_view text = detail::as_text(line);
  text = text.substr(0, text.find(';'));
  if (line.empty()) return std::unexpected(HttpError::malformed_request("empty chunk size"));
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(HttpError::malformed_request("invalid chunk size encoding"));
  }
  auto size = detail::parse_hex_u64(base::trim_unicode_whitespace(text));
  if (!size) return std::unexpected(HttpError::malformed_request("invalid chunk size"));
  return *size;
}

// `written` counts every byte sent, including size lines, CR LFs and trailers; `total` counts
// decoded data only and is what max_body_size bounds. Each size line is parsed and then forwarded
// as received.
Task<std::expected<std::uint64_t, HttpError>> copy_chunked_body(base::AsyncStream& source,
                                                                base::AsyncStream& destination,
                                                                const BodyLimits& limits) {
  std::uint64_t written = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto line = co_await read_bounded_line(source, limits.max_chunk_line);
    if (!line) co_return std::unexpected(std::move(line.error()));
    auto size = parse_chunk_size(*line);
    if (!size) co_return std::unexpected(std::move(size.error()));
    if (auto w = co_await write_bytes(destination, *line); !w)
      co_return std::unexpected(std::move(w.error()));
    written += line->size();
    // The zero-size line is written before the loop ends, so the destination receives the
    // last-chunk marker before the trailers.
    if (*size == 0) break;
    if (*size > limits.max_chunk_size)
      co_return std::unexpected(HttpError::malformed_request("chunk too large"));
    // The first test compares the chunk with the room left: with a limit of 100, a total of 90 and
    // a chunk of 20, the room is 10 and the chunk fails.
    if (*size > limits.max_body_size - std::min(total, limits.max_body_size) ||
        total + *size > limits.max_body_size) {
      co_return std::unexpected(HttpError::malformed_request("decoded body too large"));
    }
    total += *size;
    if (auto r = co_await copy_exact(source, destination, *size,
                                     HttpError::malformed_request("unexpected EOF in chunk data"));
        !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    written += *size;
    std::array<std::uint8_t, 2> crlf{};
    // The two bytes after the data must be CR LF. An end of stream here becomes an UnexpectedEof
    // IoError with the text "early eof"; other read errors pass on unchanged.
    if (auto r = co_await base::read_exact(source, crlf); !r) {
      co_return std::unexpected(HttpError::io(
          r.error().kind() == base::IoError::Kind::UnexpectedEof
              ? base::IoError::with_kind(base::IoError::Kind::UnexpectedEof, "early eof")
              : std::move(r.error())));
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
      co_return std::unexpected(HttpError::malformed_request("missing CRLF after chunk data"));
    }
    if (auto w = co_await write_bytes(destination, crlf); !w)
      co_return std::unexpected(std::move(w.error()));
    written += 2;
  }
  // Each trailer line is bounded by max_trailer_line, and the running sum, the final CR LF
  // included, by max_trailer_bytes. The loop ends on a line of exactly 2 bytes, a bare CR LF,
  // since read_bounded_line only returns lines ending in CR LF.
  std::size_t trailer_total = 0;
  for (;;) {
    auto line = co_await read_bounded_line(source, limits.max_trailer_line);
    if (!line) co_return std::unexpected(std::move(line.error()));
    trailer_total += line->size();
    if (trailer_total > limits.max_trailer_bytes) {
      co_return std::unexpected(HttpError::malformed_request("trailers too large"));
    }
    if (auto w = co_await write_bytes(destination, *line); !w)
      co_return std::unexpected(std::move(w.error()));
    written += line->size();
    if (line->size() == 2) break;
  }
  co_return written;
}

Task<std::expected<ForwardResponse, HttpError>> read_response_head(base::AsyncStream& stream) {
  // Response heads have no line-end limit, only kMaxHeadBytes.
  auto raw = co_await read_head(stream, 0,
                                HttpError::malformed_response("unexpected EOF reading response"));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::string lossy;
  const auto pieces = detail::split_lines(detail::lossy_text(*raw, lossy));
  const std::string_view status_line = pieces[0];
  const auto parts = detail::split_whitespace(status_line);
  // Version and code are required; "HTTP/1.1 200" is accepted with an empty reason.
  if (parts.size() < 2) {
    co_return std::unexpected(
        HttpError::malformed_response(fmt::format("invalid status line: {}", status_line)));
  }
  auto status = base::parse_uint<std::uint16_t>(parts[1]);
  if (!status) {
    co_return std::unexpected(HttpError::malformed_response(
        fmt::format("invalid status code: {}", status.error().message())));
  }
  ForwardResponse response;
  response.version = std::string(parts[0]);
  response.status = *status;
  // The reason: everything after the code and the white space that follows it.
  const std::size_t code_end =
      static_cast<std::size_t>(parts[1].data() - status_line.data()) + parts[1].size();
  response.reason = std::string(base::trim_start_unicode_whitespace(status_line.substr(code_end)));
  // A bare CR would end the status line early for some clients and not for
  // others; it is read as a space (RFC 9112 section 2.2).
  std::ranges::replace(response.reason, '\r', ' ');
  // content_length follows the last Content-Length header, while length_error keeps only the first
  // fault. "10","10" gives 10 with no error; "10","12" gives ConflictingContentLength; "x" gives
  // InvalidContentLength and no length.
  std::optional<std::uint64_t> first_length;
  for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
    auto header = parse_header_line(pieces[i]);
    if (!header) continue;
    const auto& [name, value] = *header;
    if (ascii_iequals(name, "content-length")) {
      auto n = base::parse_uint<std::uint64_t>(value);
      response.content_length = n ? std::optional(*n) : std::nullopt;
      if (!n && !response.length_error) {
        response.length_error = K::InvalidContentLength;
      } else if (n && first_length && *first_length != *n && !response.length_error) {
        response.length_error = K::ConflictingContentLength;
      }
      if (n && !first_length) first_length = *n;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      // Any Transfer-Encoding header marks the response. chunked is set when any coding, with
      // parameters after ';' removed, is chunked, wherever it stands in the list.
      response.transfer_encoded = true;
      for (auto piece : detail::split_trimmed(value, ',')) {
        if (ascii_iequals(base::trim_unicode_whitespace(piece.substr(0, piece.find(';'))),
                          "chunked")) {
          response.chunked = true;
        }
      }
    } else if (ascii_iequals(name, "connection")) {
      // Assigned rather than or-ed, so the last Connection header decides: "close" then
      // "keep-alive" leaves the flag false.
      response.connection_close = lists_token(value, "close");
    }
    // Every parsed header is kept, hop-by-hop ones included; forward_response and
    // write_interim_response decide what is written.
    response.headers.push_back(std::move(*header));
  }
  // With a transfer coding the length means nothing (RFC 9112 section 6.3).
  if (response.transfer_encoded) {
    response.content_length.reset();
    response.length_error.reset();
  }
  co_return response;
}

// 100 to 199 except 101: 100 and 103 are interim, while 101 and 200 are not.
bool is_interim(const ForwardResponse& response) {
  return response.status >= 100 && response.status < 200 && response.status != 101;
}

// Rebuilds the head from version, status, reason and every stored header, in order and unfiltered.
Task<std::expected<std::uint64_t, HttpError>> write_interim_response(
    base::AsyncStream& client, const ForwardResponse& response) {
  std::string head =
      fmt::format("{} {} {}\r\n", response.version, response.status, response.reason);
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  if (auto w = co_await write_bytes(client, base::as_bytes(head)); !w)
    co_return std::unexpected(std::move(w.error()));
  co_return head.size();
}

Task<std::expected<ForwardResult, HttpError>> forward_response(base::AsyncStream& origin,
                                                               base::AsyncStream& client,
                                                               const ForwardResponse& response,
                                                               bool head_request) {
  // RFC 9112 section 6.3, rule 1: these never carry a body.
  const bool has_body =
      !head_request && response.status >= 200 && response.status != 204 && response.status != 304;
  // A length fault only matters when a body will be relayed; a HEAD answer with two different
  // lengths still passes.
  if (has_body && response.length_error)
    co_return std::unexpected(HttpError(*response.length_error));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
  // Transfer-Encoding goes on with every body not framed by a length
  // (chunked, or until the origin closes); Content-Length only where it
  // means something, once.
  const bool relayed_in_transfer_coding = has_body && !response.content_length;
  bool length_written = false;
  for (const auto& [name, value] : filter_headers(response.headers, relayed_in_transfer_coding)) {
    if (ascii_iequals(name, "content-length")) {
      // Content-Length is dropped from transfer-encoded responses, and only its first copy is
      // written otherwise.
      if (response.transfer_encoded || length_written) continue;
      length_written = true;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "Connection: close\r\n\r\n";
  if (auto w = co_await write_bytes(client, base::as_bytes(head)); !w)
    co_return std::unexpected(std::move(w.error()));
  // The count starts with the head's size; body bytes are added as they are relayed.
  ForwardResult result{.bytes_written = head.size()};
  bool ended_early = false;
  bool delimited_by_close = false;

  if (!has_body) {
    // A switch of protocols ends the exchange: nothing that follows is HTTP.
    ended_early = response.status == 101;
  } else if (response.content_length) {
    const std::uint64_t n = *response.content_length;
    if (auto r = co_await copy_exact(
            origin, client, n, HttpError::malformed_response("unexpected EOF in response body"));
        !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    result.bytes_written += n;
  } else if (response.chunked) {
    for (;;) {
      std::vector<std::uint8_t> line;
      // Size lines are limited to 1024 bytes, counting their CR LF.
      if (auto r = co_await read_bounded_line_into(origin, line, 1024); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      std::string text = base::utf8_lossy(detail::as_text(line));
      while (text.ends_with("\r\n")) text.resize(text.size() - 2);
      const std::string_view size_text =
          base::trim_unicode_whitespace(std::string_view(text).substr(0, text.find(';')));
      auto size = detail::parse_hex_u64(size_text);
      if (!size) {
        co_return std::unexpected(HttpError::malformed_response(
            fmt::format("invalid chunk size: {}", size.error().message())));
      }
      if (auto w = co_await write_bytes(client, line); !w)
        co_return std::unexpected(std::move(w.error()));
      result.bytes_written += line.size();
      if (*size == 0) break;
      // Data and the CR LF after it, passed on unchecked.
      const std::uint64_t want = *size > UINT64_MAX - 2 ? UINT64_MAX : *size + 2;
      auto copied = co_await copy_up_to(origin, client, want);
      if (!copied) co_return std::unexpected(std::move(copied.error()));
      result.bytes_written += *copied;
      // A short copy means the origin closed mid-chunk. Trailers are skipped, and keep_alive ends
      // false.
      if (*copied != want) {
        ended_early = true;
        break;
      }
    }
    // Trailer lines are relayed, up to 8192 bytes each, until a bare CR LF.
    while (!ended_early) {
      std::vector<std::uint8_t> line;
      if (auto r = co_await read_bounded_line_into(origin, line, 8192); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      if (auto w = co_await write_bytes(client, line); !w)
        co_return std::unexpected(std::move(w.error()));
      result.bytes_written += line.size();
      if (line.size() == 2) break;
    }
  } else {
    delimited_by_close = true;
    auto copied = co_await copy_up_to(origin, client, UINT64_MAX);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    result.bytes_written += *copied;
  }

  // keep_alive is false when the origin asked to close, the body ended early, or the body was
  // delimited by close. Otherwise, a version containing "1.1" gives true. Any other version, such
  // as HTTP/1.0, needs a Keep-Alive header with a non-empty value.
  if (response.connection_close || ended_early || delimited_by_close) {
    result.keep_alive = false;
  } else if (response.version.find("1.1") != std::string::npos) {
    result.keep_alive = true;
  } else {
    result.keep_alive = std::any_of(
        response.headers.begin(), response.headers.end(),
        [](const Header& h) { return ascii_iequals(h.first, "keep-alive") && !h.second.empty(); });
  }
  co_return result;
}

}  // namespace wayvane::protocol::http
