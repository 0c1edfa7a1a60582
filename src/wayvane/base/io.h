// The byte-stream interface every connection in the system is handled through,
// and the I/O error value its operations report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace wayvane::base {

template <class T>
using Task = boost::asio::awaitable<T>;

// What went wrong with an I/O operation. Either an operating-system error
// (shown as "{strerror} (os error {n})") or a kind with an optional message
// (shown as the message, or the kind's own description when there is none).
// An error raised inside a wrapping stream (TLS, Shadowsocks, ...) travels as
// kind `Other` with that module's message.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    Os,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
  };

  static IoError from_os(int errnum);
  // Maps an Asio/Boost error code: system-category codes become OS errors,
  // end of stream becomes UnexpectedEof, anything else Other with its message.
  static IoError from_code(const boost::system::error_code& ec);
  static IoError other(std::string message);
  static IoError with_kind(Kind kind, std::string message);
  static IoError of_kind(Kind kind);

  // The kind: for an OS error, the kind its errno maps to.
  Kind kind() const;
  std::optional<int> raw_os_error() const;
  // The custom message, when the error was built with one.
  const std::string* message() const { return message_ ? message_.get() : nullptr; }
  std::string to_string() const;

 private:
  IoError(Kind kind, int os, std::shared_ptr<const std::string> message)
      : kind_(kind), os_(os), message_(std::move(message)) {}
  Kind kind_;
  int os_ = 0;
  std::shared_ptr<const std::string> message_;
};

std::string_view io_error_kind_description(IoError::Kind kind);

// Whether an accept that failed so left its listener sound: the process ran
// out of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM),
// which an immediate retry would meet again, so the caller pauses before it
// accepts again.
bool is_resource_exhaustion(const IoError& error);

template <class T>
using IoResult = std::expected<T, IoError>;

class TcpStream;

// An exclusively owned, type-erased, bidirectional byte stream.
//
// Contract:
// - `read_some` fills at most `buf.size()` bytes and completes with how many
//   were placed; 0 (for a non-empty buffer) means end of stream.
// - `write_some` accepts a prefix of `buf` and completes with its length; a
//   stream that can take nothing now waits rather than returning 0.
// - `flush` pushes buffered output towards the peer.
// - `shutdown` flushes and closes the write direction (the peer reads end of
//   stream); reads may go on.
// - One read and one write may be in flight at the same time (the relay
//   drives both directions at once); two concurrent reads (or writes) may not.
// - Every operation honours Asio per-operation cancellation: a cancelled
//   operation abandons its stage (`operation || timer` timeouts rely on it).
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  virtual Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) = 0;
  virtual Task<IoResult<void>> flush() = 0;
  virtual Task<IoResult<void>> shutdown() = 0;
  // Writes from the buffers in order. The default writes only the first
  // non-empty buffer (an empty write when all are empty), which is what every
  // wrapping stream does.
  virtual Task<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  virtual bool is_write_vectored() const { return false; }

  // How many bytes one read or write should move for this stream to work
  // well; 0 when an ordinary socket-sized buffer is right. A stream that
  // frames and seals its bytes asks for a whole frame, and copies between
  // streams use a buffer that large.
  virtual std::size_t preferred_io_size() const { return 0; }

  // Whether write_from works: a stream that transforms what it writes (seals
  // it) may take the bytes straight from a socket into its own buffer.
  virtual bool can_write_from() const { return false; }
  // One read from `source` (what it has, at most one batch) and the write of
  // those bytes to this stream, as write_all would: the count read, 0 at
  // the source's end of stream (nothing is written then). Only when
  // can_write_from().
  virtual Task<IoResult<std::size_t>> write_from(TcpStream& source);

  // The plain TCP socket this stream is, when reading and writing it directly
  // is observably the same as going through the stream (no buffered or
  // transformed bytes). Lets the relay move bytes without user-space copies.
  virtual TcpStream* as_plain_tcp() { return nullptr; }

  // Takes into `buf` bytes the stream already holds in memory, without
  // waiting or doing I/O, and returns how many (0 when it holds none, as
  // most streams do). They are the bytes read_some would give next. Lets a
  // handshake parse a buffered message with no task per field.
  virtual std::size_t read_held(std::span<std::uint8_t> /*buf*/) { return 0; }
  // The bytes read_held gives next, left where they are (a read_held of at
  // most this many takes exactly these): a view valid until the stream is
  // next used, empty when it holds none. Lets a parser find where its
  // message ends before taking it.
  virtual std::span<const std::uint8_t> held() const { return {}; }

  // Writes what the stream takes at once, without waiting or suspending: how
  // many bytes of `buf` it took (0 when it takes none now or cannot write
  // this way, as most streams), or the error the write met. Only while no
  // write is in flight. Lets a short handshake reply go out with no task;
  // write_all sends the rest through write_some. What it took is on its way:
  // it needs no flush().
  virtual IoResult<std::size_t> write_now(std::span<const std::uint8_t> /*buf*/) { return 0; }
};

using StreamPtr = std::unique_ptr<AsyncStream>;

// Reads exactly `buf.size()` bytes; a premature end of stream is the
// UnexpectedEof error "failed to fill whole buffer".
Task<IoResult<void>> read_exact(AsyncStream& stream, std::span<std::uint8_t> buf);
// Writes all of `buf`; a write that takes nothing is the WriteZero error.
Task<IoResult<void>> write_all(AsyncStream& stream, std::span<const std::uint8_t> buf);
// write_all, then flush() unless write_now took all of it at once (a
// handshake reply: one task for both).
Task<IoResult<void>> write_all_flushed(AsyncStream& stream, std::span<const std::uint8_t> buf);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace wayvane::base
