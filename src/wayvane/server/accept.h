// The accept stage: tells the client's protocol from its first bytes, runs
// that protocol's server handshake with the listener's authentication, and
// yields what the client asked for (a tunnel, a plain HTTP request to
// forward, or a UDP association) with the stream to go on with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wayvane/base/buffer_pool.h"
#include "wayvane/base/events.h"
#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

enum class HttpDetection : std::uint8_t { Found = 0, Incomplete = 1, NotHttp = 2 };

// Classifies a byte prefix: a method token of 1 to 16 ASCII letters or '-'
// followed by a space is Found; a prefix that can still become one is
// Incomplete (the empty prefix included); anything else is NotHttp.
HttpDetection detect_http_method(std::span<const std::uint8_t> prefix);

// Reads one byte: 0x05 selects SOCKS5 and 0x04 SOCKS4 when listed; otherwise,
// with HTTP listed, at most two further reads of up to 32 bytes must show a
// method token. Shadowsocks and Trojan have no first byte of their own: a
// listener whose only protocol is one of them runs its handshake (counting
// Shadowsocks events into `shadowsocks_metrics` when given). Every byte read
// for detection is replayed to the handshake that follows (it stays in the
// HandshakeStream's buffer). Nothing is
// written except what the chosen handshake itself answers. The caller bounds
// the stage with the handshake timeout; abandoning it closes the stream.
// Events go to `span` when given.
base::Task<std::expected<AcceptedSession, AcceptError>> accept(
    base::StreamPtr stream, const std::vector<core::ProtocolId>& protocols,
    const InboundAuthentication& auth, const std::optional<InboundShadowsocksConfig>& shadowsocks,
    const std::optional<InboundTrojanConfig>& trojan, const base::Span* span = nullptr,
    protocol::shadowsocks::ShadowsocksMetrics* shadowsocks_metrics = nullptr);

// The stream a session goes on with after its handshake. The accept stage
// looks at the first bytes in its buffer without taking them, and the
// handshakes read through it (one system call per handshake message rather
// than per byte); what the client sent beyond the handshake stays buffered
// and is replayed first. Once that is drained and reading ahead has stopped
// the stream is transparent and holds no buffer.
class HandshakeStream final : public base::AsyncStream {
 public:
  explicit HandshakeStream(base::StreamPtr inner) : inner_(std::move(inner)) {}

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::IoResult<void>> flush() override;
  base::Task<base::IoResult<void>> shutdown() override;
  base::TcpStream* as_plain_tcp() override;
  std::size_t read_held(std::span<std::uint8_t> buf) override;
  std::span<const std::uint8_t> held() const override { return buffered_bytes(); }
  base::IoResult<std::size_t> write_now(std::span<const std::uint8_t> buf) override {
    return inner_->write_now(buf);
  }

  // The bytes read ahead and not read from this stream yet.
  std::span<const std::uint8_t> buffered_bytes() const {
    return {buffer_ ? buffer_->bytes.data() + begin_ : nullptr, end_ - begin_};
  }
  std::size_t buffered() const { return end_ - begin_; }
  // One read of the inner stream that adds to the buffered bytes; 0 at end
  // of stream (or when the buffer is full).
  base::Task<base::IoResult<std::size_t>> read_ahead_more();
  // From now on reads go straight to the inner stream once the buffer is
  // drained (a relay then holds no buffer of ours while idle).
  void stop_read_ahead();

 private:
  // The free room that read_ahead_more fills (empty when the buffer is
  // full), made ready: a buffer taken, drained bytes moved to the front.
  std::span<std::uint8_t> room_to_read_ahead();
  void release_if_drained();

  base::StreamPtr inner_;
  base::IoBufferPtr buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool read_ahead_ = true;
};

}  // namespace wayvane::server
