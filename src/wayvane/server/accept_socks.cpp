/*
 * Runs the server side of the SOCKS5 and SOCKS4/4a handshakes and turns a valid request into an
 * AcceptedSession. SOCKS5 negotiates a method, answers it, and optionally runs the
 * username/password step before reading the request. CONNECT becomes a PendingTunnel and UDP
 * ASSOCIATE a PendingUdpAssociate, while any other command is refused with a reply written here.
 * SOCKS4 parses a single request, targets its domain when one is present or its IPv4 address
 * otherwise, and takes a non-empty user id as the identity.
 */
#include "wayvane/server/accept_socks.h"

#include <array>

#include "wayvane/base/text.h"
#include "wayvane/protocol/socks/socks4_server.h"
#include "wayvane/protocol/socks/socks5_server.h"

namespace wayvane::server {

namespace socks = protocol::socks;
using base::Task;
using socks::Socks5Error;

namespace {

// The RFC 1929 step: true when the client proved the configured credentials.
Task<std::expected<std::string, Socks5Error>> authenticate(base::AsyncStream& stream,
                                                           const PasswordCredentials& expected) {
  // The expected password is passed to the reader, and the username it yields is checked below.
  auto user = co_await socks::read_auth_request(stream, expected.password);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // A constant-time comparison keeps the comparison's duration independent of where the usernames
  // differ.
  if (!base::constant_time_equals(*user, expected.username)) {
    co_return std::unexpected(Socks5Error(Socks5Error::Kind::AuthFailed));
  }
  co_return std::move(*user);
}

// The password step and its answer: the client's identity.
Task<std::expected<core::ClientIdentity, AcceptError>> authenticate_client(
    base::AsyncStream& stream, const PasswordCredentials& expected) {
  auto user = co_await authenticate(stream, expected);
  if (!user) {
    // Every failure of the step, end of stream included, is answered 01 01.
    static constexpr std::array<std::uint8_t, 2> kFailure{socks::kAuthVersion, socks::kAuthFailure};
    (void)co_await base::write_all_flushed(stream, kFailure);
    // The outcome of the failure write is ignored: the session fails as an authentication failure
    // either way.
    co_return std::unexpected(AcceptError::authentication_failed());
  }
  static constexpr std::array<std::uint8_t, 2> kSuccess{socks::kAuthVersion, socks::kAuthSuccess};
  // A failed success write is an I/O handshake error, not an authentication failure.
  if (auto w = co_await base::write_all_flushed(stream, kSuccess); !w) {
    co_return std::unexpected(AcceptError::handshake(Socks5Error::io(std::move(w.error()))));
  }
  co_return core::ClientIdentity::user(std::move(*user));
}

// BIND is refused with the requested address echoed back.
Task<AcceptError> refuse_bind(base::AsyncStream& stream, const socks::SocksAddr& address) {
  // The reply is VER, REP and a zero reserved byte, followed by the request's own address
  // encoding.
  std::vector<std::uint8_t> reply{socks::kSocks5Version, socks::kRepCommandNotSupported, 0x00};
  address.append_encoding(reply);
  (void)co_await base::write_all_flushed(stream, reply);
  co_return AcceptError::handshake(
      Socks5Error(Socks5Error::Kind::UnsupportedCommand, socks::kCmdBind));
}

// The session a CONNECT or UDP ASSOCIATE request asks for.
AcceptedSession requested_session(const socks::Socks5Request& request,
                                  core::ClientIdentity identity, base::StreamPtr stream) {
  // Any command other than CONNECT reaching this point is UDP ASSOCIATE, because accept_socks5
  // refuses every other command first.
  if (request.command == socks::kCmdConnect) {
    return PendingTunnel{.identity = std::move(identity),
                         .target = socks_addr_to_target(request.address),
                         .stream = std::move(stream),
                         .reply_context = ReplyContext::Socks5,
                         .protocol = core::ProtocolId::Socks5};
  }
  // The address the client declared in its request is kept for the UDP stage.
  return PendingUdpAssociate{.identity = std::move(identity),
                             .declared = socks_addr_to_target(request.address),
                             .stream = std::move(stream)};
}

}  // namespace

Task<std::expected<AcceptedSession, AcceptError>> accept_socks5(base::StreamPtr stream,
                                                                const InboundAuthentication& auth) {
  auto methods = co_await socks::read_method_negotiation(*stream);
  if (!methods) co_return std::unexpected(AcceptError::handshake(std::move(methods.error())));
  // The chosen method is written back even when it is the no-acceptable value, so the client hears
  // the refusal before the session fails.
  const std::uint8_t method = socks::choose_method(*methods, auth.has_credentials());
  const std::array<std::uint8_t, 2> answer{socks::kSocks5Version, method};
  if (auto w = co_await base::write_all_flushed(*stream, answer); !w) {
    co_return std::unexpected(AcceptError::handshake(std::move(w.error())));
  }
  if (method == socks::kMethodNoAcceptable) {
    co_return std::unexpected(
        AcceptError::handshake(Socks5Error(Socks5Error::Kind::MethodNegotiationFailed)));
  }

  // Stays default-constructed when no username/password method was chosen.
  core::ClientIdentity identity;
  if (method == socks::kMethodUserPass) {
    auto user = co_await authenticate_client(*stream, *auth.credentials);
    if (!user) co_return std::unexpected(std::move(user.error()));
    identity = std::move(*user);
  }

  auto request = co_await socks::read_socks5_request(*stream);
  if (!request) co_return std::unexpected(AcceptError::handshake(std::move(request.error())));
  if (request->command != socks::kCmdConnect && request->command != socks::kCmdUdpAssociate) {
    // Awaited apart from the co_return: a temporary of an awaiting
    // expression takes a place of its own in the frame.
    auto refused = co_await refuse_bind(*stream, request->address);
    co_return std::unexpected(std::move(refused));
  }
  co_return requested_session(*request, std::move(identity), std::move(stream));
}

Task<std::expected<AcceptedSession, AcceptError>> accept_socks4(base::StreamPtr stream) {
  auto request = co_await socks::read_socks4_request(*stream);
  if (!request) co_return std::unexpected(AcceptError::handshake(std::move(request.error())));
  // A present domain means the SOCKS4a form. Otherwise the target is the request's IPv4 address.
  core::TargetAddr target =
      request->domain
          ? core::TargetAddr::from_domain(std::move(*request->domain), request->port)
          : core::TargetAddr::from_ip(boost::asio::ip::address_v4(request->ip), request->port);
  // An empty user id gives an anonymous identity.
  core::ClientIdentity identity = request->user_id.empty()
                                      ? core::ClientIdentity::anonymous()
                                      : core::ClientIdentity::user(std::move(request->user_id));
  co_return PendingTunnel{.identity = std::move(identity),
                          .target = std::move(target),
                          .stream = std::move(stream),
                          .reply_context = ReplyContext::Socks4,
                          .protocol = core::ProtocolId::Socks4};
}

}  // namespace wayvane::server
