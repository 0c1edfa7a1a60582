// A UDP association of our own on a SOCKS5 proxy (RFC 1928 UDP ASSOCIATE,
// RFC 1929 credentials): the relay address learnt from the reply, a local
// UDP socket to send from, and a keeper task that holds the TCP control
// connection for as long as the association is to live.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/socks/udp_codec.h"
#include "wayvane/uri/uri.h"

namespace wayvane::udp {

struct Socks5UdpUpstreamConfig {
  uri::ProxyHopSpec hop;  // one hop, its only protocol SOCKS5
  // The whole opening (lookup, connect, negotiation, UDP ASSOCIATE).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  // The local UDP socket's address; an unspecified one is taken in the
  // family of the proxy's relay address.
  boost::asio::ip::udp::endpoint local_addr{boost::asio::ip::address_v4::any(), 0};
  core::UpstreamId upstream{""};
  // DST.ADDR/DST.PORT of the request; when absent all zeros, 0.0.0.0:0 for
  // a proxy reached over IPv4 and [::]:0 for one reached over IPv6.
  std::optional<protocol::socks::SocksAddr> announce;
  // The keeper closes the control connection at the latest after this long.
  std::chrono::steady_clock::duration keeper_limit = std::chrono::seconds(300);
};

struct Socks5UdpUpstream {
  boost::asio::ip::udp::endpoint relay_addr;
  // Bound to `local_addr`, not connected.
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  core::UpstreamId upstream{""};
  // Cancelled when the keeper ends (the proxy then ends the association);
  // cancelling it ends the keeper.
  base::CancellationToken token;
  base::TaskHandle keeper;
};

// Why an opening failed: "timed out", "IO error: ...", "SOCKS5 ...". No
// caller shows it to users.
struct Socks5UdpUpstreamError {
  std::string message;
};

// Opens the association within `timeout`; a failure leaves no connection or
// socket behind. The keeper runs on the caller's executor and ends on one
// byte or the end of the control stream, after `keeper_limit`, or when the
// token is cancelled; it then cancels the token and closes the connection.
base::Task<std::expected<Socks5UdpUpstream, Socks5UdpUpstreamError>> open_socks5_udp_upstream(
    Socks5UdpUpstreamConfig config);

}  // namespace wayvane::udp
