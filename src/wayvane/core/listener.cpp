#include "wayvane/core/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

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

namespace {

// Takes a connection that already waits in the backlog; would_block when
// there is none (the listening socket is non-blocking). A connection the
// client gave up before it was taken is skipped, as an asynchronous accept
// does.
boost::system::error_code accept_waiting(tcp::acceptor& acceptor, tcp::socket& socket,
                                         tcp::endpoint& peer) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return {errno, boost::system::system_category()};
    }
    const std::size_t size = std::min<std::size_t>(length, peer.capacity());
    std::memcpy(peer.data(), &addr, size);
    peer.resize(size);
    return base::adopt_nonblocking(socket, peer.protocol(), fd);
  }
}

}  // namespace

struct TcpListener::Stopper {
  std::mutex mu;
  int fd = -1;  // -1 once the socket is closed (or about to be)
};

TcpListener::TcpListener(tcp::acceptor acceptor, std::vector<ProtocolId> protocols,
                         std::chrono::milliseconds handshake_timeout, std::size_t limit,
                         base::CancellationToken token)
    : acceptor_(std::make_unique<tcp::acceptor>(std::move(acceptor))),
      protocols_(std::move(protocols)),
      handshake_timeout_(handshake_timeout),
      semaphore_(base::AsyncSemaphore::create(limit)),
      token_(std::move(token)),
      stopper_(std::make_shared<Stopper>()) {
  boost::system::error_code ignored;
  bound_ = acceptor_->local_endpoint(ignored);
  stopper_->fd = acceptor_->native_handle();
  // A listening socket that is shut down accepts nothing more, and the
  // kernel wakes whoever waits on it.
  stop_on_cancel_ = token_.on_cancel([stopper = stopper_] {
    std::lock_guard lock(stopper->mu);
    if (stopper->fd >= 0) ::shutdown(stopper->fd, SHUT_RD);
  });
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    disarm();
    acceptor_ = std::move(other.acceptor_);
    bound_ = other.bound_;
    protocols_ = std::move(other.protocols_);
    handshake_timeout_ = other.handshake_timeout_;
    semaphore_ = std::move(other.semaphore_);
    token_ = std::move(other.token_);
    stopper_ = std::move(other.stopper_);
    stop_on_cancel_ = std::move(other.stop_on_cancel_);
  }
  return *this;
}

TcpListener::~TcpListener() { disarm(); }

// Before the socket closes: a late cancellation must not shut down a
// descriptor number that may already belong to another socket.
void TcpListener::disarm() {
  if (!stopper_) return;
  std::lock_guard lock(stopper_->mu);
  stopper_->fd = -1;
}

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
  // Accepting tries the backlog first and must not block when it is empty.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  // Accepted sockets inherit TCP_NODELAY from the listening socket (Linux),
  // which saves a setsockopt(2) per connection. Best effort, as on a socket.
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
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

  // A free slot and a connection already waiting in the backlog (the usual
  // case on a busy listener) are taken at once; only a wait races the token.
  std::optional<base::SemaphorePermit> permit = semaphore_->try_acquire();
  if (!permit) {
    auto permit_or_stop = co_await base::first_of(semaphore_->acquire(), token_.cancelled());
    if (permit_or_stop.index() == 1) co_return std::unexpected(cancelled());
    auto acquired = std::move(std::get<0>(permit_or_stop));
    if (!acquired) co_return std::unexpected(IoError::other("semaphore closed"));
    permit = std::move(*acquired);
  }

  // The peer address is the one accept(2) reported: asking the socket later
  // fails once a client has already reset the connection. A cancelled token
  // has shut the socket down, which ends the wait with an error.
  tcp::endpoint peer;
  boost::system::error_code ec;
  tcp::socket socket(acceptor_->get_executor());
  // Waiting for readiness and then taking the connection costs one accept(2)
  // per connection; an asynchronous accept would first try (and fail) once
  // more on its own.
  for (;;) {
    ec = accept_waiting(*acceptor_, socket, peer);
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    std::tie(ec) = co_await acceptor_->async_wait(tcp::acceptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  if (ec && token_.is_cancelled()) co_return std::unexpected(cancelled());
  if (ec) co_return std::unexpected(IoError::from_code(ec));

  // A listener bound to one address receives every connection there: only
  // a wildcard bind needs to ask the socket.
  tcp::endpoint local = bound_;
  if (local.address().is_unspecified()) {
    boost::system::error_code local_ec;
    local = socket.local_endpoint(local_ec);
    if (local_ec) co_return std::unexpected(IoError::from_code(local_ec));
  }
  AcceptedConnection conn;
  conn.stream = std::make_unique<PermitStream>(std::make_unique<base::TcpStream>(std::move(socket)),
                                               std::move(*permit));
  conn.peer = peer;
  conn.local = local;
  co_return conn;
}

}  // namespace wayvane::core
