/*
 * Turns errno values and Asio error codes into IoError values and gives each error its text, and
 * supplies the shared stream loops. An OS error keeps only its raw number; kind() maps that number
 * through kind_of_errno each time it is asked, and to_string uses os_error_text for it. read_exact
 * and write_all repeat read_some or write_some until the span is used up, and a zero count becomes
 * UnexpectedEof or WriteZero. write_all first offers the bytes to write_now, which does not
 * suspend, and sends only what is left through write_some.
 */
#include "wayvane/base/io.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>

#include "wayvane/base/text.h"

namespace wayvane::base {

namespace asio = boost::asio;

namespace {

// Used only by kind() for an Os error. An errno without a case here becomes Other, and
// raw_os_error() is then the only way to see which errno it was.
IoError::Kind kind_of_errno(int e) {
  using K = IoError::Kind;
  switch (e) {
    case ENOENT:
      return K::NotFound;
    case EPERM:
    case EACCES:
      return K::PermissionDenied;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ENOTCONN:
      return K::NotConnected;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case EPIPE:
      return K::BrokenPipe;
    case EEXIST:
      return K::AlreadyExists;
    case EAGAIN:
      return K::WouldBlock;
    case EINVAL:
      return K::InvalidInput;
    case ETIMEDOUT:
      return K::TimedOut;
    case EINTR:
      return K::Interrupted;
    case ENOMEM:
      return K::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP:
      return K::Unsupported;
    default:
      return K::Other;
  }
}

}  // namespace

std::string_view io_error_kind_description(IoError::Kind kind) {
  using K = IoError::Kind;
  switch (kind) {
    case K::Os:
      return "os error";
    case K::NotFound:
      return "entity not found";
    case K::PermissionDenied:
      return "permission denied";
    case K::ConnectionRefused:
      return "connection refused";
    case K::ConnectionReset:
      return "connection reset";
    case K::ConnectionAborted:
      return "connection aborted";
    case K::NotConnected:
      return "not connected";
    case K::AddrInUse:
      return "address in use";
    case K::AddrNotAvailable:
      return "address not available";
    case K::BrokenPipe:
      return "broken pipe";
    case K::AlreadyExists:
      return "entity already exists";
    case K::WouldBlock:
      return "operation would block";
    case K::InvalidInput:
      return "invalid input parameter";
    case K::InvalidData:
      return "invalid data";
    case K::TimedOut:
      return "timed out";
    case K::WriteZero:
      return "write zero";
    case K::Interrupted:
      return "operation interrupted";
    case K::Unsupported:
      return "unsupported";
    case K::UnexpectedEof:
      return "unexpected end of file";
    case K::OutOfMemory:
      return "out of memory";
    case K::Other:
      return "other error";
  }
  // Reached only when the kind holds a value outside the enumerators, because every enumerator
  // returns inside the switch.
  return "other error";
}

bool is_resource_exhaustion(const IoError& error) {
  const auto os = error.raw_os_error();
  // Only an Os error carries an errno. An error built with a kind, even OutOfMemory from
  // with_kind, yields nullopt here and so counts as false.
  return os && (*os == EMFILE || *os == ENFILE || *os == ENOBUFS || *os == ENOMEM);
}

IoError IoError::from_os(int errnum) { return IoError(Kind::Os, errnum, nullptr); }

IoError IoError::from_code(const boost::system::error_code& ec) {
  // Checked first because Asio's end of stream is not a system-category code; without this line it
  // would fall through to Other with its message.
  if (ec == boost::asio::error::eof) return of_kind(Kind::UnexpectedEof);
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    // On POSIX, system and generic codes hold the errno itself, so kind() and to_string() treat
    // them like any other OS error.
    return from_os(ec.value());
  }
  return other(ec.message());
}

IoError IoError::other(std::string message) {
  // The message is shared, so copying an IoError copies a pointer and not the string.
  return IoError(Kind::Other, 0, std::make_shared<const std::string>(std::move(message)));
}

IoError IoError::with_kind(Kind kind, std::string message) {
  return IoError(kind, 0, std::make_shared<const std::string>(std::move(message)));
}

IoError IoError::of_kind(Kind kind) { return IoError(kind, 0, nullptr); }

// For example, from_os(ECONNRESET).kind() gives ConnectionReset, while raw_os_error() still gives
// the number.
IoError::Kind IoError::kind() const { return kind_ == Kind::Os ? kind_of_errno(os_) : kind_; }

std::optional<int> IoError::raw_os_error() const {
  if (kind_ == Kind::Os) return os_;
  return std::nullopt;
}

std::string IoError::to_string() const {
  if (kind_ == Kind::Os) return os_error_text(os_);
  if (message_) return *message_;
  return std::string(io_error_kind_description(kind_));
}

Task<IoResult<std::size_t>> AsyncStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  // For the buffers {empty, 5 bytes, 3 bytes}, only the 5-byte buffer is offered, and the result
  // is at most 5.
  for (auto buf : bufs) {
    if (!buf.empty()) co_return co_await write_some(buf);
  }
  co_return co_await write_some({});
}

Task<IoResult<std::size_t>> AsyncStream::write_from(TcpStream&) {
  co_return std::unexpected(IoError::with_kind(IoError::Kind::Unsupported, "write_from"));
}

Task<IoResult<void>> read_exact(AsyncStream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // By the stream contract, 0 from a non-empty buffer means end of stream, so stopping before
    // the buffer is full is an error.
    if (*n == 0) {
      co_return std::unexpected(
          IoError::with_kind(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    }
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

namespace {

Task<IoResult<void>> write_all_then(AsyncStream& stream, std::span<const std::uint8_t> buf,
                                    bool flush) {
  // A socket with room takes a short write at once, with no operation to
  // set up. (A cancelled caller never gets here: awaiting write_all threw.)
  auto now = stream.write_now(buf);
  if (!now) co_return std::unexpected(std::move(now.error()));
  // The nonzero test keeps an empty buffer off this path. A reply that write_now took whole
  // returns without calling flush().
  if (*now != 0 && *now == buf.size()) {
    // Then the caller goes on after the handlers already waiting, as after
    // Asio's own immediate write: going on at once, it would mostly read
    // the peer's answer before it can have come (one more failed recv(2)
    // per handshake reply, which costs more than the write saved).
    co_await asio::post(co_await asio::this_coro::executor, asio::deferred);
    co_return IoResult<void>{};
  }
  // For example, a 100-byte reply of which write_now took 60 sends the remaining 40 through
  // write_some.
  buf = buf.subspan(*now);
  while (!buf.empty()) {
    auto n = co_await stream.write_some(buf);
    if (!n) co_return std::unexpected(n.error());
    // write_some is required to wait rather than return 0. Without this check a zero would make
    // the loop spin forever.
    if (*n == 0) {
      co_return std::unexpected(
          IoError::with_kind(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    buf = buf.subspan(*n);
  }
  // Reached only after the write_some path or for an empty buffer, so the bytes sent at once by
  // write_now never lead to a flush.
  if (flush) co_return co_await stream.flush();
  co_return IoResult<void>{};
}

}  // namespace

Task<IoResult<void>> write_all(AsyncStream& stream, std::span<const std::uint8_t> buf) {
  // Returns the coroutine's task unstarted. The caller's bytes are read only while that task is
  // awaited, so they must stay alive until then.
  return write_all_then(stream, buf, false);
}

Task<IoResult<void>> write_all_flushed(AsyncStream& stream, std::span<const std::uint8_t> buf) {
  return write_all_then(stream, buf, true);
}

}  // namespace wayvane::base
