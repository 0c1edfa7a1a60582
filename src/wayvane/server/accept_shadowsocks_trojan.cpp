/*
 * Accepts Shadowsocks AEAD and Trojan inbound connections and turns each into a PendingTunnel
 * inside an AcceptedSession, or into an AcceptError. The Shadowsocks path reads the salt, derives
 * the key and opens the first chunk to learn the target address. It then checks the salt against
 * the listener's filter and wraps the stream in a server-side AEAD stream, plus a PrefixedStream
 * when payload followed the address. The Trojan path only peeks at the read-ahead buffer for the
 * password hash, so that either the parsed request or the fallback target receives the client's
 * bytes from the start.
 */
#include "wayvane/server/accept_shadowsocks_trojan.h"

#include <fmt/format.h>

#include <array>

#include "wayvane/base/prefixed_stream.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/protocol/shadowsocks/address.h"
#include "wayvane/protocol/shadowsocks/stream.h"
#include "wayvane/protocol/trojan/request.h"

namespace wayvane::server {

namespace {

using base::Task;
namespace ss = protocol::shadowsocks;
namespace trojan = protocol::trojan;

// Log target for the Trojan debug events below.
constexpr std::string_view kTarget = "wayvane_server::accept";

std::span<const std::uint8_t> bytes_of(const std::string& text) { return base::as_bytes(text); }

// Increments the counter chosen by the pointer-to-member. Relaxed order suffices because the
// counters order no other memory. A null `metrics` counts nothing.
void count(std::atomic<std::uint64_t> ss::ShadowsocksMetrics::*field,
           ss::ShadowsocksMetrics* metrics) {
  if (metrics) (metrics->*field).fetch_add(1, std::memory_order_relaxed);
}

// Every Shadowsocks failure becomes a handshake error carrying the error's text.
std::unexpected<AcceptError> failed(const ss::ShadowsocksError& error) {
  return std::unexpected(AcceptError::handshake(error.to_string()));
}

}  // namespace

Task<std::expected<AcceptedSession, AcceptError>> accept_shadowsocks(
    std::unique_ptr<HandshakeStream> stream, const InboundShadowsocksConfig& config,
    ss::ShadowsocksMetrics* metrics) {
  // An unknown method fails before any byte is read and counts as an unsupported-method reject.
  auto method = ss::parse_method(config.method);
  if (!method) {
    count(&ss::ShadowsocksMetrics::tcp_unsupported_method_rejects_total, metrics);
    co_return failed(method.error());
  }
  const auto password = bytes_of(config.password);

  // The array fits the longest salt, but the span covers only this method's salt length, so
  // exactly that many bytes are read.
  std::array<std::uint8_t, ss::kMaxSaltLength> salt{};
  const auto salt_bytes = std::span(salt.data(), ss::salt_length(*method));
  if (auto r = co_await base::read_exact(*stream, salt_bytes); !r) {
    co_return failed(ss::ShadowsocksError::io(r.error()));
  }
  auto key = ss::derive_key(*method, password, salt_bytes);
  if (!key) co_return failed(key.error());
  auto cipher = ss::AeadCipher::create(*method, *key, false);
  if (!cipher) co_return failed(cipher.error());

  // The first chunk: its length block under nonce 0, its payload under 1.
  std::array<std::uint8_t, ss::kLengthBlock> length_block{};
  if (auto r = co_await base::read_exact(*stream, length_block); !r) {
    co_return failed(ss::ShadowsocksError::io(r.error()));
  }
  std::array<std::uint8_t, 2> length{};
  if (!cipher->open(ss::NonceCounter(0).current(), length_block, length.data())) {
    count(&ss::ShadowsocksMetrics::tcp_decrypt_failures_total, metrics);
    co_return failed(ss::ShadowsocksError::decryption_failed(ss::kAeadFailure));
  }
  // The decrypted length is big-endian: bytes 0x01 0x2C give 300, so 300 plus the tag length are
  // read next.
  const std::size_t payload_length = static_cast<std::size_t>((length[0] << 8) | length[1]);
  // Ciphertext and tag are read together, and open writes the plaintext in place at the buffer's
  // start.
  std::vector<std::uint8_t> payload(payload_length + ss::kTagLength);
  if (auto r = co_await base::read_exact(*stream, payload); !r) {
    co_return failed(ss::ShadowsocksError::io(r.error()));
  }
  if (!cipher->open(ss::NonceCounter(1).current(), payload, payload.data())) {
    count(&ss::ShadowsocksMetrics::tcp_decrypt_failures_total, metrics);
    co_return failed(ss::ShadowsocksError::decryption_failed(ss::kAeadFailure));
  }
  // A replayed connection opens as well as the original: its salt, seen
  // before, is all that tells them apart. It fails like a bad first chunk.
  if (config.salts && !config.salts->insert(salt_bytes)) {
    count(&ss::ShadowsocksMetrics::tcp_decrypt_failures_total, metrics);
    co_return failed(ss::ShadowsocksError::decryption_failed(ss::kRepeatedSalt));
  }
  // Drops the tag bytes so only plaintext reaches the address decoder.
  payload.resize(payload_length);
  // The result pairs the target with the number of payload bytes the address took.
  auto address = ss::decode_address(payload);
  if (!address) co_return failed(address.error());

  // The session and flow gauges rise only here, so no failure above touches them.
  count(&ss::ShadowsocksMetrics::tcp_sessions_active, metrics);
  count(&ss::ShadowsocksMetrics::tcp_sessions_total, metrics);
  count(&ss::ShadowsocksMetrics::tcp_active_flows, metrics);

  base::StreamPtr tunnel = ss::ShadowsocksAeadStream::new_server(
      std::move(stream), *method, *key, true,
      std::vector<std::uint8_t>(password.begin(), password.end()), config.salts);
  // Payload bytes after the address reach the target before anything later.
  if (address->second < payload.size()) {
    // With a 300-byte payload and a 7-byte address, the remaining 293 bytes are replayed ahead of
    // the tunnel. When the address takes the whole payload, no prefix wrapper is added.
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(address->second));
    tunnel = std::make_unique<base::PrefixedStream>(std::move(payload), std::move(tunnel));
  }
  PendingTunnel pending;
  pending.target = std::move(address->first);
  pending.stream = std::move(tunnel);
  pending.reply_context = ReplyContext::Shadowsocks;
  pending.protocol = core::ProtocolId::Shadowsocks;
  co_return AcceptedSession(std::move(pending));
}

Task<std::expected<AcceptedSession, AcceptError>> accept_trojan(
    std::unique_ptr<HandshakeStream> stream, const InboundTrojanConfig& config,
    const base::Span* span) {
  // The hash is looked at in the read-ahead without taking it, so the
  // fallback target gets the client's bytes from the very first.
  while (stream->buffered() < trojan::kHashLength) {
    // A read of zero bytes means the client closed before sending a full hash, which is reported
    // as an unexpected end of stream.
    auto n = co_await stream->read_ahead_more();
    if (!n) co_return std::unexpected(AcceptError::handshake(std::move(n.error())));
    if (*n == 0) {
      co_return std::unexpected(AcceptError::handshake(base::IoError::with_kind(
          base::IoError::Kind::UnexpectedEof, "failed to fill whole buffer")));
    }
  }
  const auto password = bytes_of(config.password);
  PendingTunnel pending;
  pending.reply_context = ReplyContext::Trojan;
  pending.protocol = core::ProtocolId::Trojan;
  // Only the first kHashLength buffered bytes are checked, and nothing is consumed by the check.
  if (trojan::trojan_check_password(stream->buffered_bytes().first(trojan::kHashLength),
                                    password)) {
    // This call consumes the hash and the request from the stream.
    auto target = co_await trojan::read_trojan_request(*stream, password);
    if (!target) {
      // The client knew the password: what it asked for is worth a line.
      auto reason = target.error().to_string();
      if (base::event_enabled(base::Level::Debug)) {
        base::debug(kTarget, fmt::format("trojan request refused: {}", reason), {}, span);
      }
      co_return std::unexpected(AcceptError::handshake(std::move(reason)));
    }
    pending.target = std::move(*target);
  } else {
    // Without a fallback the session fails as an authentication failure and nothing is written to
    // the client.
    if (!config.fallback) co_return std::unexpected(AcceptError::authentication_failed());
    auto fallback = core::TargetAddr::from_str(*config.fallback);
    // A malformed fallback address is a handshake error, not an authentication failure.
    if (!fallback) {
      co_return std::unexpected(AcceptError::handshake(
          fmt::format("invalid trojan fallback address: {}", fallback.error())));
    }
    if (base::event_enabled(base::Level::Debug)) {
      base::debug(kTarget, fmt::format("trojan auth failed, falling back to {}", *config.fallback),
                  {}, span);
    }
    pending.target = std::move(*fallback);
  }
  // In both branches the HandshakeStream itself becomes the session's stream. On fallback its
  // buffered bytes are still unread, so they reach the fallback target.
  pending.stream = std::move(stream);
  co_return AcceptedSession(std::move(pending));
}

}  // namespace wayvane::server
