// A TCP listener for connections that the packet filter redirected to this
// host (netfilter REDIRECT or TPROXY-style), and the lookup of the
// destination such a connection's client originally addressed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/base/net.h"
#include "wayvane/base/sync.h"

namespace wayvane::server::listener {

class TransparentError {
 public:
  enum class Kind : std::uint8_t { Io, Unsupported, NoOriginalDestination, PrivilegeRequired };

  explicit TransparentError(Kind kind) : kind_(kind) {}
  static TransparentError io(base::IoError error) {
    TransparentError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // "I/O error: {}", "transparent proxy is not supported on this platform",
  // "no original destination found for this connection", "privilege required
  // for transparent proxy".
  std::string to_string() const;

 private:
  Kind kind_;
  std::optional<base::IoError> io_;
};

struct AcceptedTransparent {
  std::unique_ptr<base::TcpStream> stream;
  boost::asio::ip::tcp::endpoint peer;
};

class TransparentListener {
 public:
  // Binds (with SO_REUSEADDR) and listens on `addr`.
  static base::IoResult<TransparentListener> bind(const base::Executor& ex,
                                                  const boost::asio::ip::tcp::endpoint& addr);

  base::IoResult<boost::asio::ip::tcp::endpoint> local_addr() const;
  // The next connection. Honours per-operation cancellation.
  base::Task<base::IoResult<AcceptedTransparent>> accept();

 private:
  explicit TransparentListener(boost::asio::ip::tcp::acceptor acceptor);
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// The destination recorded by the packet filter for the connected socket
// `fd`: the IPv4 table is asked first, then the IPv6 one; a socket that was
// not redirected yields NoOriginalDestination.
std::expected<boost::asio::ip::tcp::endpoint, TransparentError> get_original_destination(int fd);

}  // namespace wayvane::server::listener
