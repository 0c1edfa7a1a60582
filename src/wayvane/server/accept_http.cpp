#include "wayvane/server/accept_http.h"

#include <cstring>
#include <vector>

#include "wayvane/base/prefixed_stream.h"
#include "wayvane/base/text.h"
#include "wayvane/protocol/http/forward_server.h"
#include "wayvane/protocol/http/read_ahead.h"
#include "wayvane/protocol/http/text_util.h"
#include "wayvane/server/reply.h"

namespace wayvane::server {

namespace {

using base::Task;
using protocol::http::HttpError;
namespace detail = protocol::http::detail;

std::unexpected<AcceptError> handshake_error(HttpError error) {
  return std::unexpected(AcceptError::handshake(std::move(error)));
}

// Both comparisons are always made, each in constant time for equal lengths.
bool credentials_match(const PasswordCredentials& expected,
                       const std::optional<std::pair<std::string, std::string>>& given) {
  if (!given) return false;
  const bool user_ok = base::constant_time_equals(given->first, expected.username);
  const bool password_ok = base::constant_time_equals(given->second, expected.password);
  return user_ok & password_ok;
}

Task<AcceptError> refuse_authentication(base::AsyncStream& stream) {
  if (auto w = co_await base::write_all(stream, base::as_bytes(kProxyAuthRequiredResponse)); w) {
    (void)co_await stream.flush();
  }
  co_return AcceptError::authentication_failed();
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whether a request head's target is in origin form ("/path"): a request for
// the server itself, not one for a proxy to pass on.
bool is_origin_form(std::string_view head) {
  std::string lossy;
  const auto pieces = detail::split_lines(detail::lossy_text(head, lossy));
  if (pieces.empty()) return false;
  const auto parts = detail::split_whitespace(pieces[0]);
  return parts.size() == 3 && parts[1].starts_with('/');
}

// Whether a request line's method is CONNECT.
bool is_connect_line(const std::vector<std::uint8_t>& line) {
  std::string lossy;
  const auto first = detail::first_token(detail::lossy_text(detail::as_text(line), lossy));
  return first && detail::ascii_iequals(*first, "connect");
}

// What a CONNECT head asks for. Parsed apart from the task that reads it, so
// that the task's frame holds none of the parser's values.
struct ConnectHead {
  core::TargetAddr target;
  core::ClientIdentity identity;
  bool authorized = true;  // false: answered 407
};

std::expected<ConnectHead, AcceptError> parse_connect_head(std::string_view head,
                                                           const InboundAuthentication& auth) {
  std::string lossy;
  const auto pieces = detail::split_lines(detail::lossy_text(head, lossy));
  if (pieces.empty()) return handshake_error(HttpError::malformed_request("empty request"));
  const auto parts = detail::split_whitespace(pieces[0]);
  if (parts.size() != 3) {
    return handshake_error(HttpError::malformed_request(
        fmt::format("expected 3 parts in request line, got {}", parts.size())));
  }
  auto target = parse_authority(parts[1]);
  if (!target) return handshake_error(std::move(target.error()));

  // The last Proxy-Authorization decides for CONNECT: a malformed last one
  // leaves no credentials. The identity is the user name of the last
  // well-formed one.
  std::optional<std::pair<std::string, std::string>> given;
  std::optional<std::string> user_name;
  for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
    auto header = parse_header_line_str(pieces[i]);
    if (header && detail::ascii_iequals(header->first, "proxy-authorization")) {
      given = parse_basic_auth(header->second);
      if (given) user_name = given->first;
    }
  }
  ConnectHead request{.target = std::move(*target)};
  if (auth.credentials && !credentials_match(*auth.credentials, given)) {
    request.authorized = false;
    return request;
  }
  if (user_name) request.identity = core::ClientIdentity::user(std::move(*user_name));
  return request;
}

Task<std::expected<AcceptedSession, AcceptError>> accept_forward(
    base::StreamPtr stream, const InboundAuthentication& auth) {
  auto head = co_await protocol::http::read_request_head(*stream);
  if (!head) co_return handshake_error(std::move(head.error()));
  core::ClientIdentity identity;
  if (auth.credentials) {
    const std::string text = base::utf8_lossy(*head);
    std::optional<std::pair<std::string, std::string>> given;
    // The first Proxy-Authorization decides for forwarded requests.
    for (auto piece : detail::split_lines(text)) {
      auto header = parse_header_line_str(piece);
      if (header && detail::ascii_iequals(header->first, "proxy-authorization")) {
        given = parse_basic_auth(header->second);
        break;
      }
    }
    if (!credentials_match(*auth.credentials, given)) {
      co_return std::unexpected(co_await refuse_authentication(*stream));
    }
    identity = core::ClientIdentity::user(given->first);
  }
  std::vector<std::uint8_t> prefix(head->begin(), head->end());
  auto replay = std::make_unique<base::PrefixedStream>(std::move(prefix), std::move(stream));
  auto request = co_await protocol::http::read_forward_request(*replay);
  if (!request) {
    // Refused whole: nothing of a request the origin could frame otherwise
    // goes anywhere. A request meant for a server is told what this is.
    std::string_view reply;
    if (protocol::http::is_ambiguous_framing(request.error())) {
      reply = kHttpBadRequest;
    } else if (is_origin_form(*head)) {
      reply = kHttpNotAProxyRequest;
    }
    if (!reply.empty()) {
      if (auto w = co_await base::write_all(*replay, base::as_bytes(reply)); w) {
        (void)co_await replay->flush();
      }
    }
    co_return handshake_error(std::move(request.error()));
  }
  core::TargetAddr target = request->target;
  co_return PendingHttpForward{.request = std::move(*request),
                               .identity = std::move(identity),
                               .target = std::move(target),
                               .stream = std::move(replay)};
}

}  // namespace

Task<std::expected<AcceptedSession, AcceptError>> accept_http(base::StreamPtr stream,
                                                              const InboundAuthentication& auth) {
  // The head is parsed one byte per read; reading ahead in chunks keeps that
  // to a few system calls, and whatever follows the head stays in the
  // wrapper for the next stage.
  auto read_ahead = std::make_unique<protocol::http::ReadAheadStream>(std::move(stream));
  protocol::http::ReadAheadStream& ahead = *read_ahead;
  auto accepted = co_await accept_http_buffered(std::move(read_ahead), auth);
  // A tunnel's relay reads the client directly (splice(2) included) once
  // the bytes read ahead are replayed; forwarding keeps reading ahead, as
  // the requests that follow are parsed byte-wise too. The wrapper lives on
  // inside the accepted session's stream; a failure has dropped it.
  if (accepted && std::holds_alternative<PendingTunnel>(*accepted)) ahead.stop_reading_ahead();
  co_return std::move(accepted);
}

Task<std::expected<AcceptedSession, AcceptError>> accept_http_buffered(
    base::StreamPtr stream, const InboundAuthentication& auth) {
  std::vector<std::uint8_t> line;
  line.reserve(256);
  // Appends bytes up to the line's end (its LF, with or without a CR before
  // it, as for every head line) or the size limit: how many it took.
  const auto scan_line = [&line](std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), protocol::http::kMaxHeadBytes - line.size());
    std::size_t taken = 0;
    while (taken < n) {
      const auto* feed =
          static_cast<const std::uint8_t*>(std::memchr(bytes.data() + taken, '\n', n - taken));
      const std::size_t next =
          feed == nullptr ? n : static_cast<std::size_t>(feed - bytes.data()) + 1;
      line.insert(line.end(), bytes.begin() + taken, bytes.begin() + next);
      taken = next;
      if (feed != nullptr) break;
    }
    return taken;
  };
  const auto whole = [&line] { return !line.empty() && line.back() == '\n'; };
  while (!whole()) {
    if (line.size() >= protocol::http::kMaxHeadBytes) {
      co_return handshake_error(HttpError(HttpError::Kind::HeaderTooLarge));
    }
    // The bytes the stream holds are scanned where they are and taken at
    // once; else one byte is read, so that nothing after the line is taken.
    if (const auto held = stream->held(); !held.empty()) {
      const std::size_t taken = scan_line(held);
      stream->read_held(std::span(line).subspan(line.size() - taken));
      continue;
    }
    std::uint8_t byte = 0;
    if (stream->read_held(std::span(&byte, 1)) == 0) {
      auto n = co_await stream->read_some(std::span(&byte, 1));
      if (!n) co_return std::unexpected(AcceptError::handshake(std::move(n.error())));
      if (*n == 0) co_return handshake_error(HttpError::malformed_request("unexpected EOF"));
    }
    scan_line(std::span(&byte, 1));
  }
  const bool connect = is_connect_line(line);
  auto replay = std::make_unique<base::PrefixedStream>(std::move(line), std::move(stream));
  // Awaited at one place: each place would hold a copy of the result.
  Task<std::expected<AcceptedSession, AcceptError>> next =
      connect ? read_connect_request_from_stream(std::move(replay), auth)
              : accept_forward(std::move(replay), auth);
  co_return co_await std::move(next);
}

Task<std::expected<AcceptedSession, AcceptError>> read_connect_request_from_stream(
    base::StreamPtr stream, const InboundAuthentication& auth) {
  auto head = co_await protocol::http::read_request_head(*stream);
  if (!head) co_return handshake_error(std::move(head.error()));
  auto request = parse_connect_head(*head, auth);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!request->authorized) {
    auto refused = co_await refuse_authentication(*stream);
    co_return std::unexpected(std::move(refused));
  }
  co_return PendingTunnel{.identity = std::move(request->identity),
                          .target = std::move(request->target),
                          .stream = std::move(stream),
                          .reply_context = ReplyContext::Http,
                          .protocol = core::ProtocolId::Http};
}

std::expected<core::TargetAddr, HttpError> parse_authority(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(HttpError::target_parse("unclosed bracket in IPv6 address"));
    }
    auto ip = core::parse_ip_address(text.substr(1, close - 1));
    if (!ip) {
      return std::unexpected(
          HttpError::target_parse("invalid IPv6 address: invalid IP address syntax"));
    }
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return std::unexpected(HttpError::target_parse("missing port"));
    if (rest.front() != ':') {
      return std::unexpected(HttpError::target_parse("expected ':' between IPv6 address and port"));
    }
    auto port = detail::parse_port(rest.substr(1));
    if (!port) return std::unexpected(std::move(port.error()));
    return core::TargetAddr::from_ip(*ip, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(HttpError::target_parse("missing port in authority"));
  }
  auto port = detail::parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::move(port.error()));
  const std::string_view host = text.substr(0, colon);
  if (auto ip = core::parse_ip_address(host)) return core::TargetAddr::from_ip(*ip, *port);
  if (host.empty()) return std::unexpected(HttpError::target_parse("empty host"));
  return core::TargetAddr::from_domain(std::string(host), *port);
}

std::optional<std::pair<std::string, std::string>> parse_basic_auth(std::string_view value) {
  value = base::trim_unicode_whitespace(value);
  if (value.size() <= 5 || !value.starts_with("Basic ")) return std::nullopt;
  std::string_view encoded = value.substr(6);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  std::string decoded;
  decoded.reserve(encoded.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : encoded) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  if (!base::is_valid_utf8(decoded)) return std::nullopt;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

std::optional<std::pair<std::string, std::string>> parse_header_line_str(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(base::trim_unicode_whitespace(line.substr(0, colon))),
                   std::string(base::trim_unicode_whitespace(line.substr(colon + 1)))};
}

}  // namespace wayvane::server
