/*
 * Keeps one reverse-tunnel control connection to a server: each session connects to `server_addr`,
 * runs the credential handshake, asks the resolver for a target, connects to it and relays bytes
 * between the two sockets until the relay ends. `run` loops over `run_session` and waits out a
 * doubling backoff after failed sessions. Both read the configuration, metrics and resolver
 * through shared pointers they copy at their start, so the client object may go while they run.
 * Shutdown comes from the client's token or from cancelling the operation that awaits `run`, and
 * either way it ends with a drain pause that cannot be cancelled.
 */
#include "wayvane/protocol/reverse/client.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <limits>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/reverse/server.h"

namespace wayvane::protocol::reverse {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;

namespace {

// Log target shared by every event this client emits.
constexpr std::string_view kTarget = "wayvane_protocol_reverse::client";
// Completion token that returns errors as tuple elements instead of throwing, so each step checks
// its own `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDrainPause = std::chrono::milliseconds(50);
// Target connect limit used when `target_connect_timeout_ms` is 0, so a target connect is never
// unbounded.
constexpr std::uint64_t kDefaultTargetConnectMs = 30000;

using Clock = std::chrono::steady_clock;

ProtocolError io_error(const boost::system::error_code& ec) {
  return ProtocolError::io(base::IoError::from_code(ec));
}

// Writes the credential line when both credentials are set, then reads the
// one answer byte.
Task<std::expected<bool, ProtocolError>> client_auth_handshake(tcp::socket& socket,
                                                               const ReverseClientConfig& config) {
  // The line is sent only when both credentials are present; with one or none, the client only
  // waits for the answer byte, so a server that needs no auth still answers.
  const bool send_line = config.auth_username && config.auth_password;
  if (send_line) {
    const auto line = fmt::format("{}:{}\n", *config.auth_username, *config.auth_password);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kTuple);
    if (ec) co_return std::unexpected(io_error(ec));
  }
  std::uint8_t answer = 0;
  // The answer byte is read even when no line was sent, because the server always writes one byte
  // before relaying.
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&answer, 1), kTuple);
  if (ec) co_return std::unexpected(io_error(ec));
  // Any byte other than 0x00 counts as acceptance.
  if (answer == 0x00) co_return std::unexpected(ProtocolError::authentication_failed());
  // The result is true only when credentials were sent and accepted; `run_session` uses it just to
  // decide whether to log a successful authentication.
  co_return send_line;
}

Task<std::expected<bool, ProtocolError>> bounded_client_handshake(
    tcp::socket& socket, const ReverseClientConfig& config) {
  // A timeout of 0 means the handshake has no time limit.
  if (config.handshake_timeout_ms == 0) co_return co_await client_auth_handshake(socket, config);
  auto outcome = co_await base::with_timeout(limit_of_ms(config.handshake_timeout_ms),
                                             client_auth_handshake(socket, config));
  // An empty outcome from `with_timeout` means the limit elapsed; it becomes an I/O error of kind
  // TimedOut.
  if (!outcome) {
    co_return std::unexpected(ProtocolError::io(
        base::IoError::with_kind(base::IoError::Kind::TimedOut, "reverse handshake timed out")));
  }
  co_return std::move(*outcome);
}

// Resolves the host with the system resolver and tries every address in
// order.
Task<std::expected<tcp::socket, base::IoError>> connect_target(base::Executor executor,
                                                               std::string host,
                                                               std::uint16_t port) {
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return std::unexpected(base::IoError::from_code(rec));
  tcp::socket socket(executor);
  // `async_connect` tries each resolved endpoint in turn and reports an error only when none of
  // them connects.
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, kTuple);
  if (cec) co_return std::unexpected(base::IoError::from_code(cec));
  co_return std::move(socket);
}

}  // namespace

// `config_` is declared before `resolver_`, so it is already set when the resolver reads the
// default target through it.
ReverseClient::ReverseClient(ReverseClientConfig config)
    : config_(std::make_shared<const ReverseClientConfig>(std::move(config))),
      resolver_(std::make_shared<DefaultTargetResolver>(config_->default_target_host,
                                                        config_->default_target_port)) {}

void ReverseClient::set_metrics(std::shared_ptr<ReverseMetrics> metrics) {
  metrics_ = std::move(metrics);
}

// Only sessions that copy the client after this call use the new resolver; a running `run` holds
// its own copy.
void ReverseClient::set_resolver(std::shared_ptr<const TargetResolver> resolver) {
  resolver_ = std::move(resolver);
}

Task<std::expected<void, ProtocolError>> ReverseClient::run_session() const {
  // These copies keep the configuration, metrics and resolver alive for the whole session, even if
  // the client's members change or go.
  const auto config = config_;
  const auto metrics = metrics_;
  const auto resolver = resolver_;
  const auto executor = co_await asio::this_coro::executor;
  const auto server = endpoint_text(config->server_addr);

  const auto connect_start = Clock::now();
  tcp::socket control(executor);
  // A failed control connect returns before any state duration is recorded, so a refused server
  // only counts as a failure in `run`.
  if (auto [ec] = co_await control.async_connect(config->server_addr, kTuple); ec) {
    co_return std::unexpected(io_error(ec));
  }
  if (metrics) {
    metrics->record_state_duration(ControlState::Connecting,
                                   whole_ms(Clock::now() - connect_start));
  }
  base::info(kTarget, "connected to reverse server",
             {{"server", server}, {"state", debug_name(ControlState::Connecting)}});

  const auto auth_start = Clock::now();
  auto accepted = co_await bounded_client_handshake(control, *config);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  if (metrics) {
    metrics->record_state_duration(ControlState::Authenticating,
                                   whole_ms(Clock::now() - auth_start));
  }
  if (*accepted) {
    base::info(kTarget, "authentication successful",
               {{"state", debug_name(ControlState::Authenticating)}});
  }

  // A stream counts as started before target resolution, so rejected routes and failed target
  // connects are also counted as completed by the guard below.
  if (metrics) metrics->streams_started_total.fetch_add(1, std::memory_order_relaxed);
  const auto ready_start = Clock::now();
  // Whatever ends the ready phase, it is counted once.
  struct ReadyGuard {
    // The reference binds the local `metrics` copy, which is declared earlier and so outlives the
    // guard.
    const std::shared_ptr<ReverseMetrics>& metrics;
    Clock::time_point start;
    ~ReadyGuard() {
      if (!metrics) return;
      metrics->record_state_duration(ControlState::Ready, whole_ms(Clock::now() - start));
      metrics->streams_completed_total.fetch_add(1, std::memory_order_relaxed);
    }
  } ready_guard{metrics, ready_start};

  auto target = resolver->resolve();
  if (!target) {
    base::warn(kTarget, "route resolution rejected, dropping control channel",
               {{"reason", target.error()}});
    if (metrics) metrics->record_error(fmt::format("route rejected: {}", target.error()));
    // A rejected route is reported as an authentication failure, so `run` backs off before the
    // next session.
    co_return std::unexpected(ProtocolError::authentication_failed());
  }
  const auto target_text = fmt::format("{}:{}", target->host, target->port);
  // For example, `target_connect_timeout_ms` 0 gives a 30000 ms limit, and 5000 gives 5000 ms.
  const auto limit =
      limit_of_ms(config->target_connect_timeout_ms == 0 ? kDefaultTargetConnectMs
                                                         : config->target_connect_timeout_ms);
  // The outer result is empty on timeout; the inner expected holds the resolve or connect error.
  auto connected =
      co_await base::with_timeout(limit, connect_target(executor, target->host, target->port));
  std::optional<base::IoError> connect_error;
  if (!connected) {
    connect_error = base::IoError::with_kind(
        base::IoError::Kind::TimedOut, fmt::format("target connect timed out: {}", target_text));
    base::warn(kTarget, "target connect timed out", {{"target", target_text}});
  } else if (!*connected) {
    connect_error = connected->error();
    base::warn(kTarget, "failed to connect to target",
               {{"target", target_text}, {"error", connect_error->to_string()}});
  }
  if (connect_error) {
    if (metrics) {
      metrics->record_error(fmt::format("target connect failed: {}", connect_error->to_string()));
    }
    co_return std::unexpected(ProtocolError::io(std::move(*connect_error)));
  }

  base::info(kTarget, "connected to target, relaying",
             {{"target", target_text}, {"state", debug_name(ControlState::Ready)}});
  // The relay's end is not inspected: once relaying has started, the session counts as a success,
  // whatever ended it.
  co_await relay_bidirectional_with_timeout(std::move(control), std::move(**connected),
                                            idle_timeout_of(config->heartbeat_interval_ms));
  co_return std::expected<void, ProtocolError>{};
}

Task<void> ReverseClient::run() const {
  const auto config = config_;
  const auto metrics = metrics_;
  const auto token = token_;
  // A copy that outlives the caller's object.
  const ReverseClient self = *this;

  // With `reconnect_initial_ms` 0 the doubling below keeps it 0, so failed sessions are retried
  // without a pause.
  std::uint64_t backoff = config->reconnect_initial_ms;
  try {
    while (!token.is_cancelled()) {
      const auto start = Clock::now();
      auto outcome = co_await self.run_session();
      const auto ms = whole_ms(Clock::now() - start);
      // A caller that cancelled the awaiting operation (the service's stop)
      // has aborted the session: the client stops as on its token, and the
      // session is no failure.
      const bool stopping =
          token.is_cancelled() || (co_await asio::this_coro::cancellation_state).cancelled() !=
                                      asio::cancellation_type::none;
      if (outcome) {
        // A successful session records its whole length, from connecting to the end of the relay,
        // as Ready time.
        if (metrics) metrics->record_state_duration(ControlState::Ready, ms);
        if (stopping) break;
        backoff = config->reconnect_initial_ms;
        base::debug(kTarget, "session ended, reconnecting immediately");
        continue;
      }
      if (stopping) break;
      if (metrics) {
        metrics->session_failures_total.fetch_add(1, std::memory_order_relaxed);
        metrics->record_state_duration(ControlState::Connecting, ms);
      }
      base::warn(kTarget, "session failed, reconnecting",
                 {{"error", outcome.error().to_string()}, {"backoff_ms", backoff}});
      // `until_cancelled` gives an empty result when the token is cancelled during the pause,
      // which ends the loop at once.
      auto paused = co_await base::until_cancelled(token, base::sleep_for(limit_of_ms(backoff)));
      if (!paused) break;
      // The overflow check stops doubling from wrapping. For example, initial 500 and max 8000
      // give pauses of 500, 1000, 2000, 4000, 8000, 8000, and a successful session resets the
      // pause to 500.
      backoff = std::min(backoff > std::numeric_limits<std::uint64_t>::max() / 2
                             ? std::numeric_limits<std::uint64_t>::max()
                             : backoff * 2,
                         config->reconnect_max_ms);
    }
  } catch (const boost::system::system_error& e) {
    // What the caller's cancellation throws from the step the loop awaited.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // The drain pause must run even when the caller's cancellation ended the
  // loop, or arrives during the pause (the client's token may end the loop
  // just before the service's stop cancels the caller).
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const auto drain_start = Clock::now();
  // The pause runs with cancellation disabled, so a second stop request cannot cut it short.
  co_await base::sleep_for(kDrainPause);
  if (metrics) {
    metrics->drains_total.fetch_add(1, std::memory_order_relaxed);
    metrics->drain_ms_total.fetch_add(whole_ms(Clock::now() - drain_start),
                                      std::memory_order_relaxed);
  }
  base::info(kTarget, "reverse client shut down");
}

}  // namespace wayvane::protocol::reverse
