#include "wayvane/core/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"

namespace wayvane::core {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::IoError;
using base::Task;

Task<base::IoResult<std::size_t>> PermitStream::read_some(std::span<std::uint8_t> buf) {
  return inner_->read_some(buf);
}
Task<base::IoResult<std::size_t>> PermitStream::write_some(std::span<const std::uint8_t> buf) {
  return inner_->write_some(buf);
}
Task<base::IoResult<void>> PermitStream::flush() { return inner_->flush(); }
Task<base::IoResult<void>> PermitStream::shutdown() { return inner_->shutdown(); }

TcpListener::TcpListener(tcp::acceptor acceptor, std::vector<ProtocolId> protocols,
                         std::chrono::milliseconds handshake_timeout, std::size_t limit,
                         base::CancellationToken token)
    : acceptor_(std::make_unique<tcp::acceptor>(std::move(acceptor))),
      protocols_(std::move(protocols)),
      handshake_timeout_(handshake_timeout),
      semaphore_(base::AsyncSemaphore::create(limit)),
      token_(std::move(token)) {}

std::expected<TcpListener, IoError> TcpListener::bind(const base::Executor& ex,
                                                      const tcp::endpoint& addr,
                                                      std::vector<ProtocolId> protocols,
                                                      std::chrono::milliseconds handshake_timeout,
                                                      std::size_t connection_limit,
                                                      base::CancellationToken token) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return TcpListener(std::move(acceptor), std::move(protocols), handshake_timeout, connection_limit,
                     std::move(token));
}

std::expected<tcp::endpoint, IoError> TcpListener::local_addr() const {
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return ep;
}

Task<std::expected<AcceptedConnection, IoError>> TcpListener::accept() {
  const auto cancelled = [] { return IoError::other("listener cancelled"); };
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());

  auto permit_or_stop = co_await base::first_of(semaphore_->acquire(), token_.cancelled());
  if (permit_or_stop.index() == 1) co_return std::unexpected(cancelled());
  auto permit = std::move(std::get<0>(permit_or_stop));
  if (!permit) co_return std::unexpected(IoError::other("semaphore closed"));

  // The peer address is the one accept(2) reported: asking the socket later
  // fails once a client has already reset the connection.
  tcp::endpoint peer;
  auto accept_op = [this, &peer]() -> Task<std::pair<boost::system::error_code, tcp::socket>> {
    auto [ec, socket] = co_await acceptor_->async_accept(peer, asio::as_tuple(asio::use_awaitable));
    co_return std::make_pair(ec, std::move(socket));
  };
  auto accepted = co_await base::first_of(accept_op(), token_.cancelled());
  if (accepted.index() == 1) co_return std::unexpected(cancelled());
  auto [ec, socket] = std::move(std::get<0>(accepted));
  if (ec) co_return std::unexpected(IoError::from_code(ec));

  boost::system::error_code local_ec;
  auto local = socket.local_endpoint(local_ec);
  if (local_ec) co_return std::unexpected(IoError::from_code(local_ec));
  base::set_nodelay(socket);
  AcceptedConnection conn;
  conn.stream = std::make_unique<PermitStream>(std::make_unique<base::TcpStream>(std::move(socket)),
                                               std::move(*permit));
  conn.peer = peer;
  conn.local = local;
  co_return conn;
}

}  // namespace wayvane::core
