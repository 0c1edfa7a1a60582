/*
 * Accepts TCP connections on a listening socket and, for a connection the packet filter
 * redirected, recovers the address its client first dialled by querying the kernel on the
 * connected socket. bind opens the socket, sets address reuse, binds and listens, and stops at the
 * first error. accept yields each stream with its peer address and Nagle disabled.
 * get_original_destination does not use the listener: the caller passes the accepted socket's
 * descriptor, and the IPv4 level is asked before the IPv6 one.
 */
#include "wayvane/server/listener/transparent.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace wayvane::server::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::IoError;

namespace {

// The netfilter original-destination option (SO_ORIGINAL_DST; the IPv6
// table answers the same number at the IPv6 level).
constexpr int kOriginalDstOption = 80;
constexpr int kLevelIpv4 = 0;   // SOL_IP
constexpr int kLevelIpv6 = 41;  // SOL_IPV6

// Reads the option into a buffer large enough for either socket address form and decodes it by the
// standard sockaddr layout. The family sits in the first two bytes in host order, and the port in
// bytes 2 and 3 in network order (bytes 0x1F, 0x90 give 8080). The address starts at offset 4 for
// IPv4 and at offset 8 for IPv6. A failed call, a short answer or another family yields nothing.
std::optional<tcp::endpoint> query_original_destination(int fd, int level) {
  std::array<std::uint8_t, 128> buf{};
  // On entry this holds the buffer's size; the kernel overwrites it with the length it wrote,
  // which the family checks below compare.
  socklen_t len = buf.size();
  if (::getsockopt(fd, level, kOriginalDstOption, buf.data(), &len) != 0) return std::nullopt;
  std::uint16_t family = 0;
  std::memcpy(&family, buf.data(), sizeof family);
  const std::uint16_t port = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
  // 16 and 28 are the sizes of the IPv4 and IPv6 socket address structures, so a shorter answer is
  // never read as an address.
  if (family == AF_INET && len >= 16) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), buf.data() + 4, bytes.size());
    return tcp::endpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == AF_INET6 && len >= 28) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), buf.data() + 8, bytes.size());
    // Flow information and scope id of the reply are not carried over.
    return tcp::endpoint(asio::ip::address_v6(bytes, 0), port);
  }
  return std::nullopt;
}

}  // namespace

std::string TransparentError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // An Io error built without a stored IoError still prints the prefix, followed by empty
      // text.
      return fmt::format("I/O error: {}", io_ ? io_->to_string() : std::string());
    case Kind::Unsupported:
      return "transparent proxy is not supported on this platform";
    case Kind::NoOriginalDestination:
      return "no original destination found for this connection";
    case Kind::PrivilegeRequired:
      return "privilege required for transparent proxy";
  }
  return {};
}

// Moving a listener moves only this pointer, so the acceptor object itself keeps one address.
TransparentListener::TransparentListener(tcp::acceptor acceptor)
    : acceptor_(std::make_unique<tcp::acceptor>(std::move(acceptor))) {}

base::IoResult<TransparentListener> TransparentListener::bind(const base::Executor& ex,
                                                              const tcp::endpoint& addr) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return TransparentListener(std::move(acceptor));
}

base::IoResult<tcp::endpoint> TransparentListener::local_addr() const {
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return ep;
}

// A failed accept, or a peer address that can no longer be read, ends only this call with the
// error; the acceptor stays open for the next call.
base::Task<base::IoResult<AcceptedTransparent>> TransparentListener::accept() {
  auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  boost::system::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return std::unexpected(IoError::from_code(peer_ec));
  base::set_nodelay(socket);
  co_return AcceptedTransparent{std::make_unique<base::TcpStream>(std::move(socket)), peer};
}

// The errno of both queries is discarded, so every failure, including a descriptor that is not a
// socket, reports NoOriginalDestination rather than Io.
std::expected<tcp::endpoint, TransparentError> get_original_destination(int fd) {
  if (auto v4 = query_original_destination(fd, kLevelIpv4)) return *v4;
  if (auto v6 = query_original_destination(fd, kLevelIpv6)) return *v6;
  return std::unexpected(TransparentError(TransparentError::Kind::NoOriginalDestination));
}

}  // namespace wayvane::server::listener
