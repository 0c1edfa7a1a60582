/*
 * Writes the reply a client's proxy protocol expects, once its tunnel's upstream has opened or has
 * failed. Each tunnel carries a protocol and a reply context whose numeric values must agree;
 * otherwise an error string is returned and nothing is written. HTTP replies are written as they
 * are, and SOCKS4 and SOCKS5 replies are flushed. Shadowsocks and Trojan get no success bytes, and
 * on failure their stream is shut down. Each SessionOpenError kind maps to an HTTP reply text or a
 * SOCKS5 reply code.
 */
#include "wayvane/server/reply.h"

#include <array>

#include "wayvane/protocol/socks/socks5_server.h"

namespace wayvane::server {

namespace {

using base::Task;

constexpr std::array<std::uint8_t, 8> kSocks4Granted{0x00, 0x5A, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kSocks4Rejected{0x00, 0x5B, 0, 0, 0, 0, 0, 0};

// Compares the underlying values of the two enums, so ReplyContext and the protocol type must
// number their matching members the same.
bool context_matches(const PendingTunnel& tunnel) {
  return static_cast<std::uint8_t>(tunnel.reply_context) ==
         static_cast<std::uint8_t>(tunnel.protocol);
}

std::unexpected<std::string> mismatch() {
  return std::unexpected(std::string("mismatched protocol and reply context"));
}

// flush chooses write_all_flushed over write_all. The I/O error is turned into its text, so every
// reply path fails with a string.
Task<ReplyResult> write_reply(base::AsyncStream& stream, std::span<const std::uint8_t> bytes,
                              bool flush) {
  base::IoResult<void> written;
  if (flush) {
    written = co_await base::write_all_flushed(stream, bytes);
  } else {
    written = co_await base::write_all(stream, bytes);
  }
  if (!written) co_return std::unexpected(written.error().to_string());
  co_return ReplyResult{};
}

// What send_connect_reply writes and reports for the bound address 0.0.0.0:0,
// without its task and buffer: every SOCKS5 tunnel sends one.
Task<ReplyResult> socks5_reply(base::AsyncStream& stream, std::uint8_t code) {
  using protocol::socks::Socks5Error;
  // The six elements not listed are zero, forming the bound address and port named in the comment
  // above.
  const std::array<std::uint8_t, 10> reply{protocol::socks::kSocks5Version, code, 0x00, 0x01};
  if (auto w = co_await base::write_all_flushed(stream, reply); !w) {
    co_return std::unexpected(Socks5Error::io(std::move(w.error())).to_string());
  }
  co_return ReplyResult{};
}

// Wraps a result that is already known in a task, so functions that are not coroutines can still
// return the task type.
Task<ReplyResult> ready(ReplyResult result) { co_return result; }

}  // namespace

// Only PolicyDenied and Timeout have their own reply; any other kind gets the bad-gateway text.
std::string_view http_failure_reply(SessionOpenError::Kind kind) {
  switch (kind) {
    case SessionOpenError::Kind::PolicyDenied:
      return kHttpForbidden;
    case SessionOpenError::Kind::Timeout:
      return kHttpGatewayTimeout;
    default:
      return kHttpBadGateway;
  }
}

// A value outside the listed kinds reaches the final return and gets 0x01, the same code as
// AuthFailed, Handshake and Other.
std::uint8_t socks5_failure_code(SessionOpenError::Kind kind) {
  switch (kind) {
    case SessionOpenError::Kind::Timeout:
      return 0x06;
    case SessionOpenError::Kind::ConnectionRefused:
      return 0x05;
    case SessionOpenError::Kind::NetworkUnreachable:
      return 0x03;
    case SessionOpenError::Kind::HostUnreachable:
    case SessionOpenError::Kind::Dns:
      return 0x04;
    case SessionOpenError::Kind::PolicyDenied:
      return 0x02;
    case SessionOpenError::Kind::AuthFailed:
    case SessionOpenError::Kind::Handshake:
    case SessionOpenError::Kind::Other:
      return 0x01;
  }
  return 0x01;
}

// Not a coroutine: the reply's own task is the only frame.
Task<ReplyResult> send_tunnel_success(PendingTunnel& tunnel) {
  if (!context_matches(tunnel)) return ready(mismatch());
  // The returned task refers to the tunnel's stream, so the tunnel must stay alive until that task
  // has been awaited.
  auto& stream = *tunnel.stream;
  switch (tunnel.reply_context) {
    case ReplyContext::Http:
      return write_reply(stream, base::as_bytes(kHttpConnectEstablished), false);
    case ReplyContext::Socks4:
      return write_reply(stream, kSocks4Granted, true);
    case ReplyContext::Socks5:
      return socks5_reply(stream, 0x00);
    // These two protocols send nothing on success, and the result is empty at once.
    case ReplyContext::Shadowsocks:
    case ReplyContext::Trojan:
      break;
  }
  return ready(ReplyResult{});
}

// Unlike send_tunnel_success this is a coroutine, because the Shadowsocks and Trojan case awaits a
// shutdown before it returns.
Task<ReplyResult> send_tunnel_failure(PendingTunnel& tunnel, const SessionOpenError& error) {
  if (!context_matches(tunnel)) co_return mismatch();
  auto& stream = *tunnel.stream;
  switch (tunnel.reply_context) {
    case ReplyContext::Http:
      co_return co_await write_reply(stream, base::as_bytes(http_failure_reply(error.kind())),
                                     false);
    case ReplyContext::Socks4:
      co_return co_await write_reply(stream, kSocks4Rejected, true);
    case ReplyContext::Socks5:
      co_return co_await socks5_reply(stream, socks5_failure_code(error.kind()));
    case ReplyContext::Shadowsocks:
    case ReplyContext::Trojan:
      // These protocols have no failure message, so the shutdown is the only signal the client
      // gets; a shutdown error is returned as its text.
      if (auto s = co_await stream.shutdown(); !s) co_return std::unexpected(s.error().to_string());
      break;
  }
  co_return ReplyResult{};
}

}  // namespace wayvane::server
