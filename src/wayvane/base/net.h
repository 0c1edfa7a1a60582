// AsyncStream over plain sockets (TCP and Unix-domain).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "wayvane/base/io.h"

namespace wayvane::base {

// A connected TCP socket as an AsyncStream. Vectored writes go out in one
// system call.
class TcpStream final : public AsyncStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  Task<IoResult<void>> flush() override;
  Task<IoResult<void>> shutdown() override;
  Task<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return true; }
  TcpStream* as_plain_tcp() override { return this; }
  // One non-blocking send(2).
  IoResult<std::size_t> write_now(std::span<const std::uint8_t> buf) override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

class UnixStream final : public AsyncStream {
 public:
  explicit UnixStream(boost::asio::local::stream_protocol::socket socket);
  ~UnixStream() override;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  Task<IoResult<void>> flush() override;
  Task<IoResult<void>> shutdown() override;
  Task<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return true; }

  boost::asio::local::stream_protocol::socket& socket() { return socket_; }

 private:
  boost::asio::local::stream_protocol::socket socket_;
};

// Turns off Nagle's algorithm: small request/response exchanges must not wait
// for the peer's delayed acknowledgement. Errors are ignored.
void set_nodelay(boost::asio::ip::tcp::socket& socket);

// Hands `fd`, a TCP socket of `protocol` just made by socket(2) or
// accept4(2) with SOCK_NONBLOCK, to `socket`, which must be closed. Asio is
// told what it would otherwise pay a system call each for: that the
// descriptor is non-blocking already (else it sets it so before its first
// operation), and that it is no duplicate (else it removes it from the epoll
// set before closing it, which closing does anyway). On failure `fd` is
// closed.
boost::system::error_code adopt_nonblocking(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp& protocol, int fd);

}  // namespace wayvane::base
