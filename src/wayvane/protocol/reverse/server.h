// The reverse-tunnel server: remote clients open control connections,
// authenticate with one line and leave them parked; each external client is
// paired with one parked control connection and the two are relayed byte
// for byte until either direction ends.
//
// Control handshake, server side: with credentials in force the client sends
// "user:password\n" (at most 4096 bytes with the line feed) and gets one
// byte, 0x01 accepted or 0x00 rejected; without credentials the server sends
// 0x01 at once and reads nothing. The server never reads past the line feed,
// so whatever the client sends after it reaches the external client.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/protocol/reverse/types.h"

namespace wayvane::protocol::reverse {

class ReverseServer {
 public:
  // No I/O; never fails.
  explicit ReverseServer(ReverseServerConfig config);

  // Replaces the metrics record (absent until attached).
  void set_metrics(std::shared_ptr<ReverseMetrics> metrics);
  // Cancelling it stops the server: the accept loops end, parked control
  // connections are closed, relays in progress run to their own end.
  base::CancellationToken cancel_token() const { return token_; }
  // The live counters, shared with whoever shows them.
  std::shared_ptr<ReverseServerState> state() const { return state_; }
  const ReverseServerConfig& config() const { return *config_; }

  // Validates, checks the allowlist, binds the control listener and then the
  // external one, starts the server's tasks on `executor` (each on a strand
  // of its own), waits for the token and drains for 100 ms. A start failure
  // is returned at once (validation, BindNotAllowed with denied_bind raised,
  // Io for a bind); after a successful start it returns only after the token
  // was cancelled. The server object may be dropped while `run` runs.
  base::Task<std::expected<void, ProtocolError>> run(base::Executor executor) const;

 private:
  std::shared_ptr<const ReverseServerConfig> config_;
  base::CancellationToken token_;
  std::shared_ptr<ReverseServerState> state_;
  std::shared_ptr<ReverseMetrics> metrics_;
};

// The server side of the control handshake when credentials are in force
// (`config.auth_in_force()`): reads the credential line, never a byte past
// its line feed, and answers 0x01 or 0x00. On success `line` holds the line
// without its line feed; a wrong one is AuthenticationFailed after the 0x00.
// Not bounded in time: the caller applies the handshake timeout.
base::Task<std::expected<void, ProtocolError>> server_auth_handshake(
    boost::asio::ip::tcp::socket& socket, const ReverseServerConfig& config, std::string& line);

// Relays `a` and `b` both ways until either direction ends (end of stream,
// an error, or a read idle for longer than `idle_timeout` when one is
// given); the other direction is then abandoned and both sockets closed.
// No half-close is passed on. Never fails. Each direction uses one
// 8192-byte buffer.
base::Task<void> relay_bidirectional_with_timeout(
    boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b,
    std::optional<std::chrono::steady_clock::duration> idle_timeout);

// The idle timeout for a heartbeat setting in milliseconds (none for 0).
std::optional<std::chrono::steady_clock::duration> idle_timeout_of(std::uint64_t heartbeat_ms);

}  // namespace wayvane::protocol::reverse
