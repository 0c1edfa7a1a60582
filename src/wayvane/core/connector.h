// The only way the system opens an outbound TCP connection: a direct connect
// to a target, with a guard against names that resolve into private or
// reserved address space.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"

namespace wayvane::core {

// Contract: `connect` has no time limit of its own (callers bound it) and never
// retries. A literal IP target is connected as is; a domain is resolved on the
// blocking pool, only its first address is tried, and that address is refused
// (ConnectError::ReservedAddress) when it is private or reserved. Cancelling
// the operation abandons a pending resolution or connect.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Task<std::expected<base::StreamPtr, ConnectError>> connect(
      const TargetAddr& target) const = 0;
};

class DirectConnector final : public Connector {
 public:
  base::Task<std::expected<base::StreamPtr, ConnectError>> connect(
      const TargetAddr& target) const override;
};

// A connect to an address begun without waiting: connect(2), and poll(2)
// for one that is still under way (a nearby target, loopback above all, has
// mostly answered by then). Either the connected stream or a socket still
// connecting, which finish_connect waits for; or the error met. Lets a
// caller bound only the wait by a timeout, and no task at all when there is
// none. DirectConnector::connect of a literal address is the two in turn.
struct PendingConnect {
  boost::asio::ip::tcp::socket socket;
};
using ConnectStart = std::variant<base::StreamPtr, PendingConnect>;
std::expected<ConnectStart, ConnectError> start_connect(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& endpoint);
// Waits until the socket is connected (or failed); cancelling it abandons
// the connect.
base::Task<std::expected<base::StreamPtr, ConnectError>> finish_connect(PendingConnect pending);

// The resolved addresses of "host:port" in the resolver's order (SOCK_STREAM,
// no AI_ADDRCONFIG), or the resolver's error text.
base::Task<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> resolve_host(
    std::string host, std::uint16_t port);

}  // namespace wayvane::core
