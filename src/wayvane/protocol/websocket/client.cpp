/*
 * Opens a WebSocket tunnel as a client over an existing byte stream and wraps the result as an
 * AsyncStream. connect_over_stream sends the HTTP upgrade request with a random key, reads the
 * answer head and checks it through check_response. It hands any bytes already read past the head
 * to WebSocketStreamAdapter. The adapter's read_some parses server frames out of its buffer in_,
 * reassembles fragmented binary messages into message_, answers pings and stops at Close; each
 * write goes out as one masked binary frame. Data frames, pongs and the Close frame share a
 * one-permit semaphore, so frames never interleave on the stream.
 */
#include "wayvane/protocol/websocket/client.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "wayvane/base/events.h"
#include "wayvane/base/sync.h"
#include "wayvane/base/text.h"

namespace wayvane::protocol::websocket {

namespace {

using base::IoError;
using base::IoResult;
using base::Task;

// Log target passed to base::warn.
constexpr std::string_view kTarget = "wayvane_protocol_websocket";
// The fixed GUID that RFC 6455 appends to the client key before hashing for Sec-WebSocket-Accept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A response whose head does not end within this many bytes fails the handshake.
constexpr std::size_t kMaxResponseHead = 16384;
// The size of the handshake read buffer and the adapter's minimum input buffer.
constexpr std::size_t kReadChunk = 16384;

// RFC 6455 opcodes; values of 0x8 and above are control frames.
enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four output characters per started 3-byte group: 16 bytes give 24 characters, a 20-byte SHA-1
  // gives 28; the size is then trimmed to the count EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Base64 of SHA-1(key + GUID), the value the server must echo back.
std::string expected_accept(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return base64(std::span(digest.data(), len));
}

// ASCII case-insensitive comparison for header names and tokens; strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the optional whitespace around HTTP header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value lists `token` (case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" and token "upgrade", the first piece fails, then " Upgrade" trims to
  // a match; an empty value returns false.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Checks the answer head (status line and header lines, without the final
// blank line) to an opening handshake sent with `key`.
std::expected<void, std::string> check_response(std::string_view head, std::string_view key) {
  // When the head holds only the status line, line_end is npos, the header loop is skipped and the
  // Upgrade check fails.
  auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  const auto sp1 = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || sp1 == std::string_view::npos) {
    return std::unexpected(
        fmt::format("HTTP error: malformed status line {}", base::debug_quote(status_line)));
  }
  const std::string_view rest = status_line.substr(sp1 + 1);
  // The code lies between the first and second spaces: "HTTP/1.1 101 Switching Protocols" gives
  // "101".
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code != "101") {
    // Reports the code and reason, for example "HTTP error: 404 Not Found".
    return std::unexpected(fmt::format("HTTP error: {}", trim(rest)));
  }
  bool upgrade = false, connection = false;
  std::optional<std::string_view> accept;
  // Each pass skips the previous line's CRLF. The last header has no CRLF because the head
  // excludes the blank line, so find returns npos and the loop stops after processing that header.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // Repeated Upgrade or Connection headers are OR-ed together; for Sec-WebSocket-Accept, the
    // last occurrence wins.
    if (iequals(name, "upgrade")) upgrade = upgrade || lists_token(value, "websocket");
    if (iequals(name, "connection")) connection = connection || lists_token(value, "upgrade");
    if (iequals(name, "sec-websocket-accept")) accept = value;
  }
  if (!upgrade) return std::unexpected("protocol error: missing \"Upgrade: websocket\" header");
  if (!connection) return std::unexpected("protocol error: missing \"Connection: Upgrade\" header");
  if (!accept) return std::unexpected("protocol error: missing Sec-WebSocket-Accept header");
  // Exact, case-sensitive comparison with the value derived from the key that was sent.
  if (*accept != expected_accept(key)) {
    return std::unexpected("protocol error: Sec-WebSocket-Accept does not match the key");
  }
  return {};
}

// Masking keys come from the cryptographic generator, drawn in batches.
class MaskSource {
 public:
  // used_ starts at the pool size, so the first call fills the pool; each refill supplies 64
  // four-byte keys.
  std::array<std::uint8_t, 4> next() {
    if (used_ == pool_.size()) {
      RAND_bytes(pool_.data(), static_cast<int>(pool_.size()));
      used_ = 0;
    }
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), pool_.data() + used_, 4);
    used_ += 4;
    return key;
  }

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = pool_.size();
};

void mask_into(std::uint8_t* out, std::span<const std::uint8_t> in,
               std::array<std::uint8_t, 4> key) {
  // XOR-ing whole 4-byte words equals byte-wise XOR with key[i % 4], because each chunk starts at
  // a multiple of 4 and memcpy keeps byte order. For 7 bytes, one word is done, then bytes 4 to 6
  // use key[0] to key[2].
  std::uint32_t word;
  std::memcpy(&word, key.data(), 4);
  std::size_t i = 0;
  for (; i + 4 <= in.size(); i += 4) {
    std::uint32_t chunk;
    std::memcpy(&chunk, in.data() + i, 4);
    chunk ^= word;
    std::memcpy(out + i, &chunk, 4);
  }
  for (; i < in.size(); ++i) out[i] = in[i] ^ key[i % 4];
}

// A client frame (always masked) of `opcode` with `payload`, FIN set.
void encode_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                  std::span<const std::uint8_t> payload, std::array<std::uint8_t, 4> key) {
  // out is cleared rather than reallocated, so a caller's buffer is reused from frame to frame.
  out.clear();
  // 0x80 is FIN: every frame sent is a whole, unfragmented message.
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The mask bit is 0x80 on the length byte. Lengths up to 125 are inline, 126 adds 16 bits and
  // 127 adds 64 bits, big-endian; 300 bytes give 0xFE 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
    }
  }
  // The masking key follows the length, and the masked payload is written straight into the tail
  // of out.
  out.insert(out.end(), key.begin(), key.end());
  const std::size_t at = out.size();
  out.resize(at + n);
  mask_into(out.data() + at, payload, key);
}

// The parsed first bytes of a server frame; length is the decoded payload length.
struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
};

// What the read side found at the start of a frame.
enum class HeaderOutcome : std::uint8_t { Frame, EndOfStream };

class WebSocketStreamAdapter final : public base::AsyncStream {
 public:
  // read_ahead holds frame bytes that arrived with the handshake answer.
  WebSocketStreamAdapter(base::StreamPtr stream, std::vector<std::uint8_t> read_ahead,
                         std::size_t max_message_size)
      : stream_(std::move(stream)),
        in_(std::move(read_ahead)),
        max_message_size_(max_message_size),
        write_permit_(base::AsyncSemaphore::create(1)) {
    // in_end_ marks where those bytes end; the vector is grown to at least kReadChunk so fill has
    // room to read.
    in_end_ = in_.size();
    if (in_.size() < kReadChunk) in_.resize(kReadChunk);
  }

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Leftover bytes of a completed message are handed out before any new frame is read; after a
    // peer Close, reads return 0.
    if (message_pos_ < message_.size()) co_return take_buffered(buf);
    if (closed_by_peer_) co_return 0;
    for (;;) {
      FrameHeader header;
      auto start = co_await read_header(header);
      if (!start) co_return std::unexpected(start.error());
      if (*start == HeaderOutcome::EndOfStream) co_return 0;

      // Control frames may arrive between fragments; they are handled in place, and the loop goes
      // on to the next frame.
      if (header.opcode >= 0x8) {
        auto handled = co_await control_frame(header);
        if (!handled) co_return std::unexpected(handled.error());
        if (closed_by_peer_) co_return 0;
        continue;
      }
      // message_kind_ 0 means no message is in progress.
      if (header.opcode == kContinuation) {
        if (message_kind_ == 0) co_return protocol_failure("continuation frame without a message");
      } else {
        if (message_kind_ != 0) co_return protocol_failure("new message inside a fragmented one");
        if (header.opcode != kText && header.opcode != kBinary) {
          co_return protocol_failure(fmt::format("unknown data opcode {}", header.opcode));
        }
        message_kind_ = header.opcode;
        message_size_ = 0;
        message_.clear();
        message_pos_ = 0;
      }

      auto payload = co_await message_payload(header.length);
      if (!payload) co_return std::unexpected(payload.error());
      // A non-final fragment: keep collecting frames.
      if (!header.fin) continue;

      // Resetting message_kind_ to 0 lets the next data frame start a new message.
      const std::uint8_t kind = std::exchange(message_kind_, 0);
      if (kind == kText) {
        base::warn(kTarget, "received text frame on WebSocket tunnel, skipping");
        continue;
      }
      // message_size_ counts every fragment, including ones discarded once over the limit, so the
      // error fires only when the whole message is done.
      if (message_size_ > max_message_size_) {
        message_.clear();
        co_return std::unexpected(
            WebSocketError::message_too_large(message_size_, max_message_size_).to_io_error());
      }
      // An empty message reads as end of stream without ending the stream.
      co_return take_buffered(buf);
    }
  }

  // The whole buffer is sent as one frame, and its size is returned as written.
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    auto permit = co_await write_permit_->acquire();
    // A failed acquire is treated as a closed connection.
    if (!permit) co_return protocol_failure("connection closed");
    if (close_sent_) co_return protocol_failure("sending after closing is not allowed");
    encode_frame(out_, kBinary, buf, masks_.next());
    auto sent = co_await base::write_all(*stream_, out_);
    if (!sent) co_return protocol_failure(sent.error().to_string());
    // A ping that arrived while this write held the permit is answered here.
    if (auto pongs = co_await send_pongs_locked(); !pongs) co_return std::unexpected(pongs.error());
    co_return buf.size();
  }

  Task<IoResult<void>> flush() override {
    auto flushed = co_await stream_->flush();
    if (!flushed) co_return protocol_failure(flushed.error().to_string());
    co_return IoResult<void>{};
  }

  // Sends Close only once; a repeated shutdown succeeds without sending anything.
  Task<IoResult<void>> shutdown() override {
    auto permit = co_await write_permit_->acquire();
    if (!permit) co_return protocol_failure("connection closed");
    if (close_sent_) co_return IoResult<void>{};
    // The pending pong goes out before close_sent_ is set, because send_pongs_locked sends nothing
    // after that.
    if (auto pongs = co_await send_pongs_locked(); !pongs) co_return std::unexpected(pongs.error());
    close_sent_ = true;
    encode_frame(out_, kClose, {}, masks_.next());
    auto sent = co_await base::write_all(*stream_, out_);
    if (!sent) co_return protocol_failure(sent.error().to_string());
    auto flushed = co_await stream_->flush();
    if (!flushed) co_return protocol_failure(flushed.error().to_string());
    co_return IoResult<void>{};
  }

 private:
  // Wraps WebSocket protocol errors as IoError so they travel through the AsyncStream interface.
  static std::unexpected<IoError> protocol_failure(std::string text) {
    return std::unexpected(WebSocketError::protocol(std::move(text)).to_io_error());
  }

  // Returns 0 when message_ is empty, which the caller sees as end of stream.
  std::size_t take_buffered(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), message_.size() - message_pos_);
    if (n > 0) std::memcpy(buf.data(), message_.data() + message_pos_, n);
    message_pos_ += n;
    if (message_pos_ == message_.size()) {
      message_pos_ = 0;
      message_.clear();
      // A huge message must not pin its memory for the rest of the tunnel.
      if (message_.capacity() > 4 * kReadChunk) message_.shrink_to_fit();
    }
    return n;
  }

  // Bytes read from the hop but not yet parsed.
  std::size_t buffered() const { return in_end_ - in_pos_; }

  // Reads more bytes from the hop; false at end of stream.
  Task<IoResult<bool>> fill() {
    // Once drained, the buffer rewinds to its start. When the data reaches the end of the vector,
    // the unread bytes are moved to the front, so reads always have free room.
    if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
    if (in_end_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + in_pos_, buffered());
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    // Reads into the free tail of in_.
    auto n = co_await stream_->read_some(std::span(in_).subspan(in_end_));
    if (!n) co_return std::unexpected(n.error());
    in_end_ += *n;
    co_return *n != 0;
  }

  // Copies exactly `out.size()` bytes of the hop's stream into `out`; large
  // payloads are read straight into it.
  Task<IoResult<void>> read_exact(std::span<std::uint8_t> out) {
    // Buffered bytes are used first; the remainder is read straight into out, bypassing in_.
    const std::size_t from_buffer = std::min(out.size(), buffered());
    if (from_buffer > 0) std::memcpy(out.data(), in_.data() + in_pos_, from_buffer);
    in_pos_ += from_buffer;
    std::size_t done = from_buffer;
    while (done < out.size()) {
      auto n = co_await stream_->read_some(out.subspan(done));
      if (!n) co_return protocol_failure(n.error().to_string());
      // End of stream in the middle of a frame is an error, not a clean end.
      if (*n == 0) co_return protocol_failure("connection reset without closing handshake");
      done += *n;
    }
    co_return IoResult<void>{};
  }

  // Skipped payload goes through in_ chunk by chunk, so a huge length never needs a buffer of that
  // size.
  Task<IoResult<void>> discard(std::uint64_t n) {
    while (n > 0) {
      if (buffered() == 0) {
        auto more = co_await fill();
        if (!more) co_return protocol_failure(more.error().to_string());
        if (!*more) co_return protocol_failure("connection reset without closing handshake");
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffered()));
      in_pos_ += take;
      n -= take;
    }
    co_return IoResult<void>{};
  }

  // Ensures `n` bytes are buffered; false when the stream ends before any
  // byte of them arrived and `clean_end` allows that.
  Task<IoResult<bool>> need(std::size_t n, bool clean_end) {
    // nothing_yet is sampled before each fill, so a clean end is allowed only when not a single
    // byte of the request had arrived.
    while (buffered() < n) {
      const bool nothing_yet = buffered() == 0;
      auto more = co_await fill();
      if (!more) co_return protocol_failure(more.error().to_string());
      if (!*more) {
        if (clean_end && nothing_yet) co_return false;
        co_return protocol_failure("connection reset without closing handshake");
      }
    }
    co_return true;
  }

  Task<IoResult<HeaderOutcome>> read_header(FrameHeader& header) {
    // A hop that closes its stream between messages ends the tunnel.
    auto got = co_await need(2, message_kind_ == 0);
    // When the stream ends between messages, the tunnel ends.
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return HeaderOutcome::EndOfStream;
    const std::uint8_t b0 = in_[in_pos_], b1 = in_[in_pos_ + 1];
    const bool masked = (b1 & 0x80) != 0;
    // A length byte of 126 means a 2-byte extended length; 127 means an 8-byte one.
    const std::size_t extra = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    auto rest = co_await need(2 + extra, false);
    if (!rest) co_return std::unexpected(rest.error());
    // No extension is negotiated, so the RSV bits must be 0.
    if ((b0 & 0x70) != 0) co_return protocol_failure("reserved bits are non-zero");
    // Servers must send their frames unmasked.
    if (masked) co_return protocol_failure("received a masked frame from the server");
    header.fin = (b0 & 0x80) != 0;
    header.opcode = b0 & 0x0F;
    header.length = b1 & 0x7F;
    if (extra) {
      header.length = 0;
      // Big-endian accumulation: 0x01 0x2C gives 300.
      for (std::size_t i = 0; i < extra; ++i)
        header.length = header.length << 8 | in_[in_pos_ + 2 + i];
    }
    // The header is consumed only after all its bytes are buffered.
    in_pos_ += 2 + extra;
    co_return HeaderOutcome::Frame;
  }

  Task<IoResult<void>> control_frame(const FrameHeader& header) {
    // Control frames must be final and at most 125 bytes, which keeps the payload inside the stack
    // array.
    if (!header.fin || header.length > 125) co_return protocol_failure("invalid control frame");
    std::array<std::uint8_t, 125> payload{};
    const auto n = static_cast<std::size_t>(header.length);
    if (auto read = co_await read_exact(std::span(payload.data(), n)); !read) {
      co_return std::unexpected(read.error());
    }
    switch (header.opcode) {
      case kClose:
        // The peer sends nothing more. Our own Close goes out when the
        // tunnel's write side ends, so whatever we still have to send is
        // not cut off.
        closed_by_peer_ = true;
        co_return IoResult<void>{};
      case kPing: {
        {
          std::lock_guard lock(pong_mu_);
          // Only the latest ping is kept; a newer one replaces a pong that has not been sent yet.
          pending_pong_.assign(payload.begin(), payload.begin() + n);
          pong_pending_ = true;
        }
        // Answered now unless a write is under way; that write answers it.
        auto permit = write_permit_->try_acquire();
        if (permit) {
          if (auto sent = co_await send_pongs_locked(); !sent) co_return sent;
        }
        co_return IoResult<void>{};
      }
      // Pongs from the server are ignored.
      case kPong:
        co_return IoResult<void>{};
      default:
        co_return protocol_failure(fmt::format("unknown control opcode {}", header.opcode));
    }
  }

  // Adds a data frame's payload to the current message; a message beyond
  // the limit is counted and dropped as it arrives.
  Task<IoResult<void>> message_payload(std::uint64_t length) {
    // A hostile length must not wrap the running size back under the limit
    // (the buffer would then be sized from the wrapped sum).
    message_size_ = length > UINT64_MAX - message_size_ ? UINT64_MAX : message_size_ + length;
    // Text messages, and messages already over the limit, are read and thrown away while
    // message_size_ keeps counting.
    if (message_kind_ == kText || message_size_ > max_message_size_) {
      message_.clear();
      co_return co_await discard(length);
    }
    const std::size_t at = message_.size();
    // message_size_ is within max_message_size_ here, so length fits in size_t.
    message_.resize(at + static_cast<std::size_t>(length));
    co_return co_await read_exact(std::span(message_).subspan(at));
  }

  // Sends the latest unanswered ping's pong. The caller holds the write
  // permit.
  Task<IoResult<void>> send_pongs_locked() {
    // The payload is swapped out under the mutex, so a ping handled during the send can queue a
    // new pong.
    std::vector<std::uint8_t> payload;
    {
      std::lock_guard lock(pong_mu_);
      // After Close has been sent, no pong goes out.
      if (!pong_pending_ || close_sent_) co_return IoResult<void>{};
      pong_pending_ = false;
      payload.swap(pending_pong_);
    }
    std::vector<std::uint8_t> frame;
    encode_frame(frame, kPong, payload, masks_.next());
    auto sent = co_await base::write_all(*stream_, frame);
    if (!sent) co_return protocol_failure(sent.error().to_string());
    co_return IoResult<void>{};
  }

  // The hop stream the frames travel over.
  base::StreamPtr stream_;
  // Bytes read from the hop and not yet parsed: in_[in_pos_, in_end_).
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  // The limit on a message's total payload across all fragments.
  std::size_t max_message_size_;

  // The message being received (opcode 0 when none) and its bytes; after it
  // completed, the bytes not yet handed out, from message_pos_.
  std::uint8_t message_kind_ = 0;
  std::uint64_t message_size_ = 0;
  std::vector<std::uint8_t> message_;
  std::size_t message_pos_ = 0;
  // Set when Close is received; later reads return 0.
  bool closed_by_peer_ = false;

  // Writes (data, pongs, Close) go out one at a time.
  std::shared_ptr<base::AsyncSemaphore> write_permit_;
  // Reused encode buffer, guarded by the write permit.
  std::vector<std::uint8_t> out_;
  MaskSource masks_;
  // Set once the Close frame has been queued, so later writes fail.
  bool close_sent_ = false;
  std::mutex pong_mu_;
  // Guards pong_pending_ and pending_pong_, which the read side sets and the write side clears.
  bool pong_pending_ = false;
  std::vector<std::uint8_t> pending_pong_;
};

}  // namespace

std::string tunnel_url(bool tls, std::string_view host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "wss" : "ws", ipv6 ? "[" : "", host, ipv6 ? "]" : "",
                     port);
}

Task<std::expected<base::StreamPtr, WebSocketError>> WebSocketTunnelClient::connect_over_stream(
    std::string url, base::StreamPtr stream) const {
  auto parsed = boost::urls::parse_uri(url);
  // Accepts only ws or wss URLs that have a non-empty host.
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") ||
      parsed->encoded_host().empty()) {
    co_return std::unexpected(WebSocketError::connect(
        fmt::format("URL error: unsupported URL {}", base::debug_quote(url))));
  }
  // An empty path becomes "/", and the query is kept.
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());

  // 16 random bytes give the 24-character Sec-WebSocket-Key.
  std::array<std::uint8_t, 16> nonce{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  const std::string key = base64(nonce);
  // The Host header uses the URL's host and port as written in it.
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      path, std::string_view(parsed->encoded_host_and_port()), key);
  if (auto sent = co_await base::write_all(*stream, base::as_bytes(request)); !sent) {
    co_return std::unexpected(
        WebSocketError::connect(fmt::format("IO error: {}", sent.error().to_string())));
  }
  if (auto flushed = co_await stream->flush(); !flushed) {
    co_return std::unexpected(
        WebSocketError::connect(fmt::format("IO error: {}", flushed.error().to_string())));
  }

  // The answer head is read in chunks; what follows it already belongs to
  // the first frames and is handed to the adapter.
  std::vector<std::uint8_t> in(kReadChunk);
  std::size_t have = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (have == in.size()) {
      // in starts at kMaxResponseHead bytes, so filling it without finding the head's end fails
      // the handshake.
      if (in.size() >= kMaxResponseHead) {
        co_return std::unexpected(
            WebSocketError::connect("HTTP error: handshake response head too large"));
      }
      in.resize(in.size() * 2);
    }
    auto n = co_await stream->read_some(std::span(in).subspan(have));
    if (!n) {
      co_return std::unexpected(
          WebSocketError::connect(fmt::format("IO error: {}", n.error().to_string())));
    }
    if (*n == 0) {
      co_return std::unexpected(
          WebSocketError::connect("IO error: connection closed before the handshake answer"));
    }
    // Searching again 3 bytes back finds a terminator split across reads, for example "\r\n\r"
    // then "\n".
    const std::size_t search_from = have >= 3 ? have - 3 : 0;
    have += *n;
    const std::string_view text(reinterpret_cast<const char*>(in.data()), have);
    head_end = text.find("\r\n\r\n", search_from);
  }
  // head stops before the "\r\n\r\n".
  const std::string_view head(reinterpret_cast<const char*>(in.data()), head_end);
  if (auto ok = check_response(head, key); !ok) {
    co_return std::unexpected(WebSocketError::connect(std::move(ok.error())));
  }
  // Everything read past the blank line already belongs to frames and becomes the adapter's
  // read-ahead.
  std::vector<std::uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(head_end + 4),
                                 in.begin() + static_cast<std::ptrdiff_t>(have));
  // The adapter takes ownership of the hop stream.
  co_return std::make_unique<WebSocketStreamAdapter>(std::move(stream), std::move(rest),
                                                     max_message_size_);
}

}  // namespace wayvane::protocol::websocket
