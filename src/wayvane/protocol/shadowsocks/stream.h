// `ShadowsocksAeadStream`: a byte stream over a Shadowsocks AEAD TCP
// connection. Each direction is the sender's salt followed by chunks; a chunk
// is the sealed big-endian payload length (2 + 16 bytes) and the sealed
// payload (at most 65535 + 16 bytes), under the direction's subkey with
// little-endian counter nonces (chunk k uses 2k and 2k + 1).
//
// The handshakes (the accept stage and the hop) exchange the salt and the
// first chunk themselves; the stream takes over at the second chunk of the
// direction they handled (nonce 2).
//
// Reads: the wrapped stream is read in large pieces (up to a megabyte when
// the caller reads in bulk) and every complete chunk is opened straight into
// the caller's buffer when the payload fits there, in place otherwise; one
// read hands over as many chunks as the caller's buffer holds.
// End of stream before a salt, between chunks or inside a salt or length
// block is a clean end; inside a payload it is the UnexpectedEof error
// "unexpected EOF in payload". A zero-length chunk (its length block and the
// bare tag of its empty payload, both verified) reads as end of stream; the
// next read takes the next chunk. A block that fails to open fails that read
// and every later one (InvalidData carrying "decryption failed: ...").
//
// Writes: chunks carry at most 0x3FFF bytes (the largest chunk the deployed
// implementations accept). A write seals as many as fit one output buffer
// (63 when the caller writes in bulk and a bulk buffer is free, five
// otherwise) straight from the caller's bytes, and hands them to the wrapped
// stream in one call. write_from does the same with bytes it reads from a
// socket straight into the payload places of the chunks, sealed where they
// lie, so a relay from a plain socket needs no buffer of its own. A
// server-made stream sends its own salt with its first write, even a write
// of zero bytes; shutting down sends no marker (and, before any write, no
// salt).
//
// One read and one write may run at the same time. The buffers come from
// per-thread free lists (bulk ones from the process's budget,
// base::take_bulk_io_buffer): nothing is allocated per chunk, and an idle
// stream over a plain socket holds none (it waits for readability without
// one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wayvane/base/buffer_pool.h"
#include "wayvane/base/io.h"
#include "wayvane/protocol/shadowsocks/aead.h"
#include "wayvane/protocol/shadowsocks/method.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"

namespace wayvane::protocol::shadowsocks {

class ShadowsocksAeadStream final : public base::AsyncStream {
 public:
  // After the accept stage read the client's salt (giving `read_key`) and its
  // first chunk: reads go on at nonce 2; with `send_salt` the first write
  // sends a fresh salt and derives the write subkey from it. That salt goes
  // into `salts` (the listener's filter, when given) before it is sent: our
  // response stream, recorded and sent back as a request, opens like one
  // (the same password seals both directions) and must be refused as seen.
  static std::unique_ptr<ShadowsocksAeadStream> new_server(
      base::StreamPtr inner, CipherMethod method, std::span<const std::uint8_t> read_key,
      bool send_salt, std::vector<std::uint8_t> password,
      std::shared_ptr<SaltFilter> salts = nullptr);
  // After the hop wrote its salt (giving `write_key`) and first chunk: writes
  // go on at nonce 2; the first read takes the server's salt.
  static std::unique_ptr<ShadowsocksAeadStream> new_client(base::StreamPtr inner,
                                                           CipherMethod method,
                                                           std::span<const std::uint8_t> write_key,
                                                           std::vector<std::uint8_t> password);

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::IoResult<void>> flush() override;
  // Reads the plaintext straight into the payload places of the chunks and
  // seals them where they lie: one buffer, one pass over the bytes.
  bool can_write_from() const override { return true; }
  base::Task<base::IoResult<std::size_t>> write_from(base::TcpStream& source) override;
  base::Task<base::IoResult<void>> shutdown() override;
  // A whole batch of the largest chunks we write (63 of them, a bulk
  // buffer's worth): a caller that moves this much per call costs one system
  // call per batch.
  std::size_t preferred_io_size() const override;

  // Keeps `guard` alive as long as the stream (a gauge lowered when the
  // stream goes, for instance).
  void hold(std::shared_ptr<void> guard) { guard_ = std::move(guard); }

  // The counters of AEAD operations done in each direction (the next nonce).
  std::uint64_t read_counter() const { return read_counter_; }
  std::uint64_t write_counter() const { return write_counter_; }

 private:
  enum class Phase : std::uint8_t { Salt, Length, Payload };
  enum class Opened : std::uint8_t { NeedMore, BufferFull, ZeroChunk, Failed };

  ShadowsocksAeadStream(base::StreamPtr inner, CipherMethod method,
                        std::vector<std::uint8_t> password)
      : inner_(std::move(inner)), method_(method), password_(std::move(password)) {}

  // Opens every complete block buffered, filling `buf` from `filled`.
  Opened open_blocks(std::span<std::uint8_t> buf, std::size_t& filled);
  std::size_t take_plaintext(std::span<std::uint8_t> buf);
  // The bytes the current phase waits for.
  std::size_t wanted() const;
  void fail(base::IoError error) { failed_ = std::move(error); }
  // The output buffer of one write: a bulk one for more than a seal buffer's
  // chunks when the process has one to lend.
  struct SealSpace;
  SealSpace take_seal_space(std::size_t payload);
  // Writes our salt at `out` when this stream still owes it: its length.
  base::IoResult<std::size_t> put_salt(std::uint8_t* out);
  // Seals `payload` bytes lying at the payload places of chunks laid out from
  // `out`, `in` (the same places, or the caller's bytes); the sealed length.
  base::IoResult<std::size_t> seal_chunks(const std::uint8_t* in, bool in_place,
                                          std::size_t payload, std::uint8_t* out);
  base::Task<base::IoResult<void>> send_sealed(std::span<const std::uint8_t> sealed);

  base::StreamPtr inner_;
  CipherMethod method_;
  std::vector<std::uint8_t> password_;

  // Takes the read side's buffer, a bulk one when the caller reads in bulk.
  void take_in(std::size_t caller_size);
  void release_in();

  // Read side. in_[begin_, end_) are raw bytes not opened yet; an opened
  // payload that did not fit the caller's buffer sits at in_[plain_begin_,
  // plain_end_), before begin_. in_ is the bulk buffer or the open buffer
  // held, or null.
  AeadCipher read_cipher_;
  std::uint64_t read_counter_ = 0;
  Phase phase_ = Phase::Length;
  std::size_t payload_length_ = 0;
  struct OpenBufferRecycle {
    void operator()(std::uint8_t* bytes) const noexcept;
  };
  std::unique_ptr<std::uint8_t, OpenBufferRecycle> in_open_;
  base::BulkIoBufferPtr in_bulk_;
  std::uint8_t* in_ = nullptr;
  std::size_t in_capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t plain_begin_ = 0;
  std::size_t plain_end_ = 0;
  bool zero_chunk_pending_ = false;
  std::optional<base::IoError> failed_;

  // Write side.
  AeadCipher write_cipher_;
  std::uint64_t write_counter_ = 0;
  bool send_salt_ = false;
  std::shared_ptr<SaltFilter> salts_;

  std::shared_ptr<void> guard_;
};

}  // namespace wayvane::protocol::shadowsocks
