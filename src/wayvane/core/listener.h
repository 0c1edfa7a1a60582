// A TCP listener that bounds how many accepted connections are alive at once:
// every accepted connection holds one permit of the listener's semaphore until
// its stream is destroyed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/io.h"
#include "wayvane/base/sync.h"
#include "wayvane/core/types.h"

namespace wayvane::core {

// An accepted stream that owns one connection slot of its listener. Reads,
// writes, flush and shutdown go straight to the inner stream; vectored writes
// send the first non-empty buffer only. Destruction drops the inner stream,
// then gives the slot back.
class PermitStream final : public base::AsyncStream {
 public:
  PermitStream(base::StreamPtr inner, base::SemaphorePermit permit)
      : inner_(std::move(inner)), permit_(std::move(permit)) {}
  ~PermitStream() override { inner_.reset(); }

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::IoResult<void>> flush() override;
  base::Task<base::IoResult<void>> shutdown() override;
  base::TcpStream* as_plain_tcp() override { return inner_->as_plain_tcp(); }
  base::IoResult<std::size_t> write_now(std::span<const std::uint8_t> buf) override {
    return inner_->write_now(buf);
  }

 private:
  base::StreamPtr inner_;
  base::SemaphorePermit permit_;
};

struct AcceptedConnection {
  base::StreamPtr stream;  // a PermitStream
  boost::asio::ip::tcp::endpoint peer;
  boost::asio::ip::tcp::endpoint local;
};

class TcpListener {
 public:
  // Binds (with SO_REUSEADDR, as servers do) and listens on `addr`; no name
  // resolution. `connection_limit` slots.
  static std::expected<TcpListener, base::IoError> bind(const base::Executor& ex,
                                                        const boost::asio::ip::tcp::endpoint& addr,
                                                        std::vector<ProtocolId> protocols,
                                                        std::chrono::milliseconds handshake_timeout,
                                                        std::size_t connection_limit,
                                                        base::CancellationToken token);

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();

  std::expected<boost::asio::ip::tcp::endpoint, base::IoError> local_addr() const;

  // Takes a free slot (waiting while none is; cancelling the listener's token
  // ends the wait with the Other error "listener cancelled", a closed
  // semaphore with "semaphore closed"), then accepts the next connection
  // (also ended by the token). On any failure the slot is given back.
  base::Task<std::expected<AcceptedConnection, base::IoError>> accept();

  const std::vector<ProtocolId>& protocols() const { return protocols_; }
  std::chrono::milliseconds handshake_timeout() const { return handshake_timeout_; }
  std::size_t available_permits() const { return semaphore_->available_permits(); }

 private:
  TcpListener(boost::asio::ip::tcp::acceptor acceptor, std::vector<ProtocolId> protocols,
              std::chrono::milliseconds handshake_timeout, std::size_t limit,
              base::CancellationToken token);

  // Shuts the listening socket down when the token is cancelled, which ends
  // a pending accept from any thread without touching the acceptor object.
  struct Stopper;
  void disarm();

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint bound_;
  std::vector<ProtocolId> protocols_;
  std::chrono::milliseconds handshake_timeout_;
  std::shared_ptr<base::AsyncSemaphore> semaphore_;
  base::CancellationToken token_;
  std::shared_ptr<Stopper> stopper_;
  base::CancellationToken::Registration stop_on_cancel_;
};

}  // namespace wayvane::core
