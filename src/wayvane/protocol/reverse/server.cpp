/*
 * Runs a reverse-tunnel server with a control listener and an optional external listener. Control
 * connections are accepted up to a limit, handshaken on their own strands and parked in a shared
 * idle queue. When the external listener is bound, each external client takes one parked control
 * connection and the two sockets are relayed. Without it, every parked connection is closed.
 * `ReverseServerState` counters track reserved control slots, active relays and external clients
 * waiting for a control connection; a control slot is reserved at accept and given back when its
 * connection fails, is dropped or is paired. `run` binds both listeners, spawns the loops, then
 * waits for its token and pauses before returning.
 */
#include "wayvane/protocol/reverse/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <tuple>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/text.h"

namespace wayvane::protocol::reverse {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;

namespace {

constexpr std::string_view kTarget = "wayvane_protocol_reverse::server";
// Upper bound on the credential line, line feed included; it is also the size of the peek buffer.
constexpr std::size_t kMaxCredentialLine = 4096;
// Size of the buffer each relay direction reads into.
constexpr std::size_t kRelayBuffer = 8192;
// Pause after a failed accept so that a persistent accept error does not spin the loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr auto kDrainPause = std::chrono::milliseconds(100);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A control connection that passed its handshake and waits to be paired.
struct ControlStream {
  tcp::socket socket;
  Endpoint peer;
};

using IdleQueue = base::UnboundedQueue<ControlStream>;

// One sending end of the idle queue. The queue closes when the last sending
// end is gone (every handshake task, the control accept loop and `run`).
struct IdleSender {
  std::shared_ptr<IdleQueue> queue;
  explicit IdleSender(std::shared_ptr<IdleQueue> q) : queue(std::move(q)) {}
  IdleSender(const IdleSender&) = delete;
  IdleSender& operator=(const IdleSender&) = delete;
  // Closing the queue here lets a receiver blocked in `recv` see the end once no sender is left.
  ~IdleSender() { queue->close(); }
};
using SenderPtr = std::shared_ptr<IdleSender>;

// What every task of one server shares.
struct ServerShared {
  std::shared_ptr<const ReverseServerConfig> config;
  // The config and state pointers are always set by `run`; only metrics are checked for null.
  std::shared_ptr<ReverseMetrics> metrics;  // may be null
  std::shared_ptr<ReverseServerState> state;
  base::Executor executor;
};

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // Used for logging only, so a peer that has already gone logs as "unknown" instead of failing.
  return ec ? std::string("unknown") : endpoint_text(peer);
}

// Turns the accept into a Task so `until_cancelled` can race it against the token.
Task<std::tuple<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  co_return co_await acceptor.async_accept(kTuple);
}

std::expected<tcp::acceptor, ProtocolError> bind_listener(const base::Executor& executor,
                                                          const Endpoint& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  // Each step runs only when the previous one succeeded, so the first error is the one returned.
  // `reuse_address` must be set before `bind` to take effect.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ProtocolError::io(base::IoError::from_code(ec)));
  return acceptor;
}

// Reads the credential line, up to and including its line feed, and never a
// byte beyond it: each read takes only what a peek showed to lie before (or
// at) the line feed.
Task<std::expected<std::string, ProtocolError>> read_credential_line(tcp::socket& socket) {
  std::string line;
  std::array<std::uint8_t, kMaxCredentialLine> peeked;
  for (;;) {
    // `room` is never 0 here, because the loop returns once the line reaches `kMaxCredentialLine`.
    const std::size_t room = kMaxCredentialLine - line.size();
    auto [ec, n] = co_await socket.async_receive(asio::buffer(peeked.data(), room),
                                                 asio::socket_base::message_peek, kTuple);
    // A clean close before any byte is a plain closed connection; a close in the middle of a line
    // counts as an authentication failure.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return std::unexpected(line.empty() ? ProtocolError::connection_closed()
                                             : ProtocolError::authentication_failed());
    }
    if (ec) co_return std::unexpected(ProtocolError::io(base::IoError::from_code(ec)));
    const std::uint8_t* begin = peeked.data();
    const std::uint8_t* end = begin + n;
    const std::uint8_t* lf = std::find(begin, end, std::uint8_t{'\n'});
    // For example, a peek of "bob:pw\nXYZ" (n 10) finds the LF at 6 and takes 7 bytes; "XYZ" stays
    // in the socket for the relay to forward.
    const std::size_t take = lf == end ? n : static_cast<std::size_t>(lf - begin) + 1;
    const std::size_t at = line.size();
    line.resize(at + take);
    // The bytes were already seen by the peek, so reading exactly `take` bytes does not wait for
    // data that has not arrived.
    auto [rec, got] =
        co_await asio::async_read(socket, asio::buffer(line.data() + at, take), kTuple);
    if (rec) co_return std::unexpected(ProtocolError::io(base::IoError::from_code(rec)));
    if (lf != end) co_return line;
    // No LF within 4096 bytes ends the handshake as an authentication failure.
    if (line.size() >= kMaxCredentialLine) {
      co_return std::unexpected(ProtocolError::authentication_failed());
    }
  }
}

Task<std::expected<void, ProtocolError>> write_byte(tcp::socket& socket, std::uint8_t byte) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
  if (ec) co_return std::unexpected(ProtocolError::io(base::IoError::from_code(ec)));
  co_return std::expected<void, ProtocolError>{};
}

}  // namespace

Task<std::expected<void, ProtocolError>> server_auth_handshake(tcp::socket& socket,
                                                               const ReverseServerConfig& config,
                                                               std::string& line) {
  auto read = co_await read_credential_line(socket);
  if (!read) co_return std::unexpected(std::move(read.error()));
  line = std::move(*read);
  // Drops the line feed, which `read_credential_line` always leaves last on success.
  line.pop_back();
  const std::string text = base::utf8_lossy(line);
  const auto [user, password] = parse_auth_str(text);
  // Both comparisons always run.
  const bool user_ok = base::constant_time_equals(user, *config.auth_username);
  const bool password_ok = base::constant_time_equals(password, *config.auth_password);
  if (!(user_ok & password_ok)) {
    // The rejection byte is written before the failure is returned, so the client reads 0x00; a
    // failed write is reported instead of the authentication failure.
    auto written = co_await write_byte(socket, 0x00);
    if (!written) co_return written;
    co_return std::unexpected(ProtocolError::authentication_failed());
  }
  co_return co_await write_byte(socket, 0x01);
}

namespace {

Task<std::expected<void, ProtocolError>> bounded_auth_handshake(tcp::socket& socket,
                                                                const ReverseServerConfig& config,
                                                                std::string& line) {
  // A handshake timeout of 0 means the handshake has no time limit.
  if (config.handshake_timeout_ms == 0) {
    co_return co_await server_auth_handshake(socket, config, line);
  }
  auto outcome = co_await base::with_timeout(limit_of_ms(config.handshake_timeout_ms),
                                             server_auth_handshake(socket, config, line));
  // An empty outcome means the limit elapsed, reported as an I/O error of kind TimedOut.
  if (!outcome) {
    co_return std::unexpected(ProtocolError::io(
        base::IoError::with_kind(base::IoError::Kind::TimedOut, "control handshake timed out")));
  }
  co_return std::move(*outcome);
}

void count_accepted(const ServerShared& shared) {
  if (!shared.metrics) return;
  shared.metrics->control_active.fetch_add(1, std::memory_order_relaxed);
  shared.metrics->control_accepted_total.fetch_add(1, std::memory_order_relaxed);
}

void release_control_slot(const ServerShared& shared) {
  // Gives back the slot that `accept_control_connections` reserved with its `fetch_add`.
  shared.state->active_control.fetch_sub(1, std::memory_order_relaxed);
}

Task<void> handle_control_connection(tcp::socket socket, Endpoint peer, ServerShared shared,
                                     SenderPtr sender) {
  const auto peer_str = endpoint_text(peer);
  const auto& config = *shared.config;
  base::info(kTarget, "new control connection",
             {{"peer", peer_str}, {"state", debug_name(ControlState::Connecting)}});
  std::optional<ProtocolError> failure;
  // With no auth in force, the acceptance byte is written at once and no credential line is read.
  if (!config.auth_in_force()) {
    auto written = co_await write_byte(socket, 0x01);
    if (!written) {
      failure = std::move(written.error());
    } else {
      base::info(kTarget, "control connection accepted (no auth)",
                 {{"peer", peer_str}, {"state", debug_name(ControlState::Authenticating)}});
      count_accepted(shared);
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    auto outcome = co_await bounded_auth_handshake(socket, config, line);
    const auto ms = whole_ms(std::chrono::steady_clock::now() - start);
    if (!outcome) {
      const auto text = outcome.error().to_string();
      base::warn(kTarget, "control connection auth failed",
                 {{"peer", peer_str},
                  {"error", text},
                  {"duration_ms", ms},
                  {"state", debug_name(ControlState::Authenticating)}});
      // Records the error text, not the credential line.
      if (shared.metrics) shared.metrics->record_auth_failure(text);
      boost::system::error_code ignored;
      // The socket is closed explicitly on auth failure; in the no-auth path it closes when the
      // coroutine frame is destroyed.
      socket.close(ignored);
      failure = std::move(outcome.error());
    } else {
      base::info(kTarget, "control connection authenticated",
                 {{"peer", peer_str},
                  {"auth", redact_auth(line)},
                  {"duration_ms", ms},
                  {"state", debug_name(ControlState::Authenticating)}});
      count_accepted(shared);
      if (shared.metrics) shared.metrics->record_state_duration(ControlState::Authenticating, ms);
    }
  }
  if (failure) {
    // A connection that never reaches the queue must give its slot back here, or the control limit
    // would shrink for good.
    release_control_slot(shared);
    base::debug(kTarget, "control connection handler error",
                {{"peer", peer_str}, {"error", failure->to_string()}});
    co_return;
  }
  // Sending moves the socket into the queue; from then on the slot is given back by whoever takes
  // the connection out.
  if (!sender->queue->send(ControlStream{std::move(socket), peer})) {
    // The queue dropped (and so closed) the connection.
    release_control_slot(shared);
    if (shared.metrics) shared.metrics->record_control_closed();
    base::warn(kTarget, "control channel closed, cannot add to pool", {{"peer", peer_str}});
  }
}

Task<void> accept_control_connections(tcp::acceptor acceptor, ServerShared shared,
                                      base::CancellationToken token, SenderPtr sender) {
  const auto limit = shared.config->max_control_connections;
  for (;;) {
    auto accepted = co_await base::until_cancelled(token, accept_one(acceptor));
    // A cancelled token ends the loop, which drops this task's sender, one of the owners that keep
    // the queue open.
    if (!accepted) co_return;
    auto& [ec, socket] = *accepted;
    if (ec) {
      base::error(kTarget, "failed to accept control connection",
                  {{"error", base::IoError::from_code(ec).to_string()}});
      co_await base::sleep_for(kAcceptRetryPause);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // The slot is reserved with one atomic add and given back when over.
    const auto before = shared.state->active_control.fetch_add(1, std::memory_order_relaxed);
    if (before >= limit) {
      release_control_slot(shared);
      base::warn(
          kTarget, "rejecting control connection: max reached",
          {{"peer", peer_ec ? std::string("unknown") : endpoint_text(peer)}, {"max", limit}});
      if (shared.metrics) shared.metrics->record_control_rejected("max_control_connections");
      // `peer_ec` is reused only to absorb a close error.
      socket.close(peer_ec);
      continue;
    }
    // Each handshake runs on its own strand and holds a sender until it ends, so the queue stays
    // open while handshakes are in flight.
    base::spawn(base::serial_executor(shared.executor),
                handle_control_connection(std::move(socket), peer, shared, sender));
  }
}

Task<void> relay_stream(tcp::socket external, std::string peer, ControlStream control,
                        std::optional<std::chrono::steady_clock::duration> timeout,
                        ServerShared shared) {
  base::info(kTarget, "relaying external client through control connection",
             {{"peer", peer}, {"control_peer", endpoint_text(control.peer)}});
  if (shared.metrics) {
    shared.metrics->streams_started_total.fetch_add(1, std::memory_order_relaxed);
    // Pairing is immediate, so a Ready duration of 0 is recorded for each relay.
    shared.metrics->record_state_duration(ControlState::Ready, 0);
  }
  // Both sockets move into the relay and close when it returns.
  co_await relay_bidirectional_with_timeout(std::move(external), std::move(control.socket),
                                            timeout);
  base::debug(kTarget, "relay finished cleanly", {{"peer", peer}});
  if (shared.metrics) {
    shared.metrics->streams_completed_total.fetch_add(1, std::memory_order_relaxed);
    shared.metrics->record_control_closed();
  }
  // Decrements the counter that `accept_external_clients` raised just before spawning this relay.
  shared.state->active_streams.fetch_sub(1, std::memory_order_relaxed);
  base::debug(kTarget, "relay finished", {{"peer", peer}});
}

// Closes the receiving end: what is still parked is closed with it.
void close_idle_queue(IdleQueue& queue, const ServerShared& shared) {
  queue.close();
  // Each parked connection's socket closes when `parked` goes out of scope, and its control slot
  // is given back.
  while (auto parked = queue.try_recv()) {
    release_control_slot(shared);
    if (shared.metrics) shared.metrics->record_control_closed();
  }
}

Task<void> accept_external_clients(tcp::acceptor acceptor, ServerShared shared,
                                   base::CancellationToken token,
                                   std::shared_ptr<IdleQueue> queue) {
  const auto& config = *shared.config;
  auto& state = *shared.state;
  const auto timeout = idle_timeout_of(config.heartbeat_interval_ms);
  for (;;) {
    auto accepted = co_await base::until_cancelled(token, accept_one(acceptor));
    // On cancellation the receiving end closes too; later `send` calls then fail and their
    // handshake tasks give back their slots.
    if (!accepted) {
      close_idle_queue(*queue, shared);
      co_return;
    }
    auto& [ec, socket] = *accepted;
    if (ec) {
      base::error(kTarget, "failed to accept external client",
                  {{"error", base::IoError::from_code(ec).to_string()}});
      co_await base::sleep_for(kAcceptRetryPause);
      continue;
    }
    const auto peer = peer_text(socket);
    const auto active = state.active_streams.load(std::memory_order_relaxed);
    // Over the limit, the client's socket is closed when `accepted` goes out of scope at
    // `continue`, with nothing written to it.
    if (active >= config.max_streams_per_listener) {
      base::warn(kTarget, "dropping external client: max_streams_per_listener reached",
                 {{"peer", peer}, {"active", active}, {"max", config.max_streams_per_listener}});
      state.dropped_stream_limit.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const auto pending = state.pending_external.load(std::memory_order_relaxed);
    if (pending >= config.max_pending_external) {
      base::warn(kTarget, "dropping external client: max_pending_external reached",
                 {{"peer", peer}, {"pending", pending}, {"max", config.max_pending_external}});
      state.dropped_pending_limit.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Further external clients wait in the listen backlog meanwhile.
    state.pending_external.fetch_add(1, std::memory_order_relaxed);
    // The loop accepts nothing while it waits here, so one external client at a time waits for a
    // control connection.
    auto control = co_await queue->recv();
    state.pending_external.fetch_sub(1, std::memory_order_relaxed);
    // An empty result means the queue is closed and empty; the external client is dropped.
    if (!control) {
      base::warn(kTarget, "no control connections available, rejecting external client",
                 {{"peer", peer}});
      continue;
    }
    state.active_streams.fetch_add(1, std::memory_order_relaxed);
    // A paired control connection no longer counts against `max_control_connections`, so its slot
    // is freed as soon as it is handed to a relay.
    release_control_slot(shared);
    base::spawn(base::serial_executor(shared.executor),
                relay_stream(std::move(socket), peer, std::move(*control), timeout, shared));
  }
}

Task<void> drop_control_connections(std::shared_ptr<IdleQueue> queue, ServerShared shared) {
  // Closes each control connection as it arrives, until every sender is gone and the queue is
  // closed and empty.
  while (auto control = co_await queue->recv()) {
    base::debug(kTarget, "dropping control connection: no external listener",
                {{"control_peer", endpoint_text(control->peer)}});
    boost::system::error_code ignored;
    control->socket.close(ignored);
    release_control_slot(shared);
    if (shared.metrics) shared.metrics->record_control_closed();
  }
}

// One direction: read, then write all of it, until end of stream, an error
// or an idle read.
Task<void> copy_loop(tcp::socket& from, tcp::socket& to,
                     std::optional<std::chrono::steady_clock::duration> idle) {
  std::array<std::uint8_t, kRelayBuffer> buf;
  for (;;) {
    std::size_t n = 0;
    if (idle) {
      auto outcome =
          co_await base::with_timeout(*idle, from.async_read_some(asio::buffer(buf), kTuple));
      // An empty outcome means no byte arrived within the idle limit; returning ends this
      // direction.
      if (!outcome) co_return;  // idle for too long
      auto [ec, got] = *outcome;
      // A read of 0 bytes or any error, end of stream included, ends this direction.
      if (ec || got == 0) co_return;
      n = got;
    } else {
      auto [ec, got] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (ec || got == 0) co_return;
      n = got;
    }
    // `async_write` writes all `n` bytes before the next read, so a slow receiver throttles the
    // sender.
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> idle_timeout_of(std::uint64_t heartbeat_ms) {
  // A heartbeat of 0 disables the idle limit.
  if (heartbeat_ms == 0) return std::nullopt;
  return limit_of_ms(heartbeat_ms);
}

Task<void> relay_bidirectional_with_timeout(
    tcp::socket a, tcp::socket b, std::optional<std::chrono::steady_clock::duration> idle_timeout) {
  // The project's own races: nested awaitable operators (a race whose
  // branches race again) leave Asio 1.81 calling a cancellation handler
  // that is already gone.
  co_await base::first_of(copy_loop(a, b, idle_timeout), copy_loop(b, a, idle_timeout));
}

// The state is created once per server and shared by every task `run` starts.
ReverseServer::ReverseServer(ReverseServerConfig config)
    : config_(std::make_shared<const ReverseServerConfig>(std::move(config))),
      state_(std::make_shared<ReverseServerState>()) {}

void ReverseServer::set_metrics(std::shared_ptr<ReverseMetrics> metrics) {
  metrics_ = std::move(metrics);
}

Task<std::expected<void, ProtocolError>> ReverseServer::run(base::Executor executor) const {
  // Copied before the first suspension: the server object may go meanwhile.
  ServerShared shared{config_, metrics_, state_, executor};
  const auto token = token_;
  const auto& config = *shared.config;

  // An invalid configuration fails before any socket is bound.
  if (auto valid = config.validate(); !valid) co_return valid;
  if (config.external_bind && !config.is_bind_allowed(*config.external_bind)) {
    shared.state->denied_bind.fetch_add(1, std::memory_order_relaxed);
    co_return std::unexpected(ProtocolError::bind_not_allowed(*config.external_bind));
  }
  auto control = bind_listener(executor, config.control_bind);
  if (!control) co_return std::unexpected(std::move(control.error()));
  boost::system::error_code ec;
  // The actual local endpoint is logged, which shows the chosen port when the bind address used
  // port 0.
  const auto control_addr = control->local_endpoint(ec);
  if (ec) co_return std::unexpected(ProtocolError::io(base::IoError::from_code(ec)));
  base::info(kTarget, "reverse server listening for control connections",
             {{"addr", endpoint_text(control_addr)}});

  std::optional<tcp::acceptor> external;
  if (config.external_bind) {
    if (!config.is_bind_allowed(*config.external_bind)) {
      shared.state->denied_bind.fetch_add(1, std::memory_order_relaxed);
      co_return std::unexpected(ProtocolError::bind_not_allowed(*config.external_bind));
    }
    auto bound = bind_listener(executor, *config.external_bind);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    const auto external_addr = bound->local_endpoint(ec);
    if (ec) co_return std::unexpected(ProtocolError::io(base::IoError::from_code(ec)));
    base::info(kTarget, "reverse server listening for external clients",
               {{"addr", endpoint_text(external_addr)}});
    external = std::move(*bound);
  }

  auto queue = IdleQueue::create();
  // `run` keeps this sender until it returns, so the queue stays open through the drain pause.
  auto sender = std::make_shared<IdleSender>(queue);
  base::spawn(base::serial_executor(executor),
              accept_control_connections(std::move(*control), shared, token, sender));
  if (external) {
    base::spawn(base::serial_executor(executor),
                accept_external_clients(std::move(*external), shared, token, queue));
  } else {
    // Without an external listener nothing can use a control connection, so each one that passes
    // its handshake is closed.
    base::spawn(base::serial_executor(executor), drop_control_connections(queue, shared));
  }

  // Returns only once the token is cancelled; the spawned loops watch the same token.
  co_await token.cancelled();
  base::info(kTarget, "reverse server shutting down, draining active streams");
  const auto drain_start = std::chrono::steady_clock::now();
  // The pause gives in-flight work a fixed 100 ms; active relays are not waited for.
  co_await base::sleep_for(kDrainPause);
  const auto drain_ms = whole_ms(std::chrono::steady_clock::now() - drain_start);
  if (shared.metrics) {
    shared.metrics->drains_total.fetch_add(1, std::memory_order_relaxed);
    shared.metrics->drain_ms_total.fetch_add(drain_ms, std::memory_order_relaxed);
  }
  base::info(kTarget, "reverse server drain complete", {{"drain_ms", drain_ms}});
  co_return std::expected<void, ProtocolError>{};
}

}  // namespace wayvane::protocol::reverse
