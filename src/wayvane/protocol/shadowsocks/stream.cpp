/*
 * Implements the Shadowsocks AEAD stream on top of a wrapped stream. read_some reads raw bytes
 * into a pooled input buffer, and open_blocks steps through the Salt, Length and Payload phases,
 * opening each complete block under the read cipher with the counter nonce. Opened plaintext goes
 * straight to the caller, or stays in place in the input buffer when it does not fit. write_some
 * and write_from take a seal buffer, put the owed salt at its front (put_salt), seal chunks after
 * it (seal_chunks) and hand everything over in one call (send_sealed). Every buffer goes back to
 * its per-thread cache or the bulk budget through a deleter.
 */
#include "wayvane/protocol/shadowsocks/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "wayvane/base/buffer_pool.h"
#include "wayvane/base/net.h"

namespace wayvane::protocol::shadowsocks {

namespace {

using base::IoError;
using base::IoResult;
using base::Task;

// Room for two of the largest blocks: the wrapped stream is read in large
// pieces, and a block never has to wait for a compaction to fit. A caller
// reading in bulk gets a bulk buffer instead, while the process lends them.
constexpr std::size_t kLargestBlock = kLengthBlock + kMaxChunkPayload + kTagLength;
// kLargestBlock is a whole chunk: length block, payload and tag. With the header's sizes (18,
// 65535, 16) that is 65569 bytes, so kInCapacity is 131138.
constexpr std::size_t kInCapacity = 2 * kLargestBlock;
// take_in may swap in a bulk buffer for the open buffer, so the bulk buffer must hold at least as
// much for open_blocks to work the same in either.
static_assert(base::kBulkIoBufferSize >= 2 * kLargestBlock);
// Chunks we write carry at most 0x3FFF bytes: the deployed implementations
// refuse longer ones (the length field's top bits are reserved there), though
// we read any length up to 65535. One write seals as many as fit its output
// buffer and hands them to the wrapped stream in one call: five in a seal
// buffer, so that a relay's 64 KiB buffer goes out whole, or a whole batch in
// a bulk buffer.
constexpr std::size_t kWriteChunkPayload = 0x3FFF;
// 18 + 16383 + 16 = 16417 bytes of output for each full chunk we write.
constexpr std::size_t kWrittenChunk = kLengthBlock + kWriteChunkPayload + kTagLength;
constexpr std::size_t kChunksPerWrite = 5;
// 5 × 16383 = 81915 payload bytes, so one write_some of a large I/O buffer is sealed and sent
// whole.
static_assert(kChunksPerWrite * kWriteChunkPayload >= base::kLargeIoBufferSize);
// The salt room comes first because put_salt writes it at the start of the buffer.
constexpr std::size_t kOutCapacity = kMaxSaltLength + kChunksPerWrite * kWrittenChunk;
// The bulk buffer minus the largest salt, divided into whole written chunks.
constexpr std::size_t kChunksPerBulkWrite =
    (base::kBulkIoBufferSize - kMaxSaltLength) / kWrittenChunk;
constexpr std::size_t kBulkWritePayload = kChunksPerBulkWrite * kWriteChunkPayload;
// 63 × 16383 = 1,032,129 payload bytes per bulk write, the value preferred_io_size returns.
static_assert(kChunksPerBulkWrite == 63, "stream.h names the size of a bulk write");
// take_seal_space asks for a bulk buffer only above five chunks' payload, so a bulk buffer must
// carry more than that.
static_assert(kBulkWritePayload > kChunksPerWrite * kWriteChunkPayload);

// The read side's raw bytes and the write side's sealed chunk, each taken
// from a per-thread free list for as long as it holds something.
struct OpenBuffer {
  OpenBuffer() {}  // left uninitialised: bytes are written before they are read
  std::array<std::uint8_t, kInCapacity> bytes;
};
// Output of one ordinary write: the largest salt plus five written chunks. Left uninitialised like
// OpenBuffer.
struct SealBuffer {
  SealBuffer() {}
  std::array<std::uint8_t, kOutCapacity> bytes;
};
using OpenBufferCache = base::ThreadCache<OpenBuffer, 16>;
using SealBufferCache = base::ThreadCache<SealBuffer, 16>;

// Deleter for SealSpace::small: it returns the buffer to this thread's cache instead of freeing
// it.
struct SealBufferRecycle {
  void operator()(SealBuffer* buffer) const noexcept {
    SealBufferCache::give_back(std::unique_ptr<SealBuffer>(buffer));
  }
};

// Puts the counter into the first eight nonce bytes, least significant byte first, and zeroes the
// rest. Counter 2 gives 02 00 00…, and 258 gives 02 01 00….
Nonce nonce_of(std::uint64_t counter) {
  Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// InvalidData carrying kAeadFailure. seal_chunks also returns it when sealing fails or no write
// cipher is set.
IoError decryption_error() {
  return ShadowsocksError::decryption_failed(kAeadFailure).to_io_error(IoError::Kind::InvalidData);
}

// Raised before a counter would wrap, so no nonce is used twice under one key.
IoError overflow_error() {
  return ShadowsocksError::other("nonce counter overflow").to_io_error(IoError::Kind::Other);
}

// Used when the wrapped stream ends, or its wait fails, while a payload block is still incomplete.
IoError payload_eof() {
  return IoError::with_kind(IoError::Kind::UnexpectedEof, "unexpected EOF in payload");
}

}  // namespace

// Pairs with take_in, which stores bytes.data() of an OpenBuffer taken from this thread's cache.
void ShadowsocksAeadStream::OpenBufferRecycle::operator()(std::uint8_t* bytes) const noexcept {
  // `bytes` is the first member of an OpenBuffer.
  OpenBufferCache::give_back(std::unique_ptr<OpenBuffer>(reinterpret_cast<OpenBuffer*>(bytes)));
}

// Sized so that a caller writing this much gets a bulk seal space when one is free (it is above
// 81915).
std::size_t ShadowsocksAeadStream::preferred_io_size() const { return kBulkWritePayload; }

// The bulk buffer is tried only when the caller's buffer is larger than one largest chunk. A
// caller reading 1,032,129 bytes gets one if the budget allows, and a caller reading 16384 bytes
// always gets an open buffer. A failed take leaves in_bulk_ null and falls through.
void ShadowsocksAeadStream::take_in(std::size_t caller_size) {
  if (caller_size > kInCapacity / 2 && (in_bulk_ = base::take_bulk_io_buffer())) {
    in_ = in_bulk_->bytes.data();
    in_capacity_ = in_bulk_->bytes.size();
  } else {
    in_open_.reset(OpenBufferCache::take().release()->bytes.data());
    in_ = in_open_.get();
    in_capacity_ = kInCapacity;
  }
}

// read_some calls this only after every index is reset, so no raw or opened bytes are lost when
// the buffer goes back.
void ShadowsocksAeadStream::release_in() {
  in_open_.reset();
  in_bulk_.reset();
  in_ = nullptr;
  in_capacity_ = 0;
}

// The accept stage has consumed the client's salt and first chunk under nonces 0 and 1, so reads
// start in Length at counter 2. A bad key is stored in failed_, and the first read_some reports
// it. The write cipher is derived later by put_salt, and write_counter_ stays 0 for it.
std::unique_ptr<ShadowsocksAeadStream> ShadowsocksAeadStream::new_server(
    base::StreamPtr inner, CipherMethod method, std::span<const std::uint8_t> read_key,
    bool send_salt, std::vector<std::uint8_t> password, std::shared_ptr<SaltFilter> salts) {
  std::unique_ptr<ShadowsocksAeadStream> stream(
      new ShadowsocksAeadStream(std::move(inner), method, std::move(password)));
  auto cipher = AeadCipher::create(method, read_key, false);
  if (cipher) {
    stream->read_cipher_ = std::move(*cipher);
  } else {
    stream->fail(cipher.error().to_io_error(IoError::Kind::InvalidData));
  }
  stream->phase_ = Phase::Length;
  stream->read_counter_ = 2;
  stream->send_salt_ = send_salt;
  stream->salts_ = std::move(salts);
  return stream;
}

// The hop has sealed its salt and first chunk under nonces 0 and 1, so writes resume at 2. If the
// cipher cannot be made, write_cipher_ stays invalid and seal_chunks fails every write. Reads
// start in Salt, and the server's first length block then opens with nonce 0.
std::unique_ptr<ShadowsocksAeadStream> ShadowsocksAeadStream::new_client(
    base::StreamPtr inner, CipherMethod method, std::span<const std::uint8_t> write_key,
    std::vector<std::uint8_t> password) {
  std::unique_ptr<ShadowsocksAeadStream> stream(
      new ShadowsocksAeadStream(std::move(inner), method, std::move(password)));
  if (auto cipher = AeadCipher::create(method, write_key, true)) {
    stream->write_cipher_ = std::move(*cipher);
  }
  stream->phase_ = Phase::Salt;
  stream->write_counter_ = 2;
  return stream;
}

// In Payload the block is the payload plus its tag: a 100-byte payload waits for 116 bytes.
std::size_t ShadowsocksAeadStream::wanted() const {
  switch (phase_) {
    case Phase::Salt:
      return salt_length(method_);
    case Phase::Length:
      return kLengthBlock;
    case Phase::Payload:
      return payload_length_ + kTagLength;
  }
  // Reached only for a value outside the three enumerators.
  return kLengthBlock;
}

// Returns 0 when no opened plaintext is left over, because plain_begin_ then equals plain_end_.
std::size_t ShadowsocksAeadStream::take_plaintext(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
  std::memcpy(buf.data(), in_ + plain_begin_, n);
  plain_begin_ += n;
  return n;
}

// Loops until the next block is incomplete (NeedMore), the caller's buffer is full, a zero-length
// chunk is opened, or a block fails. failed_ keeps the failure for later reads. begin_ moves past
// each block as it is consumed.
ShadowsocksAeadStream::Opened ShadowsocksAeadStream::open_blocks(std::span<std::uint8_t> buf,
                                                                 std::size_t& filled) {
  for (;;) {
    const std::size_t need = wanted();
    if (end_ - begin_ < need) return Opened::NeedMore;
    std::uint8_t* block = in_ + begin_;
    switch (phase_) {
      case Phase::Salt: {
        // The salt block itself is the input to the key derivation for the read subkey.
        auto key = derive_key(method_, password_, std::span<const std::uint8_t>(block, need));
        if (!key) {
          fail(key.error().to_io_error(IoError::Kind::InvalidData));
          return Opened::Failed;
        }
        auto cipher = AeadCipher::create(method_, *key, false);
        if (!cipher) {
          fail(cipher.error().to_io_error(IoError::Kind::InvalidData));
          return Opened::Failed;
        }
        read_cipher_ = std::move(*cipher);
        begin_ += need;
        phase_ = Phase::Length;
        break;
      }
      case Phase::Length: {
        // Stop at UINT64_MAX so that ++read_counter_ never wraps back to a used nonce.
        if (read_counter_ == UINT64_MAX) {
          fail(overflow_error());
          return Opened::Failed;
        }
        std::uint8_t length[2];
        // An unset read cipher fails exactly as a bad tag does.
        if (!read_cipher_.valid() ||
            !read_cipher_.open(nonce_of(read_counter_), std::span<const std::uint8_t>(block, need),
                               length)) {
          fail(decryption_error());
          return Opened::Failed;
        }
        ++read_counter_;
        begin_ += need;
        // Big-endian: bytes 01 00 give a 256-byte payload.
        payload_length_ = static_cast<std::size_t>((length[0] << 8) | length[1]);
        // An empty chunk still carries its payload block, the bare tag.
        phase_ = Phase::Payload;
        break;
      }
      case Phase::Payload: {
        if (read_counter_ == UINT64_MAX) {
          fail(overflow_error());
          return Opened::Failed;
        }
        // direct is chosen when the whole payload fits the caller's free space. With 1000 bytes
        // free and a 16383-byte payload, the payload is opened over its own ciphertext, 1000 bytes
        // are copied, and the rest waits at plain_begin_.
        const std::size_t space = buf.size() - filled;
        const bool direct = space >= payload_length_;
        std::uint8_t* out = direct ? buf.data() + filled : block;
        if (!read_cipher_.open(nonce_of(read_counter_), std::span<const std::uint8_t>(block, need),
                               out)) {
          fail(decryption_error());
          return Opened::Failed;
        }
        ++read_counter_;
        begin_ += need;
        phase_ = Phase::Length;
        // The phase is already Length, so the next read resumes at the next chunk. A zero payload
        // is always direct, so nothing is left over.
        if (payload_length_ == 0) return Opened::ZeroChunk;
        if (direct) {
          filled += payload_length_;
        } else {
          // The opened region lies at the block's old position, now before begin_, so later raw
          // bytes never overwrite it before compaction.
          plain_begin_ = static_cast<std::size_t>(block - in_);
          plain_end_ = plain_begin_ + payload_length_;
          filled += take_plaintext(buf.subspan(filled));
        }
        // After an in-place open the copy always fills the rest of buf, so the non-direct path
        // always ends here.
        if (filled == buf.size()) return Opened::BufferFull;
        break;
      }
    }
  }
}

// The order of checks matters: an empty buffer touches no state, a deferred end is reported before
// a stored failure, and leftover plaintext is handed over before any new block is opened.
Task<IoResult<std::size_t>> ShadowsocksAeadStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  // Set when bytes opened before a zero-length chunk were returned first. This read reports the
  // end they preceded.
  if (zero_chunk_pending_) {
    zero_chunk_pending_ = false;
    co_return 0;
  }
  if (failed_) co_return std::unexpected(*failed_);
  std::size_t filled = in_ ? take_plaintext(buf) : 0;
  for (;;) {
    if (filled == buf.size()) co_return filled;
    switch (open_blocks(buf, filled)) {
      case Opened::BufferFull:
        co_return filled;
      case Opened::Failed:
        // The bytes already opened go out first. failed_ stays set, so the next read returns the
        // error.
        if (filled > 0) co_return filled;
        co_return std::unexpected(*failed_);
      case Opened::ZeroChunk:
        // The reader sees end of stream here; bytes opened before the empty
        // chunk are handed over first.
        if (filled == 0) co_return 0;
        zero_chunk_pending_ = true;
        co_return filled;
      case Opened::NeedMore:
        break;
    }
    // Returns what is ready rather than waiting for the wrapped stream.
    if (filled > 0) co_return filled;

    // The block being assembled (less than one block) moves to the front,
    // so that the read can take a whole batch rather than what is left at
    // the buffer's end; then read. With nothing pending, a plain
    // socket is first awaited without holding a buffer.
    plain_begin_ = plain_end_ = 0;
    // With nothing pending, the indices restart at 0 and the whole capacity is free.
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (base::TcpStream* plain = inner_->as_plain_tcp()) {
        boost::system::error_code ec;
        // Data already queued skips the wait. Otherwise the buffer is released for the duration of
        // an idle wait.
        if (plain->socket().available(ec) == 0) {
          release_in();
          std::tie(ec) = co_await plain->socket().async_wait(
              boost::asio::socket_base::wait_read,
              boost::asio::as_tuple(boost::asio::use_awaitable));
          // A failed wait in the middle of a payload becomes the payload-EOF error, and the phase
          // is reset. Any other phase reports the wait's own error.
          if (ec) {
            if (phase_ != Phase::Payload) co_return std::unexpected(IoError::from_code(ec));
            phase_ = Phase::Length;
            co_return std::unexpected(payload_eof());
          }
        }
      }
      // in_ is null on the first read or after release_in, and the size of this caller's buffer
      // picks the kind.
      if (in_ == nullptr) take_in(buf.size());
    } else if (begin_ > 0) {
      // Reached only with raw bytes pending, so in_ is set. The partial block moves to the front.
      std::memmove(in_, in_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto n = co_await inner_->read_some(std::span(in_ + end_, in_capacity_ - end_));
    // A partial block is discarded. Outside a payload, a zero read is a clean end (0) and an error
    // passes through unchanged.
    if (!n || *n == 0) {
      const bool in_payload = phase_ == Phase::Payload;
      begin_ = end_ = 0;
      if (in_payload) {
        phase_ = Phase::Length;
        co_return std::unexpected(payload_eof());
      }
      if (!n) co_return std::unexpected(std::move(n.error()));
      co_return 0;
    }
    end_ += *n;
  }
}

// Exactly one of bulk and small owns the bytes, and bytes points into it. Destroying the space
// returns the buffer. chunks is 63 or 5.
struct ShadowsocksAeadStream::SealSpace {
  base::BulkIoBufferPtr bulk;
  std::unique_ptr<SealBuffer, SealBufferRecycle> small;
  std::uint8_t* bytes = nullptr;
  std::size_t chunks = 0;
};

// 81915 payload bytes or fewer always get a seal buffer. write_from passes SIZE_MAX so that it
// tries for a bulk buffer every time.
ShadowsocksAeadStream::SealSpace ShadowsocksAeadStream::take_seal_space(std::size_t payload) {
  SealSpace space;
  if (payload > kChunksPerWrite * kWriteChunkPayload &&
      (space.bulk = base::take_bulk_io_buffer())) {
    space.bytes = space.bulk->bytes.data();
    space.chunks = kChunksPerBulkWrite;
  } else {
    space.small.reset(SealBufferCache::take().release());
    space.bytes = space.small->bytes.data();
    space.chunks = kChunksPerWrite;
  }
  return space;
}

// On failure send_salt_ stays set, so a later write draws a new salt and tries again.
IoResult<std::size_t> ShadowsocksAeadStream::put_salt(std::uint8_t* out) {
  if (!send_salt_) return 0;
  const std::size_t salt = salt_length(method_);
  // Drawn again in the (negligible) case that the filter holds it already.
  do {
    random_bytes(std::span(out, salt));
  } while (salts_ && !salts_->insert(std::span<const std::uint8_t>(out, salt)));
  auto key = derive_key(method_, password_, std::span<const std::uint8_t>(out, salt));
  if (!key) return std::unexpected(key.error().to_io_error(IoError::Kind::InvalidData));
  auto cipher = AeadCipher::create(method_, *key, true);
  if (!cipher) return std::unexpected(cipher.error().to_io_error(IoError::Kind::InvalidData));
  write_cipher_ = std::move(*cipher);
  send_salt_ = false;
  return salt;
}

// Each part of up to 16383 bytes becomes a sealed length block (nonce c) followed by the sealed
// payload (nonce c + 1), and the counter advances by 2. For 40000 bytes the parts are 16383, 16383
// and 7234, and the result is 16417 + 16417 + 7268 = 40102. Zero bytes give 0.
IoResult<std::size_t> ShadowsocksAeadStream::seal_chunks(const std::uint8_t* in, bool in_place,
                                                         std::size_t payload, std::uint8_t* out) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < payload;) {
    const std::size_t part = std::min(payload - at, kWriteChunkPayload);
    // Two nonces are used per chunk, so the counter must leave room for c + 1 without wrapping.
    if (write_counter_ >= UINT64_MAX - 1) return std::unexpected(overflow_error());
    if (!write_cipher_.valid()) return std::unexpected(decryption_error());
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(part >> 8),
                                    static_cast<std::uint8_t>(part)};
    std::uint8_t* chunk = out + used;
    // In place, the plaintext lies in chunk k at k × 16417 + 18. That matches write_from's places
    // only because every part but the last is a full 16383 bytes, and a scatter read fills places
    // in order.
    const std::uint8_t* plain = in_place ? chunk + kLengthBlock : in + at;
    if (!write_cipher_.seal(nonce_of(write_counter_), length, chunk) ||
        !write_cipher_.seal(nonce_of(write_counter_ + 1), std::span(plain, part),
                            chunk + kLengthBlock)) {
      return std::unexpected(decryption_error());
    }
    write_counter_ += 2;
    used += kLengthBlock + part + kTagLength;
    at += part;
  }
  return used;
}

// Nothing owed means no call on the wrapped stream. A WriteZero failure is replaced by one with
// its own message, and any other error passes through.
Task<IoResult<void>> ShadowsocksAeadStream::send_sealed(std::span<const std::uint8_t> sealed) {
  if (sealed.empty()) co_return IoResult<void>{};
  auto written = co_await base::write_all(*inner_, sealed);
  if (!written && written.error().kind() == IoError::Kind::WriteZero) {
    co_return std::unexpected(IoError::with_kind(IoError::Kind::WriteZero, "zero-byte write"));
  }
  co_return written;
}

// Returns n, which can be less than buf.size(), and the caller writes the rest. For example,
// 100000 bytes with no bulk buffer free send 81915. A zero-byte write still sends an owed salt,
// because the span then holds the salt.
Task<IoResult<std::size_t>> ShadowsocksAeadStream::write_some(std::span<const std::uint8_t> buf) {
  // Held only while this write is on its way.
  const SealSpace space = take_seal_space(buf.size());
  // The salt sits at the front, and the chunks start right after it.
  const auto salt = put_salt(space.bytes);
  if (!salt) co_return std::unexpected(salt.error());
  const std::size_t n = std::min(buf.size(), space.chunks * kWriteChunkPayload);
  const auto sealed = seal_chunks(buf.data(), false, n, space.bytes + *salt);
  if (!sealed) co_return std::unexpected(sealed.error());
  auto sent = co_await send_sealed(std::span(space.bytes, *salt + *sealed));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return n;
}

// The socket fills the payload places directly, and they are sealed where they lie. head is
// reserved before the read, and put_salt then writes a salt of that same length at the front.
Task<IoResult<std::size_t>> ShadowsocksAeadStream::write_from(base::TcpStream& source) {
  const SealSpace space = take_seal_space(SIZE_MAX);
  // The salt, when we still owe it, goes first: its place is kept free.
  const std::size_t head = send_salt_ ? salt_length(method_) : 0;
  std::array<boost::asio::mutable_buffer, kChunksPerBulkWrite> places;
  // Place k starts at head + k × 16417 + 18 and is 16383 bytes long, leaving room for the length
  // block before it and the tag after it.
  for (std::size_t k = 0; k < space.chunks; ++k) {
    places[k] = boost::asio::buffer(space.bytes + head + k * kWrittenChunk + kLengthBlock,
                                    kWriteChunkPayload);
  }
  auto [ec, n] = co_await source.socket().async_read_some(
      std::span(places.data(), space.chunks), boost::asio::as_tuple(boost::asio::use_awaitable));
  // At the source's end nothing is sealed or sent, and no owed salt goes out.
  if (ec == boost::asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  const auto salt = put_salt(space.bytes);
  if (!salt) co_return std::unexpected(salt.error());
  // The n bytes lie in consecutive places, and seal_chunks overwrites them with ciphertext and
  // tags.
  const auto sealed = seal_chunks(nullptr, true, n, space.bytes + head);
  if (!sealed) co_return std::unexpected(sealed.error());
  auto sent = co_await send_sealed(std::span(space.bytes, head + *sealed));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return n;
}

// Neither call adds anything of its own. Shutdown sends no end marker.
Task<IoResult<void>> ShadowsocksAeadStream::flush() { return inner_->flush(); }

Task<IoResult<void>> ShadowsocksAeadStream::shutdown() { return inner_->shutdown(); }

}  // namespace wayvane::protocol::shadowsocks
