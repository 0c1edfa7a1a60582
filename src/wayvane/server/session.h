// The records the connection server's stages pass between them: per-connection
// settings (`ConnectionConfig`), the session report with its outcome and
// failure classes, the session-open error, the metrics and UDP interfaces
// implemented elsewhere, and what the accept stage yields (`AcceptedSession`)
// or fails with (`AcceptError`).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/io.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/session_metrics.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/http/error.h"
#include "wayvane/protocol/http/forward_server.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"
#include "wayvane/protocol/socks/error.h"
#include "wayvane/protocol/socks/udp_codec.h"

// Types owned by components built beside this one; only shared handles to
// them (or, for UdpError, an asynchronous result) pass through here.
namespace wayvane::routing {
class RouteService;
}  // namespace wayvane::routing
namespace wayvane::udp {
class UdpError;
}
namespace wayvane::protocol::shadowsocks {
class ShadowsocksMetrics;
}
namespace wayvane::transport::tls {
class ClientConfig;
}

namespace wayvane::server {

// A listener's inbound credentials (SOCKS5 and HTTP only); absent means none.
struct PasswordCredentials {
  std::string username;
  std::string password;
};
struct InboundAuthentication {
  std::optional<PasswordCredentials> credentials;

  static InboundAuthentication none() { return {}; }
  static InboundAuthentication password(std::string username, std::string password) {
    return {PasswordCredentials{std::move(username), std::move(password)}};
  }
  bool has_credentials() const { return credentials.has_value(); }
};

struct InboundShadowsocksConfig {
  std::string method;
  std::string password;
  // The salts of recent sessions, theirs and ours: copies of the settings
  // share it, so one listener keeps one filter for its life. The runtime
  // hands every listener and standalone relay with the same method and
  // password the same filter (`SaltFilters`).
  std::shared_ptr<protocol::shadowsocks::SaltFilter> salts =
      std::make_shared<protocol::shadowsocks::SaltFilter>();
};

struct InboundTrojanConfig {
  std::string password;
  // Text in the form TargetAddr::from_str reads; parsed per connection.
  std::optional<std::string> fallback;
};

// The session vocabulary lives in core, where the metrics registry that
// implements the sink sees it too.
using core::FailureCategory;
using core::SessionMetrics;
using core::SessionOutcome;
using core::SessionReport;

// Why a route could not be opened.
class SessionOpenError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,
    ConnectionRefused,
    NetworkUnreachable,
    HostUnreachable,
    Dns,
    AuthFailed,
    PolicyDenied,
    Handshake,  // hop index and cause
    Other,      // message
  };

  explicit SessionOpenError(Kind kind) : kind_(kind) {}
  static SessionOpenError handshake(std::size_t hop, SessionOpenError cause);
  static SessionOpenError other(std::string message);
  // Refused -> ConnectionRefused, TimedOut -> Timeout, Dns -> Dns (detail
  // dropped), Tls -> Other "TLS handshake failed", ReservedAddress -> Other
  // "reserved target: {}", Io -> Other with the I/O error's text.
  static SessionOpenError from(const core::ConnectError& error);
  // ConnectFailed -> Handshake(hop, from(connect error)); HandshakeFailed ->
  // Handshake(hop, Other(error text)); EmptyChain -> Other "empty chain";
  // InvalidChain -> Other "invalid chain: {}".
  static SessionOpenError from(const core::ChainError& error);

  Kind kind() const { return kind_; }
  std::size_t hop() const { return hop_; }
  // Handshake: the hop's own cause; nullptr otherwise.
  const SessionOpenError* cause() const { return cause_.get(); }
  const std::string& message() const { return message_; }

  FailureCategory failure_category() const;
  // "timeout", "connection_refused", ..., "handshake", "io".
  std::string_view reason_label() const;
  // Timeout, Handshake { hop: 1, cause: Other("...") }, ...
  std::string debug() const;

 private:
  Kind kind_;
  std::size_t hop_ = 0;
  std::shared_ptr<const SessionOpenError> cause_;
  std::string message_;
};

// A session whose route could not be opened: outcome RouteFailed, failure
// from the error's kind.
SessionReport open_failed_report(const SessionOpenError& error, std::optional<std::string> protocol,
                                 std::string target, std::string route);

// What a created UDP association gives back.
struct UdpAssociationHandle {
  // The relay socket's address as announced to the client.
  boost::asio::ip::udp::endpoint relay_addr;
  // Cancelling it ends the association; the association cancels it itself
  // when it ends on its own (idle timeout, service stop).
  base::CancellationToken cancel_token;
  // The association's id (shown as association_id in events).
  std::uint64_t id = 0;
};

// The connection server's door to UDP, present only for listeners with UDP
// settings. Safe to call from any task.
class UdpService {
 public:
  virtual ~UdpService() = default;
  // Admits, binds and starts one association for the control connection's
  // `client`, whose request declared `declared` (DST.ADDR and DST.PORT) as
  // the address it sends from; the association takes datagrams from that
  // client only.
  virtual base::Task<std::expected<UdpAssociationHandle, udp::UdpError>> create_association(
      std::string listener_name, boost::asio::ip::tcp::endpoint client,
      std::optional<core::TargetAddr> declared, core::ClientIdentity identity,
      std::uint64_t generation) = 0;
  virtual bool is_enabled() const = 0;
  virtual base::Task<std::size_t> active_count() const = 0;
};

// The client's address as the routing and UDP stages see it.
using PeerAddr = std::optional<boost::asio::ip::tcp::endpoint>;

// What the stages of a connection read, never change. The runtime builds one
// per listener and generation and shares it between the listener's
// connections, passing each client's address beside it.
struct ConnectionConfig {
  std::string listener_name;
  // Read by serve_connection only; the stages take the address as a
  // parameter of their own.
  PeerAddr peer_addr;
  std::uint64_t generation = 0;
  InboundAuthentication auth;
  std::optional<InboundShadowsocksConfig> shadowsocks;
  std::optional<InboundTrojanConfig> trojan;
  std::chrono::steady_clock::duration handshake_timeout{};
  std::chrono::steady_clock::duration connect_timeout{};
  std::shared_ptr<routing::RouteService> routing;
  std::shared_ptr<const std::vector<core::ProtocolId>> protocols;
  std::shared_ptr<SessionMetrics> metrics;
  std::shared_ptr<UdpService> udp_service;
  std::shared_ptr<const transport::tls::ClientConfig> tls_client_config;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
};

// Which reply a tunnel's client is owed; the numbers of the matching ProtocolId.
enum class ReplyContext : std::uint8_t {
  Http = 0,
  Socks4 = 1,
  Socks5 = 2,
  Shadowsocks = 3,
  Trojan = 4,
};

struct PendingTunnel {
  core::ClientIdentity identity;
  core::TargetAddr target = core::TargetAddr::from_domain("", 0);
  base::StreamPtr stream;  // positioned right after the handshake
  ReplyContext reply_context = ReplyContext::Http;
  core::ProtocolId protocol = core::ProtocolId::Http;
};

struct PendingHttpForward {
  protocol::http::ForwardRequest request;
  core::ClientIdentity identity;
  core::TargetAddr target = core::TargetAddr::from_domain("", 0);  // a copy of request.target
  base::StreamPtr stream;  // positioned right after the request head
};

struct PendingUdpAssociate {
  core::ClientIdentity identity;
  // DST.ADDR/DST.PORT of the request (always present from SOCKS5).
  std::optional<core::TargetAddr> declared;
  base::StreamPtr stream;  // the TCP control connection
};

using AcceptedSession = std::variant<PendingTunnel, PendingHttpForward, PendingUdpAssociate>;

// Why the accept stage failed: the client failed the listener's
// authentication, or any other handshake failure with its error.
class AcceptError {
 public:
  enum class Kind : std::uint8_t { AuthenticationFailed, Handshake };
  using Cause = std::variant<std::string, base::IoError, protocol::socks::Socks5Error,
                             protocol::socks::Socks4Error, protocol::http::HttpError>;

  static AcceptError authentication_failed() { return AcceptError(Kind::AuthenticationFailed, {}); }
  // Any handshake failure; a plain message for errors of other modules.
  static AcceptError handshake(Cause cause);

  Kind kind() const { return kind_; }
  // Handshake only.
  const Cause& cause() const { return cause_; }
  // The cause's display text ("authentication failed" for AuthenticationFailed).
  std::string to_string() const;

 private:
  AcceptError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
};

core::TargetAddr socks_addr_to_target(const protocol::socks::SocksAddr& addr);
protocol::socks::SocksAddr target_to_socks_addr(const core::TargetAddr& target);

}  // namespace wayvane::server
