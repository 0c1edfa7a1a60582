// What both ends of a reverse tunnel share: their settings, the credential
// line helpers, the error type, the control-connection phases, the
// service-wide counters and the target-resolver interface a client asks
// where to connect.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/metrics/blocks.h"

namespace wayvane::protocol::reverse {

using Endpoint = boost::asio::ip::tcp::endpoint;

// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const Endpoint& endpoint);

class ProtocolError;

// Settings of one reverse-tunnel server.
struct ReverseServerConfig {
  // Authentication is in force when both are present (an empty text counts).
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  // Allowlist for the external listener address; absent or empty allows any.
  std::optional<std::vector<Endpoint>> allow_bind;
  Endpoint control_bind;
  // Absent: no external listener (parked connections are dropped).
  std::optional<Endpoint> external_bind;
  // Idle timeout of each relayed stream, per read; 0 means none.
  std::uint64_t heartbeat_interval_ms = 300000;
  std::uint32_t max_control_connections = 256;
  std::uint32_t max_streams_per_listener = 1024;
  std::uint32_t max_pending_external = 1024;
  // Bound on one control handshake (the credential line and its answer), so
  // a silent peer cannot hold a control slot for ever; 0 means none.
  std::uint64_t handshake_timeout_ms = 10000;

  bool auth_in_force() const { return auth_username && auth_password; }
  // Refuses a non-loopback external listener without credentials and an
  // allowlist (InvalidConfiguration).
  std::expected<void, ProtocolError> validate() const;
  // True without an allowlist; else when an entry has the same family, IP
  // and port (IPv6 flow information and scope are not compared).
  bool is_bind_allowed(const Endpoint& address) const;
};

// Settings of one reverse-tunnel client.
struct ReverseClientConfig {
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::string> default_target_host;
  Endpoint server_addr{boost::asio::ip::address_v4::loopback(), 0};
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  // Idle timeout of the relay to the target, per read; 0 means none.
  std::uint64_t heartbeat_interval_ms = 60000;
  // 0 means 30 seconds.
  std::uint64_t target_connect_timeout_ms = 10000;
  std::optional<std::uint16_t> default_target_port;
  // Bound on the handshake (credential line out, answer byte in); 0 means none.
  std::uint64_t handshake_timeout_ms = 10000;

  static ReverseClientConfig default_config() { return ReverseClientConfig{}; }
};

// Phases of a control connection; the index of the duration totals.
enum class ControlState : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Authenticating = 2,
  Ready = 3,
  Draining = 4,
  Closed = 5,
};
inline constexpr std::size_t kControlStateCount = 6;
// "Disconnected", "Connecting", ...
std::string_view debug_name(ControlState state);

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    AuthenticationFailed,
    AuthenticationRequired,
    ConnectionClosed,
    BindNotAllowed,
    InvalidConfiguration,
    Io,
  };

  static ProtocolError authentication_failed() { return ProtocolError(Kind::AuthenticationFailed); }
  static ProtocolError connection_closed() { return ProtocolError(Kind::ConnectionClosed); }
  static ProtocolError bind_not_allowed(Endpoint address);
  static ProtocolError invalid_configuration(std::string text);
  static ProtocolError io(base::IoError error);

  Kind kind() const { return kind_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // "authentication failed", "authentication required", "connection closed",
  // "bind address {} is not in the allow_bind allowlist", "invalid
  // configuration: {}", "IO error: {}".
  std::string to_string() const;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<Endpoint> address_;
  std::optional<base::IoError> io_;
};

// Splits at the first ':'; without one the whole text is the user and the
// password is empty. Both views point into `text`.
std::pair<std::string_view, std::string_view> parse_auth_str(std::string_view text);
// "" for "", "{user}:****" when there is a ':', else "****".
std::string redact_auth(std::string_view text);

// Service-wide counters of every reverse-tunnel server and client.
class ReverseMetrics {
 public:
  std::atomic<std::uint64_t> control_active{0};
  std::atomic<std::uint64_t> control_accepted_total{0};
  std::atomic<std::uint64_t> control_rejected_total{0};
  std::atomic<std::uint64_t> session_failures_total{0};
  std::atomic<std::uint64_t> auth_failures_total{0};
  std::atomic<std::uint64_t> drains_total{0};
  std::atomic<std::uint64_t> drain_ms_total{0};
  std::atomic<std::uint64_t> streams_started_total{0};
  std::atomic<std::uint64_t> streams_completed_total{0};

  // Keeps at most 256 characters (code points) and appends "…" when cut.
  void record_error(std::string_view text);
  void record_auth_failure(std::string_view text);
  void record_control_rejected(std::string_view text);
  // Lowers control_active by one, never below zero.
  void record_control_closed();
  // Saturates at the largest 64-bit value.
  void record_state_duration(ControlState state, std::uint64_t ms);

  std::optional<std::string> last_error() const;
  std::array<std::uint64_t, kControlStateCount> state_durations_ms() const;

 private:
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
  mutable std::mutex durations_mu_;
  std::array<std::uint64_t, kControlStateCount> durations_{};
};

struct TargetResolution {
  std::string host;  // a name or an IP literal
  std::uint16_t port = 0;
};

// Where a reverse-tunnel client connects for one session. Called once per
// session from the client's task, from any thread; must not wait for I/O.
// The error is the reason no target may be used.
class TargetResolver {
 public:
  virtual ~TargetResolver() = default;
  virtual std::expected<TargetResolution, std::string> resolve() const = 0;
};

// The configured default target, or "no default target configured" when the
// host or the port is missing.
class DefaultTargetResolver final : public TargetResolver {
 public:
  DefaultTargetResolver(std::optional<std::string> host, std::optional<std::uint16_t> port)
      : host_(std::move(host)), port_(port) {}
  std::expected<TargetResolution, std::string> resolve() const override;

 private:
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
};

// Whole milliseconds of a duration (seconds × 1000 + nanoseconds ÷ 10^6).
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);
// A millisecond setting as a time limit; one beyond the clock's range
// saturates (and so never expires in practice).
std::chrono::steady_clock::duration limit_of_ms(std::uint64_t ms);

}  // namespace wayvane::protocol::reverse
