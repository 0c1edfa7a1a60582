/*
 * Opens outbound TCP connections. A literal IP target is connected directly. A domain is resolved
 * with getaddrinfo on the blocking pool, and only its first address is tried, after a rebinding
 * check. Connecting is split in two: start_connect issues a non-blocking connect(2) and polls
 * once, yielding either a finished stream or a PendingConnect. finish_connect then waits for
 * writability and reads SO_ERROR. Each stream returned gets set_nodelay before it is wrapped in a
 * TcpStream.
 */
#include "wayvane/core/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "wayvane/base/blocking.h"
#include "wayvane/base/net.h"

namespace wayvane::core {

namespace asio = boost::asio;
using asio::ip::tcp;

base::Task<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_host(
    std::string host, std::uint16_t port) {
  // A named local, not a temporary inside the co_await (see base/sync.cpp).
  auto lookup = [host = std::move(host),
                 port]() -> std::expected<std::vector<tcp::endpoint>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) {
      // With EAI_SYSTEM the cause is in errno, not in the resolver's own code, so gai_strerror
      // would say nothing useful.
      std::string detail = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
      return std::unexpected("failed to lookup address information: " + detail);
    }
    std::vector<tcp::endpoint> out;
    for (auto* ai = result; ai != nullptr; ai = ai->ai_next) {
      // Only IPv4 and IPv6 entries are kept; their sockaddr is copied byte for byte into the
      // endpoint, whose size is then set to ai_addrlen.
      if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.push_back(ep);
      }
    }
    ::freeaddrinfo(result);
    // The endpoints were copied by value, so nothing returned points into the list freed just
    // above.
    return out;
  };
  co_return co_await base::spawn_blocking(std::move(lookup));
}

namespace {

std::unexpected<ConnectError> connect_failed(const boost::system::error_code& ec) {
  return std::unexpected(ConnectError::io(base::IoError::from_code(ec)));
}

base::StreamPtr connected(tcp::socket socket) {
  base::set_nodelay(socket);
  return std::make_unique<base::TcpStream>(std::move(socket));
}

}  // namespace

std::expected<ConnectStart, ConnectError> start_connect(const boost::asio::any_io_executor& ex,
                                                        const tcp::endpoint& endpoint) {
  tcp::socket socket(ex);
  // The descriptor is made non-blocking from the start, so connect(2) returns at once
  // (EINPROGRESS) instead of holding the thread.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) return connect_failed({errno, boost::system::system_category()});
  boost::system::error_code ec = base::adopt_nonblocking(socket, endpoint.protocol(), fd);
  if (ec) return connect_failed(ec);
  int rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  // An interrupted connect(2) is simply issued again.
  while (rc != 0 && errno == EINTR) {
    rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  // rc == 0 means connected at once; EINPROGRESS means under way; any other errno fails the
  // attempt here.
  if (rc != 0 && errno != EINPROGRESS)
    return connect_failed({errno, boost::system::system_category()});
  if (rc != 0) {
    // A nearby target (loopback above all) has usually answered by the time
    // connect(2) returns: look before waiting for writability.
    // Writable without an error or hang-up condition is a finished connect:
    // the socket's error then needs no second look.
    pollfd ready{fd, POLLOUT, 0};
    // A timeout of 0 makes poll(2) look without waiting; exactly one ready descriptor counts as
    // settled.
    const bool settled = ::poll(&ready, 1, 0) == 1;
    if (!settled) return ConnectStart(PendingConnect{std::move(socket)});
    // Error, hang-up or no POLLOUT: SO_ERROR decides. If it reads 0, the socket is treated as
    // connected.
    if ((ready.revents & (POLLERR | POLLHUP)) != 0 || (ready.revents & POLLOUT) == 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) return connect_failed({error, boost::system::system_category()});
    }
  }
  return ConnectStart(connected(std::move(socket)));
}

base::Task<std::expected<base::StreamPtr, ConnectError>> finish_connect(PendingConnect pending) {
  // as_tuple delivers the wait's error as a value, so a cancelled wait comes back as an error code
  // rather than an exception.
  auto [ec] = co_await pending.socket.async_wait(asio::socket_base::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return connect_failed(ec);
  int error = 0;
  socklen_t length = sizeof error;
  // Writability also follows a failed connect; SO_ERROR holds the connect's actual outcome.
  if (::getsockopt(pending.socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) co_return connect_failed({error, boost::system::system_category()});
  co_return connected(std::move(pending.socket));
}

namespace {

base::Task<std::expected<base::StreamPtr, ConnectError>> connect_endpoint(tcp::endpoint endpoint) {
  auto started = start_connect(co_await asio::this_coro::executor, endpoint);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Only an attempt still under way is awaited; a socket that connected at once is returned
  // directly.
  if (auto* pending = std::get_if<PendingConnect>(&*started)) {
    co_return co_await finish_connect(std::move(*pending));
  }
  co_return std::move(std::get<base::StreamPtr>(*started));
}

}  // namespace

base::Task<std::expected<base::StreamPtr, ConnectError>> DirectConnector::connect(
    const TargetAddr& target) const {
  if (target.host.is_ip()) {
    co_return co_await connect_endpoint(tcp::endpoint(target.host.ip(), target.port));
  }
  auto resolved = co_await resolve_host(target.host.domain(), target.port);
  if (!resolved) co_return std::unexpected(ConnectError::dns(resolved.error()));
  if (resolved->empty()) co_return std::unexpected(ConnectError::dns("no addresses found"));
  const tcp::endpoint first = resolved->front();
  // Only the first resolved address is checked and tried; a refused one fails the whole connect,
  // with no fallback to later addresses.
  if (is_dns_rebinding_risk(first.address())) {
    co_return std::unexpected(ConnectError::reserved_address(first.address()));
  }
  co_return co_await connect_endpoint(first);
}

}  // namespace wayvane::core
