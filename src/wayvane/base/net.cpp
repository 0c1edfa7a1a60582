/*
 * Adapts connected TCP and Unix-domain sockets to AsyncStream. Both classes forward reading,
 * writing, vectored writing and shutdown to the same socket templates. Those templates await Asio
 * with errors returned as values and turn them into IoResult. Flush completes at once, as nothing
 * is buffered here. TcpStream also offers write_now, a single send(2) that never waits, while
 * adopt_nonblocking and set_nodelay prepare raw TCP sockets before they are wrapped.
 */
#include "wayvane/base/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>

namespace wayvane::base {

namespace asio = boost::asio;

namespace {

// Completions come back as an (error_code, value) tuple instead of throwing, so every error can be
// turned into an IoError.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
Task<IoResult<std::size_t>> socket_read(Socket& s, std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without touching the socket, the same value that end of stream gives
  // below.
  if (buf.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  // The peer's orderly close is reported as a read of 0 bytes, not as an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  co_return n;
}

template <class Socket>
Task<IoResult<std::size_t>> socket_write(Socket& s, std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await s.async_write_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  co_return n;
}

template <class Socket>
Task<IoResult<std::size_t>> socket_write_vectored(
    Socket& s, std::span<const std::span<const std::uint8_t>> bufs) {
  // Gather at most 64 buffers per call, like writev's usual batch.
  std::array<asio::const_buffer, 64> seq;
  std::size_t count = 0;
  // Empty spans are dropped and buffers past the 64th are left out. The byte count returned tells
  // the caller how far the write got: with 70 buffers, at most the bytes of the first 64 are sent.
  for (auto b : bufs) {
    if (count == seq.size()) break;
    if (!b.empty()) seq[count++] = asio::const_buffer(b.data(), b.size());
  }
  if (count == 0) co_return std::size_t{0};
  auto [ec, n] = co_await s.async_write_some(std::span(seq.data(), count), kTuple);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  co_return n;
}

template <class Socket>
IoResult<void> socket_shutdown(Socket& s) {
  boost::system::error_code ec;
  // Half-closes: only the sending side ends, so the peer's remaining data can still be read. A
  // socket the peer has already disconnected reports not_connected, which counts as done.
  s.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) return std::unexpected(IoError::from_code(ec));
  return {};
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
TcpStream::~TcpStream() = default;

Task<IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  return socket_read(socket_, buf);
}
Task<IoResult<std::size_t>> TcpStream::write_some(std::span<const std::uint8_t> buf) {
  return socket_write(socket_, buf);
}
Task<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }
Task<IoResult<void>> TcpStream::shutdown() { co_return socket_shutdown(socket_); }

IoResult<std::size_t> TcpStream::write_now(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    // As Asio sends: no SIGPIPE, errors as system error codes.
    const ssize_t n =
        ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The socket buffer is full: 0 bytes are taken, and it is left to the caller to write
    // asynchronously instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(IoError::from_code({errno, boost::system::system_category()}));
  }
}
Task<IoResult<std::size_t>> TcpStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  return socket_write_vectored(socket_, bufs);
}

UnixStream::UnixStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
UnixStream::~UnixStream() = default;

Task<IoResult<std::size_t>> UnixStream::read_some(std::span<std::uint8_t> buf) {
  return socket_read(socket_, buf);
}
Task<IoResult<std::size_t>> UnixStream::write_some(std::span<const std::uint8_t> buf) {
  return socket_write(socket_, buf);
}
Task<IoResult<void>> UnixStream::flush() { co_return IoResult<void>{}; }
Task<IoResult<void>> UnixStream::shutdown() { co_return socket_shutdown(socket_); }
Task<IoResult<std::size_t>> UnixStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  return socket_write_vectored(socket_, bufs);
}

namespace {

// Asio keeps what it knows of a socket's blocking mode in its implementation
// state, reachable only through the protected `impl_` of basic_socket.
struct SocketState : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& of(asio::ip::tcp::socket& socket) {
    // A pointer to the protected member, formed through the derived class, can be applied to a
    // plain tcp::socket, which is never actually a SocketState.
    constexpr auto impl = &SocketState::impl_;
    return (socket.*impl).get_implementation().state_;
  }
};

}  // namespace

boost::system::error_code adopt_nonblocking(asio::ip::tcp::socket& socket,
                                            const asio::ip::tcp& protocol, int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::of(socket);
  // Internal only, as native_non_blocking(true) would set it: synchronous
  // operations on the socket still block as the user expects.
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  return ec;
}

void set_nodelay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace wayvane::base
