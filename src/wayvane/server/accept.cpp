#include "wayvane/server/accept.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "wayvane/base/events.h"
#include "wayvane/server/accept_http.h"
#include "wayvane/server/accept_shadowsocks_trojan.h"
#include "wayvane/server/accept_socks.h"

namespace wayvane::server {

namespace {

using base::Task;

constexpr std::string_view kTarget = "wayvane_server::accept";
constexpr std::size_t kDetectionRead = 32;
constexpr std::size_t kMaxMethodLength = 16;

bool is_token_byte(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-';
}

bool lists(const std::vector<core::ProtocolId>& protocols, core::ProtocolId id) {
  return std::find(protocols.begin(), protocols.end(), id) != protocols.end();
}

std::unexpected<AcceptError> no_matching_protocol() {
  return std::unexpected(AcceptError::handshake(std::string("no matching protocol for listener")));
}

// The first min(16, n) prefix bytes as a list of decimal values: [71, 69, 84].
std::string prefix_debug(std::span<const std::uint8_t> prefix) {
  const std::size_t n = std::min<std::size_t>(16, prefix.size());
  return fmt::format("[{}]", fmt::join(prefix.begin(), prefix.begin() + n, ", "));
}

// An IP address sent in the name field (SOCKS4a always does so, SOCKS5 and
// HTTP clients may) is the same target as the address itself: routing must
// see it as an address (so address rules apply to it), and the connector
// must connect it as the literal it is rather than refuse it as a name that
// "resolves" into private space.
void literal_to_ip(core::TargetAddr& target) {
  if (!target.host.is_domain()) return;
  if (auto ip = core::parse_ip_address(target.host.domain())) {
    target = core::TargetAddr::from_ip(*ip, target.port);
  }
}

// The session keeps the read-ahead only where the proxy goes on reading
// requests itself (plain HTTP forwarding); a tunnel or a UDP control
// connection hands its stream on as it is.
void settle(AcceptedSession& session, HandshakeStream* handshake) {
  if (auto* forward = std::get_if<PendingHttpForward>(&session)) {
    literal_to_ip(forward->target);
    literal_to_ip(forward->request.target);
    return;
  }
  if (auto* tunnel = std::get_if<PendingTunnel>(&session)) literal_to_ip(tunnel->target);
  handshake->stop_read_ahead();
}

}  // namespace

HttpDetection detect_http_method(std::span<const std::uint8_t> p) {
  const auto space = std::find(p.begin(), p.end(), std::uint8_t{' '});
  if (space != p.end()) {
    const auto length = static_cast<std::size_t>(space - p.begin());
    if (length < 1 || length > kMaxMethodLength) return HttpDetection::NotHttp;
    return std::all_of(p.begin(), space, is_token_byte) ? HttpDetection::Found
                                                        : HttpDetection::NotHttp;
  }
  if (p.size() > kMaxMethodLength || !std::all_of(p.begin(), p.end(), is_token_byte)) {
    return HttpDetection::NotHttp;
  }
  return HttpDetection::Incomplete;
}

Task<std::expected<AcceptedSession, AcceptError>> accept(
    base::StreamPtr stream, const std::vector<core::ProtocolId>& protocols,
    const InboundAuthentication& auth, const std::optional<InboundShadowsocksConfig>& shadowsocks,
    const std::optional<InboundTrojanConfig>& trojan, const base::Span* span,
    protocol::shadowsocks::ShadowsocksMetrics* shadowsocks_metrics) {
  auto owned = std::make_unique<HandshakeStream>(std::move(stream));
  HandshakeStream* handshake = owned.get();

  // The first byte decides; it stays buffered for the handshake that follows.
  {
    auto n = co_await handshake->read_ahead_more();
    if (!n) co_return std::unexpected(AcceptError::handshake(std::move(n.error())));
    if (*n == 0) {
      co_return std::unexpected(AcceptError::handshake(base::IoError::with_kind(
          base::IoError::Kind::UnexpectedEof, "failed to fill whole buffer")));
    }
  }
  const std::uint8_t first = handshake->buffered_bytes()[0];

  // The chosen handshake is awaited at one place: each place of a frame
  // holds its own copy of the result.
  std::optional<Task<std::expected<AcceptedSession, AcceptError>>> handshake_task;
  if (first == 0x05 && lists(protocols, core::ProtocolId::Socks5)) {
    if (base::event_enabled(base::Level::Trace)) {
      base::trace(kTarget, fmt::format("detected protocol: socks5 (first_byte={:#04x})", first), {},
                  span);
    }
    handshake_task.emplace(accept_socks5(std::move(owned), auth));
  } else if (first == 0x04 && lists(protocols, core::ProtocolId::Socks4)) {
    if (base::event_enabled(base::Level::Trace)) {
      base::trace(kTarget, fmt::format("detected protocol: socks4 (first_byte={:#04x})", first), {},
                  span);
    }
    handshake_task.emplace(accept_socks4(std::move(owned)));
  } else if (lists(protocols, core::ProtocolId::Http)) {
    // The prefix grows by at most 32 bytes per step, from what is buffered
    // or, when all of that has been looked at, from one more read.
    std::size_t examined = 1;
    HttpDetection detection = HttpDetection::Incomplete;
    for (int attempt = 0; attempt < 2 && detection == HttpDetection::Incomplete; ++attempt) {
      if (handshake->buffered() == examined) {
        if (auto r = co_await handshake->read_ahead_more(); !r) {
          co_return std::unexpected(AcceptError::handshake(std::move(r.error())));
        }
      }
      examined = std::min(handshake->buffered(), examined + kDetectionRead);
      detection = detect_http_method(handshake->buffered_bytes().first(examined));
    }
    if (detection != HttpDetection::Found) co_return no_matching_protocol();
    if (base::event_enabled(base::Level::Trace)) {
      base::trace(kTarget,
                  fmt::format("detected protocol: http (prefix={})",
                              prefix_debug(handshake->buffered_bytes().first(examined))),
                  {}, span);
    }
    handshake_task.emplace(accept_http_buffered(std::move(owned), auth));
  } else if (protocols.size() == 1 && protocols[0] == core::ProtocolId::Shadowsocks) {
    if (!shadowsocks) {
      co_return std::unexpected(
          AcceptError::handshake(std::string("shadowsocks listener requires shadowsocks config")));
    }
    handshake_task.emplace(accept_shadowsocks(std::move(owned), *shadowsocks, shadowsocks_metrics));
  } else if (protocols.size() == 1 && protocols[0] == core::ProtocolId::Trojan) {
    if (!trojan) {
      co_return std::unexpected(
          AcceptError::handshake(std::string("trojan listener requires trojan config")));
    }
    handshake_task.emplace(accept_trojan(std::move(owned), *trojan, span));
  } else {
    co_return no_matching_protocol();
  }
  auto result = co_await std::move(*handshake_task);
  if (result) settle(*result, handshake);
  co_return result;
}

// ---------------------------------------------------------------------------
// HandshakeStream

Task<base::IoResult<std::size_t>> HandshakeStream::read_some(std::span<std::uint8_t> buf) {
  if (begin_ == end_) {
    if (!read_ahead_ || buf.size() >= base::kIoBufferSize)
      co_return co_await inner_->read_some(buf);
    // read_ahead_more, in this frame: every handshake message comes here.
    const auto room = room_to_read_ahead();
    if (room.empty()) co_return 0;
    auto n = co_await inner_->read_some(room);
    if (!n) co_return std::unexpected(std::move(n.error()));
    end_ += *n;
    if (*n == 0) co_return 0;
  }
  co_return read_held(buf);
}

std::size_t HandshakeStream::read_held(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), buffer_->bytes.data() + begin_, n);
  begin_ += n;
  release_if_drained();
  return n;
}

std::span<std::uint8_t> HandshakeStream::room_to_read_ahead() {
  if (!buffer_) {
    buffer_ = base::take_io_buffer();
    begin_ = end_ = 0;
  } else if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  auto& bytes = buffer_->bytes;
  if (end_ == bytes.size() && begin_ > 0) {
    std::memmove(bytes.data(), bytes.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span(bytes.data() + end_, bytes.size() - end_);
}

Task<base::IoResult<std::size_t>> HandshakeStream::read_ahead_more() {
  const auto room = room_to_read_ahead();
  if (room.empty()) co_return 0;
  auto n = co_await inner_->read_some(room);
  if (!n) co_return std::unexpected(std::move(n.error()));
  end_ += *n;
  co_return *n;
}

Task<base::IoResult<std::size_t>> HandshakeStream::write_some(std::span<const std::uint8_t> buf) {
  return inner_->write_some(buf);
}

Task<base::IoResult<void>> HandshakeStream::flush() { return inner_->flush(); }

Task<base::IoResult<void>> HandshakeStream::shutdown() { return inner_->shutdown(); }

base::TcpStream* HandshakeStream::as_plain_tcp() {
  return begin_ == end_ && !read_ahead_ ? inner_->as_plain_tcp() : nullptr;
}

void HandshakeStream::stop_read_ahead() {
  read_ahead_ = false;
  release_if_drained();
}

void HandshakeStream::release_if_drained() {
  if (read_ahead_ || begin_ != end_) return;
  buffer_.reset();
  begin_ = end_ = 0;
}

}  // namespace wayvane::server
