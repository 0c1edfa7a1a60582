/*
 * Opens a UDP association through one SOCKS5 hop. `open_inner` resolves the proxy, connects over
 * TCP, runs UDP ASSOCIATE on that stream, turns the bound reply into a relay endpoint, binds a
 * local UDP socket, and finally spawns a keeper coroutine that owns the TCP stream.
 * `open_socks5_udp_upstream` wraps all of this in one overall timeout. The keeper and the returned
 * value share `opened.token`, which ties the association's lifetime to the control connection.
 */
#include "wayvane/udp/upstream_socks5.h"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/socks/socks5_client.h"

namespace wayvane::udp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Task;
using Error = Socks5UdpUpstreamError;

namespace {

// Builds the "IO error: ..." message from `base::IoError`'s text for the code.
Error io_error(const boost::system::error_code& ec) {
  return Error{fmt::format("IO error: {}", base::IoError::from_code(ec).to_string())};
}

// Only the address of the first result is returned, so the port serves only as the resolver's
// service string. A resolver error and an empty result both become an Error.
Task<std::expected<asio::ip::address, Error>> resolve_first(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // Named: g++ 12 mishandles temporaries inside a co_await expression.
  const std::string service = std::to_string(port);
  auto [ec, results] =
      co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  if (results.empty()) co_return std::unexpected(Error{"IO error: no addresses found"});
  co_return results.begin()->endpoint().address();
}

// Holds the control connection until the proxy says something or goes away,
// the limit passes or the token is cancelled.
Task<void> keep_control_connection(std::unique_ptr<base::TcpStream> stream,
                                   base::CancellationToken token,
                                   std::chrono::steady_clock::duration limit) {
  // One byte is enough: any data, an end of stream or a read error on the control connection
  // completes the read and so ends the wait.
  auto read_one = [](base::TcpStream* s) -> Task<void> {
    std::array<std::uint8_t, 1> byte{};
    (void)co_await s->read_some(byte);
  };
  // The read is bounded first by `limit` and then raced against the token, so whichever of the
  // three comes first ends the wait.
  auto read_task = read_one(stream.get());
  auto bounded = base::with_timeout(limit, std::move(read_task));
  try {
    (void)co_await base::until_cancelled(token, std::move(bounded));
  } catch (...) {
    // Aborted with its flow: the token is cancelled below all the same.
  }
  // The token is cancelled whatever ended the wait. Closing the socket then ends the TCP
  // connection, and by RFC 1928 the proxy ends the association with it.
  token.cancel();
  boost::system::error_code ignored;
  stream->socket().close(ignored);
}

Task<std::expected<Socks5UdpUpstream, Error>> open_inner(Socks5UdpUpstreamConfig config) {
  const auto& hop = config.hop;
  // Exactly one protocol, Socks5, is accepted. For example, "ws+socks5" parses to two protocols
  // and is refused here.
  if (hop.protocols.size() != 1 || hop.protocols.front() != uri::ProtocolSpec::Socks5) {
    co_return std::unexpected(Error{"hop is not a SOCKS5-only hop"});
  }
  auto ex = co_await asio::this_coro::executor;
  // An empty host falls back to the loopback address 127.0.0.1.
  std::string proxy_host = hop.host.empty() ? std::string("127.0.0.1") : hop.host;
  auto proxy_ip = co_await resolve_first(std::move(proxy_host), hop.port);
  if (!proxy_ip) co_return std::unexpected(std::move(proxy_ip.error()));

  tcp::socket socket(ex);
  auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(*proxy_ip, hop.port),
                                                    asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(io_error(connect_ec));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  // `peer` is kept for two later uses: choosing the family of the default announce address, and
  // replacing an unspecified relay address.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  auto stream = std::make_unique<base::TcpStream>(std::move(socket));

  std::optional<protocol::socks::Socks5Credentials> credentials;
  if (hop.credentials) {
    credentials =
        protocol::socks::Socks5Credentials{hop.credentials->username, hop.credentials->password};
  }
  // Without an address to announce: all zeros, in the family the proxy is
  // reached in (a proxy reached over IPv6 may refuse an IPv4 address with
  // REP 0x08).
  const auto announce = config.announce.value_or(
      peer.address().is_v6() ? protocol::socks::SocksAddr::ipv6({}, 0)
                             : protocol::socks::SocksAddr::ipv4({0, 0, 0, 0}, 0));
  // Credentials, when present, are handed to the negotiation. The returned bound address is the
  // relay to which datagrams are sent.
  auto bound = co_await protocol::socks::socks5_udp_associate(*stream, announce, credentials);
  if (!bound)
    co_return std::unexpected(Error{fmt::format("SOCKS5: {}", bound.error().to_string())});

  asio::ip::address relay_ip;
  switch (bound->type()) {
    case protocol::socks::SocksAddr::Type::IPv4:
      relay_ip = asio::ip::address_v4(bound->ipv4_bytes());
      break;
    case protocol::socks::SocksAddr::Type::IPv6:
      relay_ip = asio::ip::address_v6(bound->ip_bytes());
      break;
    // A relay given as a name is resolved here, using the reply's port as the service.
    case protocol::socks::SocksAddr::Type::Domain: {
      std::string name = bound->name();
      auto resolved = co_await resolve_first(std::move(name), bound->port());
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      relay_ip = *resolved;
      break;
    }
  }
  // A proxy bound to the unspecified address relays on the address we
  // reached it at.
  if (relay_ip.is_unspecified()) relay_ip = peer.address();

  const udp::endpoint relay_addr(relay_ip, bound->port());
  // The socket sends to the relay address: an unspecified local address is
  // taken in its family.
  auto local = config.local_addr;
  if (local.address().is_unspecified() && local.protocol() != relay_addr.protocol()) {
    local = udp::endpoint(relay_addr.protocol(), local.port());
  }
  auto udp_socket = std::make_shared<udp::socket>(ex);
  // Bind runs only if open succeeded. A failure of either returns, and the socket is destroyed
  // with the coroutine frame.
  udp_socket->open(local.protocol(), ec);
  if (!ec) udp_socket->bind(local, ec);
  if (ec) co_return std::unexpected(io_error(ec));

  Socks5UdpUpstream opened;
  opened.relay_addr = relay_addr;
  opened.socket = std::move(udp_socket);
  opened.upstream = config.upstream;
  // The keeper is spawned last, after every step that can fail, so a failed opening never starts
  // one. It receives the stream by move and the token in the result.
  opened.keeper = base::spawn(
      ex, keep_control_connection(std::move(stream), opened.token, config.keeper_limit));
  co_return std::move(opened);
}

}  // namespace

Task<std::expected<Socks5UdpUpstream, Error>> open_socks5_udp_upstream(
    Socks5UdpUpstreamConfig config) {
  // The limit is read before `config` is moved into `open_inner`.
  const auto limit = config.timeout;
  auto inner = open_inner(std::move(config));
  auto opened = co_await base::with_timeout(limit, std::move(inner));
  // An empty result from `with_timeout` is reported as "timed out". An inner error passes through
  // inside `*opened`.
  if (!opened) co_return std::unexpected(Error{"timed out"});
  co_return std::move(*opened);
}

}  // namespace wayvane::udp
