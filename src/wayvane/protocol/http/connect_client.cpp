/*
 * Holds the text helpers of the HTTP module and the client side of a CONNECT exchange.
 * `http_connect` rejects credentials with control bytes, writes the request, and wraps the stream
 * in a `ReadAheadStream`. It then reads the answer head through `read_connect_response_head` and
 * checks it as UTF-8, and `parse_status_code` takes the code from its first line. A 2xx hands back
 * the wrapper as the tunnel; any other code is mapped to an `HttpError` kind, echoed to the proxy
 * through `write_error_response`, and returned as the failure.
 */
#include "wayvane/protocol/http/connect_client.h"

#include "wayvane/base/text.h"
#include "wayvane/protocol/http/read_ahead.h"
#include "wayvane/protocol/http/text_util.h"

namespace wayvane::protocol::http {

namespace detail {

namespace {

// Whether the code point at `pos` is white space; moves `pos` past it.
bool whitespace_at(std::string_view text, std::size_t& pos) {
  // Callers must keep `pos` below `text.size()`, since the lead byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[pos]);
  // ASCII needs no decoding; a multi-byte sequence may be Unicode space.
  if (lead < 0x80) {
    ++pos;
    return lead == ' ' || (lead >= 0x09 && lead <= 0x0D);
  }
  // A non-ASCII lead is decoded as a whole code point, and `next_code_point` moves `pos` past all
  // of its bytes.
  return base::is_unicode_whitespace(base::next_code_point(text, pos));
}

// The same set as the ASCII branch of `whitespace_at`: space, tab, LF, VT, FF and CR.
bool ascii_whitespace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The next piece of `text` from `pos` on between runs of white space, with
// `pos` moved past it; empty when none is left.
std::string_view next_token(std::string_view text, std::size_t& pos) {
  // ASCII, as a head usually is, is split byte by byte; from the first byte
  // that is not, code point by code point.
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (pos < text.size() && byte(pos) < 0x80 && ascii_whitespace(byte(pos))) ++pos;
  // Fast path. For "CONNECT a:1 HTTP/1.1" from `pos` 0, the scan stops at the space at 7, `pos`
  // becomes 8, and "CONNECT" is returned without decoding anything.
  if (pos < text.size() && byte(pos) < 0x80) {
    const std::size_t first = pos;
    while (pos < text.size() && byte(pos) < 0x80 && !ascii_whitespace(byte(pos))) ++pos;
    if (pos == text.size()) return text.substr(first);
    // The token ended at one ASCII space, which is consumed here; further spaces are skipped by
    // the leading loop of the next call.
    if (byte(pos) < 0x80) {
      ++pos;
      return text.substr(first, pos - 1 - first);
    }
    // A non-ASCII byte may be Unicode white space or part of the token, so the token is re-scanned
    // from its start by code points.
    pos = first;
  }
  // `start` is the first non-space offset; `at` is the offset before `whitespace_at` advanced, so
  // the token ends before the space while `pos` is already past it.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (whitespace_at(text, pos)) {
      if (start != std::string_view::npos) return text.substr(start, at - start);
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // Empty or all-white-space input gives an empty view, which callers treat as "no more tokens".
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  parts.reserve(4);  // a request or status line
  std::size_t pos = 0;
  // Tokens are never empty, because both paths begin one at a non-space byte, so an empty piece
  // can only mean the end.
  for (auto piece = next_token(text, pos); !piece.empty(); piece = next_token(text, pos)) {
    parts.push_back(piece);
  }
  return parts;
}

// Gives `nullopt` for empty or all-white-space text.
std::optional<std::string_view> first_token(std::string_view text) {
  std::size_t pos = 0;
  const auto piece = next_token(text, pos);
  if (piece.empty()) return std::nullopt;
  return piece;
}

// ASCII input is returned as is. Otherwise the result views `storage`, so it is valid only while
// `storage` lives unchanged.
std::string_view lossy_text(std::string_view bytes, std::string& storage) {
  if (base::is_ascii(bytes)) return bytes;
  storage = base::utf8_lossy(bytes);
  return storage;
}

// Splits at LF, dropping one CR before it. The piece after the last LF is always pushed, so
// "a\r\nb\r\n" gives "a", "b", "", and empty text gives one empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> parts;
  parts.reserve(8);
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    const std::size_t end = at > start && text[at - 1] == '\r' ? at - 1 : at;
    parts.push_back(text.substr(start, end - start));
    start = at + 1;
  }
}

// Only A to Z change; every other byte, UTF-8 sequences included, is copied unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One leading '+' is allowed, but no '-' and no "0x". "" is Empty and "+" is InvalidDigit.
std::expected<std::uint64_t, base::ParseIntError> parse_hex_u64(std::string_view text) {
  using E = base::ParseIntError;
  if (text.empty()) return std::unexpected(E(E::Kind::Empty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(E(E::Kind::InvalidDigit));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(E(E::Kind::InvalidDigit));
    }
    // Checked before shifting: above 2^60 - 1 a shift by four would lose bits. Sixteen F digits
    // fit, and a seventeenth digit after them overflows; leading zeros are never limited.
    if (value > (UINT64_MAX >> 4)) return std::unexpected(E(E::Kind::PosOverflow));
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Always gives at least one piece. Adjacent separators give empty pieces, so "a, b," with ','
// gives "a", "b", "".
std::vector<std::string_view> split_trimmed(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    const std::string_view piece =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    parts.push_back(base::trim_unicode_whitespace(piece));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Any `parse_uint` failure becomes TargetParseError carrying that failure's message.
std::expected<std::uint16_t, HttpError> parse_port(std::string_view text) {
  auto port = base::parse_uint<std::uint16_t>(text);
  if (!port) {
    return std::unexpected(
        HttpError::target_parse(fmt::format("invalid port: {}", port.error().message())));
  }
  return *port;
}

}  // namespace detail

namespace {

using base::Task;
using K = HttpError::Kind;

// Reads one byte per `read_some`, so nothing past the blank line is consumed here; the result
// includes the final CR LF CR LF. The byte cap is checked before each read, so a head of exactly
// `max_head_bytes` still succeeds. Only CR LF line ends are counted, and the final blank line
// counts too.
Task<std::expected<std::string, HttpError>> read_connect_response_head(
    base::AsyncStream& stream, const ConnectLimits& limits) {
  std::string head;
  head.reserve(1024);
  std::size_t lines = 0;
  for (;;) {
    if (head.size() >= limits.max_head_bytes)
      co_return std::unexpected(HttpError(K::HeaderTooLarge));
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span(&byte, 1));
    if (!n) co_return std::unexpected(HttpError::io(std::move(n.error())));
    // A zero-byte read is end of stream before the blank line arrived.
    if (*n == 0) {
      co_return std::unexpected(HttpError::malformed_response("unexpected EOF reading response"));
    }
    head.push_back(static_cast<char>(byte));
    if (byte == '\n' && head.size() >= 2 && head[head.size() - 2] == '\r') {
      if (++lines > limits.max_head_lines) co_return std::unexpected(HttpError(K::TooManyHeaders));
    }
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
  }
}

// True for bytes below 0x20 and for DEL; bytes of 0x80 and above pass.
bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Each three bytes become four characters, so "Man" gives "TWFu". A shorter tail is zero-filled
// and padded: "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size: four characters for every started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Only the first line is read. Its second token must parse as a 16-bit unsigned number, so
// "HTTP/1.1 200 OK" gives 200. The version token and the reason phrase are not checked, and no
// range beyond 16 bits is enforced.
std::expected<std::uint16_t, HttpError> parse_status_code(std::string_view head,
                                                          const ConnectLimits& limits) {
  if (head.empty()) return std::unexpected(HttpError::malformed_response("empty response"));
  // With no LF in the head, `find` gives npos and the whole head is the line.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > limits.max_status_line) {
    return std::unexpected(HttpError::malformed_response("status line too long"));
  }
  const auto parts = detail::split_whitespace(line);
  if (parts.size() < 2) {
    return std::unexpected(
        HttpError::malformed_response(fmt::format("invalid status line: {}", line)));
  }
  auto code = base::parse_uint<std::uint16_t>(parts[1]);
  if (!code) {
    return std::unexpected(HttpError::malformed_response(
        fmt::format("invalid status code: {}", code.error().message())));
  }
  return *code;
}

Task<std::expected<void, HttpError>> write_error_response(base::AsyncStream& stream,
                                                          std::uint16_t status,
                                                          std::string_view reason) {
  const std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
  if (auto r = co_await base::write_all(stream, base::as_bytes(response)); !r) {
    co_return std::unexpected(HttpError::io(std::move(r.error())));
  }
  if (auto r = co_await stream.flush(); !r)
    co_return std::unexpected(HttpError::io(std::move(r.error())));
  co_return std::expected<void, HttpError>{};
}

Task<std::expected<base::StreamPtr, HttpError>> http_connect(
    base::StreamPtr stream, const core::TargetAddr& target,
    const std::optional<uri::CredentialSpec>& credentials) {
  // The defaults: a 1024-byte status line, a 32768-byte head and 100 CR LF lines.
  const ConnectLimits limits;
  if (credentials &&
      (has_control_byte(credentials->username) || has_control_byte(credentials->password))) {
    co_return std::unexpected(HttpError(K::InvalidCredentials));
  }
  // The same `host:port` text serves as both the request target and the Host value.
  const std::string authority = target.to_string();
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (credentials) {
    request += fmt::format(
        "Proxy-Authorization: Basic {}\r\n",
        base64_encode(fmt::format("{}:{}", credentials->username, credentials->password)));
  }
  request += "\r\n";
  if (auto r = co_await base::write_all(*stream, base::as_bytes(request)); !r) {
    co_return std::unexpected(HttpError::io(std::move(r.error())));
  }
  if (auto r = co_await stream->flush(); !r)
    co_return std::unexpected(HttpError::io(std::move(r.error())));

  // The head is read one byte per read from memory: tunnel bytes the proxy
  // sent right after it stay in the wrapper and are the tunnel's first bytes.
  auto ahead = std::make_unique<ReadAheadStream>(std::move(stream));
  auto head = co_await read_connect_response_head(*ahead, limits);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // Reached only after a complete head. On every earlier failure the wrapper, and the stream
  // inside it, are dropped.
  ahead->stop_reading_ahead();
  stream = std::move(ahead);
  // The whole head must be valid UTF-8 before its status is trusted.
  if (auto invalid = base::utf8_error_text(*head)) {
    co_return std::unexpected(
        HttpError::malformed_response(fmt::format("invalid UTF-8: {}", *invalid)));
  }
  auto status = parse_status_code(*head, limits);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Any code from 200 to 299 succeeds and hands back the wrapper, along with any tunnel bytes
  // already buffered in it.
  if (*status >= 200 && *status <= 299) co_return std::move(stream);

  std::string_view reason = "Upstream Error";
  // 403, 407, 502 and 504 get their own kinds and reason phrases. Every other non-2xx code stays
  // UnexpectedStatus with "Upstream Error", and the proxy's own code is echoed in the reply.
  HttpError error = HttpError::unexpected_status(*status);
  switch (*status) {
    case 403:
      reason = "Forbidden";
      error = HttpError(K::AuthFailed);
      break;
    case 407:
      reason = "Proxy Authentication Required";
      error = HttpError(K::AuthRequired);
      break;
    case 502:
      reason = "Bad Gateway";
      error = HttpError(K::BadGateway);
      break;
    case 504:
      reason = "Gateway Timeout";
      error = HttpError(K::GatewayTimeout);
      break;
    default:
      break;
  }
  (void)co_await write_error_response(*stream, *status, reason);
  // The write result was discarded, so the caller always gets the status-derived error rather than
  // an I/O error from the reply.
  co_return std::unexpected(std::move(error));
}

}  // namespace wayvane::protocol::http
