#include "wayvane/runtime/accept_loops.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/core/types.h"

namespace wayvane::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kExhaustionPause = std::chrono::milliseconds(100);

// After an accept error: a pause when resources ran out (ended early by the
// listeners token), otherwise none.
Task<void> after_accept_error(const base::IoError& error, base::CancellationToken token) {
  if (!base::is_resource_exhaustion(error)) co_return;
  co_await (base::sleep_for(kExhaustionPause) || token.cancelled());
}

// Raises the slot counter unless it is at `limit`; concurrent ends of
// connections never let it pass the limit.
bool take_slot(std::atomic<std::uint64_t>& slots, std::uint64_t limit) {
  std::uint64_t current = slots.load(std::memory_order_relaxed);
  while (current < limit) {
    if (slots.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// What the sessions of one listener read. Everything in it is the
// listener's or the service's, so the connections of one generation share
// one; only the client's address differs, and it travels apart.
std::shared_ptr<const server::ConnectionConfig> connection_config(const SettingsPtr& settings,
                                                                  const LoopHandles& handles,
                                                                  std::uint64_t generation) {
  auto config = std::make_shared<server::ConnectionConfig>();
  config->listener_name = settings->name;
  config->generation = generation;
  config->auth = settings->auth;
  config->shadowsocks = settings->shadowsocks;
  config->trojan = settings->trojan;
  config->handshake_timeout = settings->handshake_timeout;
  config->connect_timeout = settings->connect_timeout;
  config->routing = handles.state->routing;
  config->protocols = settings->protocols;
  if (handles.record_sessions) config->metrics = handles.state->metrics;
  config->udp_service = settings->udp_service;
  config->tls_client_config = handles.tls_client_config;
  config->shadowsocks_metrics = handles.state->shadowsocks_metrics;
  return config;
}

// An accept loop's connection configuration: made when the loop admits its
// first connection and again whenever the generation has changed since.
class SharedConnectionConfig {
 public:
  const std::shared_ptr<const server::ConnectionConfig>& current(const SettingsPtr& settings,
                                                                 const LoopHandles& handles) {
    const std::uint64_t generation = handles.state->current_snapshot()->generation;
    if (!config_ || config_->generation != generation) {
      config_ = connection_config(settings, handles, generation);
    }
    return config_;
  }

 private:
  std::shared_ptr<const server::ConnectionConfig> config_;
};

void admit(ListenerKind kind, base::StreamPtr stream, std::optional<tcp::endpoint> peer,
           std::optional<tcp::endpoint> original_dst,
           std::shared_ptr<std::atomic<std::uint64_t>> slots, const SettingsPtr& settings,
           const LoopHandles& handles, SharedConnectionConfig& shared) {
  ConnectionStart start;
  start.kind = kind;
  start.id = handles.state->next_connection_id.fetch_add(1, std::memory_order_relaxed);
  start.peer = peer;
  start.original_dst = original_dst;
  start.settings = settings;
  start.config = shared.current(settings, handles);
  start.stop = handles.connections_token;
  // Nothing between raising the count and the spawn can fail; from here on
  // the guard inside the task gives the place back.
  handles.state->active_connections.fetch_add(1, std::memory_order_relaxed);
  ConnectionGuard guard(handles.state, std::move(slots), handles.connection_tasks.token());
  // The connections token stops the task itself (no second task per
  // connection to race it); the guard carries the tracker's count.
  auto ex = base::serial_executor(handles.executor);
  auto stop = base::TaskStop::create(ex);
  base::TaskStop* own = stop.get();
  handles.connection_tasks.spawn_self_counted(
      ex, connection_task(std::move(stream), std::move(start), std::move(guard), own),
      handles.connections_token, std::move(stop));
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", core::ip_to_string(endpoint.address()), endpoint.port());
  }
  return fmt::format("{}:{}", core::ip_to_string(endpoint.address()), endpoint.port());
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + limit;
}

Task<void> tcp_accept_loop(core::TcpListener listener, SettingsPtr settings, LoopHandles handles) {
  SharedConnectionConfig shared;
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      const std::string text = accepted.error().to_string();
      // The listener's own token (the listeners token) ends the loop, also
      // while it waits for a free connection slot.
      if (text.find("listener cancelled") != std::string::npos) break;
      base::error(kSupervisorTarget, fmt::format("accept error: {}", text));
      co_await after_accept_error(accepted.error(), handles.listeners_token);
      continue;
    }
    admit(ListenerKind::Tcp, std::move(accepted->stream), accepted->peer, std::nullopt, nullptr,
          settings, handles, shared);
  }
}

Task<void> transparent_accept_loop(server::listener::TransparentListener listener,
                                   SettingsPtr settings, LoopHandles handles) {
  auto slots = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto& state = *handles.state;
  SharedConnectionConfig shared;
  for (;;) {
    auto next = co_await (listener.accept() || handles.listeners_token.cancelled());
    if (next.index() == 1) break;
    auto accepted = std::move(std::get<0>(next));
    if (!accepted) {
      const std::string text = accepted.error().to_string();
      if (text.find("listener cancelled") != std::string::npos) break;
      base::error(kSupervisorTarget,
                  fmt::format("transparent accept error on '{}': {}", settings->name, text));
      co_await after_accept_error(accepted.error(), handles.listeners_token);
      continue;
    }
    if (!take_slot(*slots, settings->connection_limit)) {
      base::debug(kSupervisorTarget, "dropping transparent connection: connection limit reached",
                  {{"listener", settings->name}, {"limit", settings->connection_limit}});
      continue;  // the socket closes without a byte
    }
    state.transparent_accepted->fetch_add(1, std::memory_order_relaxed);

    auto& socket = accepted->stream->socket();
    auto original = server::listener::get_original_destination(socket.native_handle());
    if (!original) {
      slots->fetch_sub(1, std::memory_order_relaxed);
      state.transparent_original_dst_failed->fetch_add(1, std::memory_order_relaxed);
      // Its own event, outside any span (the message names listener and error).
      base::warn(kSupervisorTarget,
                 fmt::format("failed to get original destination for transparent connection on "
                             "'{}': {}",
                             settings->name, original.error().to_string()));
      continue;
    }
    boost::system::error_code ec;
    std::optional<tcp::endpoint> peer = socket.remote_endpoint(ec);
    if (ec) peer = accepted->peer;
    admit(ListenerKind::Transparent, std::move(accepted->stream), peer, *original, slots, settings,
          handles, shared);
  }
}

Task<void> unix_accept_loop(server::listener::UnixListener listener, SettingsPtr settings,
                            LoopHandles handles) {
  auto slots = std::make_shared<std::atomic<std::uint64_t>>(0);
  const base::Span span{"unix_accept_loop",
                        {{"listener", settings->name}, {"socket_path", settings->socket_path}}};
  SharedConnectionConfig shared;
  for (;;) {
    auto next = co_await (listener.accept() || handles.listeners_token.cancelled());
    if (next.index() == 1) break;
    auto accepted = std::move(std::get<0>(next));
    if (!accepted) {
      base::error(kSupervisorTarget,
                  fmt::format("unix accept error on '{}': {}", settings->name,
                              accepted.error().to_string()),
                  {}, &span);
      co_await after_accept_error(accepted.error(), handles.listeners_token);
      continue;
    }
    if (!take_slot(*slots, settings->connection_limit)) {
      base::debug(kSupervisorTarget, "dropping Unix connection: connection limit reached",
                  {{"listener", settings->name}, {"limit", settings->connection_limit}}, &span);
      continue;
    }
    handles.state->metrics->increment(metrics::Family::UnixListenerConnectionsAcceptedTotal);
    admit(ListenerKind::Unix, std::move(*accepted), std::nullopt, std::nullopt, slots, settings,
          handles, shared);
  }
  if (auto cleaned = listener.cleanup(); !cleaned) {
    base::warn(kSupervisorTarget,
               fmt::format("failed to cleanup unix socket: {}", cleaned.error().to_string()), {},
               &span);
  }
}

}  // namespace wayvane::runtime
