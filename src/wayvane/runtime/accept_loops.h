// The accept loops and the connection tasks of a service (internal to the
// runtime's translation units). A loop owns its bound listener; every
// admitted connection runs as one task of the connection tracker.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/core/listener.h"
#include "wayvane/runtime/supervisor.h"
#include "wayvane/server/listener/transparent.h"
#include "wayvane/server/listener/unix.h"
#include "wayvane/server/session.h"

namespace wayvane::runtime {

inline constexpr std::string_view kSupervisorTarget = "wayvane_runtime::supervisor";

// What a loop captured of its listener when it was spawned; shared by every
// connection of that listener, never changed (a reload does not reach it).
struct ListenerSettings {
  std::string name;
  std::shared_ptr<const std::vector<core::ProtocolId>> protocols;
  server::InboundAuthentication auth;
  std::optional<config::CompiledListenerTlsConfig> tls;
  std::optional<server::InboundShadowsocksConfig> shadowsocks;
  std::optional<server::InboundTrojanConfig> trojan;
  std::optional<config::CompiledListenerUdpConfig> udp;
  // Present with `udp`: the UDP ASSOCIATE service of the listener's
  // connections.
  std::shared_ptr<server::UdpService> udp_service;
  std::chrono::nanoseconds handshake_timeout{};
  std::chrono::nanoseconds connect_timeout{};
  // Transparent and Unix listeners: the excess beyond it is closed at once.
  std::uint64_t connection_limit = 1024;
  // Unix listeners: the socket path as configured.
  std::string socket_path;
};
using SettingsPtr = std::shared_ptr<const ListenerSettings>;

// The service-wide handles every loop shares.
struct LoopHandles {
  std::shared_ptr<RuntimeState> state;
  // The io_context's executor; each connection gets a strand of its own.
  base::Executor executor;
  base::TaskTracker connection_tasks;
  base::CancellationToken listeners_token;
  base::CancellationToken connections_token;
  std::shared_ptr<const transport::tls::ClientConfig> tls_client_config;
  // False only in measurements of what session recording costs.
  bool record_sessions = true;
};

base::Task<void> tcp_accept_loop(core::TcpListener listener, SettingsPtr settings,
                                 LoopHandles handles);
base::Task<void> transparent_accept_loop(server::listener::TransparentListener listener,
                                         SettingsPtr settings, LoopHandles handles);
base::Task<void> unix_accept_loop(server::listener::UnixListener listener, SettingsPtr settings,
                                  LoopHandles handles);

enum class ListenerKind : std::uint8_t { Tcp, Transparent, Unix };

// A connection's share of the live counts: lowers `active_connections` (and
// the listener's slot counter, when it has one) exactly once, at the latest
// when destroyed, so a task that is cancelled or never runs still gives its
// place back. It also holds the connection's count in the connection
// tracker, given back only when the guard is destroyed: the connection task
// is spawned uncounted (spawn_self_counted), so the count follows the guard
// into a relay that outlives the task.
class ConnectionGuard {
 public:
  ConnectionGuard(std::shared_ptr<RuntimeState> state,
                  std::shared_ptr<std::atomic<std::uint64_t>> slots, base::TaskTracker::Token task)
      : state_(std::move(state)), slots_(std::move(slots)), task_(std::move(task)) {}
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard() {
    release_active();
    release_slot();
  }
  void release_active() {
    if (auto state = std::exchange(state_, nullptr)) {
      state->active_connections.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  void release_slot() {
    if (auto slots = std::exchange(slots_, nullptr)) slots->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> slots_;
  base::TaskTracker::Token task_;
};

// Everything a connection task is handed besides its stream and guard.
struct ConnectionStart {
  ListenerKind kind = ListenerKind::Tcp;
  std::uint64_t id = 0;
  // TCP and transparent connections; Unix connections are shown as 127.0.0.1:0.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  std::optional<boost::asio::ip::tcp::endpoint> original_dst;
  SettingsPtr settings;
  // Shared by the listener's connections of one generation; its peer_addr
  // is not set (the session takes the client's address apart).
  std::shared_ptr<const server::ConnectionConfig> config;
  // The connections token: what stops the task, and the relay it may leave
  // running.
  std::optional<base::CancellationToken> stop;
};

// One connection from TLS (on a TLS listener) to its completion event. To
// be spawned with the connections token as its stop
// (TaskTracker::spawn_self_counted, the guard holding the count): a stopped
// session is reported as cancelled. A tunnel between two plain TCP sockets
// is relayed on completion handlers once the task has returned, with the
// same stop, reports and counts. `stop` is the task's own, given to the
// spawn: it bounds the handshakes.
base::Task<void> connection_task(base::StreamPtr stream, ConnectionStart start,
                                 ConnectionGuard guard, base::TaskStop* stop);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The instant `limit` from now, or none when it does not fit the clock.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds limit);

}  // namespace wayvane::runtime
