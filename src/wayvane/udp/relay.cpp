#include "wayvane/udp/relay.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/routing/service.h"
#include "wayvane/udp/upstream_socks5.h"

namespace wayvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Task;
using protocol::socks::SocksAddr;
using Clock = std::chrono::steady_clock;

namespace {

// ---- events -------------------------------------------------------------------
// Every source of the loop (the relay socket, the flows' readers, the two
// timers, the association's token) feeds one queue, so the loop handles them
// in arrival order and none can starve the others.

struct ClientDatagram {
  udp::endpoint source;
  std::vector<std::uint8_t> bytes;
  std::size_t wire_size = 0;  // above bytes.size() when the datagram was cut
  // Woken once the loop has handled the datagram: the receiver reads the
  // next one only then, so a flood waits in the socket's buffer, not here.
  std::shared_ptr<base::Parker> handled;
};
struct Reply {
  SocksAddr source;
  std::vector<std::uint8_t> payload;
};
enum class Tick : std::uint8_t { Idle, Reap };
struct Cancelled {};
struct ReceiveFailed {
  base::IoError error;
};
using Event = std::variant<ClientDatagram, Reply, Tick, Cancelled, ReceiveFailed>;
using EventQueue = base::UnboundedQueue<Event>;
using QueuePtr = std::shared_ptr<EventQueue>;

// The largest datagram UDP can carry; a bigger receive buffer is never needed.
constexpr std::size_t kMaxUdpDatagram = 65535;

Task<void> receive_client(std::shared_ptr<udp::socket> socket, QueuePtr queue,
                          std::size_t buffer_size) {
  std::vector<std::uint8_t> buf(buffer_size);
  for (;;) {
    udp::endpoint source;
    // MSG_TRUNC: the length of the datagram on the wire, even when it did
    // not fit, so an oversized datagram is refused instead of relayed cut.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), source, MSG_TRUNC,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        queue->send(ReceiveFailed{base::IoError::from_code(ec)});
      }
      co_return;
    }
    const std::size_t kept = std::min(n, buf.size());
    auto handled = base::Parker::create();
    ClientDatagram datagram{source, std::vector<std::uint8_t>(buf.begin(), buf.begin() + kept), n,
                            handled};
    if (!queue->send(std::move(datagram))) co_return;
    co_await handled->wait();
  }
}

// Ticks at once, then one period after each tick.
Task<void> tick_every(QueuePtr queue, Tick tick, Clock::duration period) {
  for (;;) {
    if (!queue->send(tick)) co_return;
    co_await base::sleep_for(period);
  }
}

// ---- flows ----------------------------------------------------------------------

// Ends a reader's wait once its socket has been silent for `limit`. Used on
// the flow's executor only.
struct SilenceWatch : std::enable_shared_from_this<SilenceWatch> {
  SilenceWatch(const base::Executor& ex, Clock::duration l) : timer(ex), limit(l) {}
  void arm() {
    timer.expires_at(last + limit);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      if (Clock::now() - self->last >= self->limit) {
        self->signal.emit(asio::cancellation_type::terminal);
      } else {
        self->arm();
      }
    });
  }
  void stop() {
    stopped = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Clock::duration limit;
  Clock::time_point last = Clock::now();
  bool stopped = false;
};

// Whether a flow's reader still runs; shared by the flow and its reader.
struct FlowLife {
  bool reader_ended = false;
};

struct ReaderSpec {
  UdpFlowKey::Kind kind = UdpFlowKey::Kind::Direct;
  std::shared_ptr<udp::socket> socket;
  SocksAddr target;
  QueuePtr queue;
  std::shared_ptr<FlowLife> life;
  Clock::duration silence{};
  std::shared_ptr<const ShadowsocksUdpPackets> shadowsocks;
  std::string method;
  std::string password;
};

// Queues the target's replies for the loop until the socket is closed (the
// flow was dropped), fails, or stays silent for `silence`. The flow is then
// dead and the next client datagram to it opens it anew.
Task<void> read_replies(ReaderSpec spec) {
  auto watch = std::make_shared<SilenceWatch>(co_await asio::this_coro::executor, spec.silence);
  watch->arm();
  std::vector<std::uint8_t> buf(kMaxUdpDatagram);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await spec.socket->async_receive_from(
        asio::buffer(buf), from,
        asio::bind_cancellation_slot(watch->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) break;
    watch->last = Clock::now();
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    switch (spec.kind) {
      case UdpFlowKey::Kind::Direct:
        // Connected: only the target's datagrams arrive.
        spec.queue->send(Reply{spec.target, {datagram.begin(), datagram.end()}});
        break;
      case UdpFlowKey::Kind::Socks5Upstream: {
        auto decoded = protocol::socks::decode_socks5_udp_datagram(datagram);
        if (!decoded) break;
        if (decoded->first != spec.target) {
          base::trace(kRelayTarget,
                      fmt::format("upstream response target mismatch: expected {}, got {}",
                                  spec.target.debug(), decoded->first.debug()));
          break;
        }
        spec.queue->send(
            Reply{std::move(decoded->first), {decoded->second.begin(), decoded->second.end()}});
        break;
      }
      case UdpFlowKey::Kind::ShadowsocksUpstream: {
        auto opened = spec.shadowsocks->open(spec.method, spec.password, datagram);
        if (!opened) break;
        auto source = target_to_socks_addr(opened->first);
        if (source != spec.target) {
          base::trace(
              kRelayTarget,
              fmt::format("shadowsocks upstream response target mismatch: expected {}, got {}",
                          spec.target.debug(), opened->first.debug()));
          break;
        }
        spec.queue->send(Reply{std::move(source), std::move(opened->second)});
        break;
      }
    }
  }
  watch->stop();
  spec.life->reader_ended = true;
}

// One target flow: its socket, its reader and, for an upstream flow, the
// upstream's lease (and a SOCKS5 proxy's association).
struct TargetFlowEntry {
  UdpFlowKey::Kind kind = UdpFlowKey::Kind::Direct;
  std::shared_ptr<udp::socket> socket;
  // Where datagrams go: the proxy's relay address or the Shadowsocks server
  // (a direct flow's socket is connected).
  udp::endpoint peer;
  std::optional<Socks5UdpUpstream> socks5;
  std::optional<routing::EstablishedLease> lease;
  std::string method;
  std::string password;
  std::shared_ptr<FlowLife> life = std::make_shared<FlowLife>();
  Clock::time_point last_used = Clock::now();

  TargetFlowEntry() = default;
  TargetFlowEntry(const TargetFlowEntry&) = delete;
  TargetFlowEntry& operator=(const TargetFlowEntry&) = delete;
  // Closing the socket ends the reader; cancelling the token the keeper.
  ~TargetFlowEntry() {
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    if (socks5) socks5->token.cancel();
  }

  // The reader has ended, or the proxy's association is gone: nothing more
  // comes back through this flow.
  bool dead() const { return life->reader_ended || (socks5 && socks5->token.is_cancelled()); }
};

using FlowTable = std::unordered_map<UdpFlowKey, std::unique_ptr<TargetFlowEntry>, UdpFlowKeyHash>;

std::expected<std::shared_ptr<udp::socket>, base::IoError> bind_any_v4(const base::Executor& ex) {
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Sends never wait: a full socket buffer drops the datagram.
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return std::unexpected(base::IoError::from_code(ec));
  return socket;
}

// ---- the loop -----------------------------------------------------------------

struct Loop {
  base::Executor ex;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<UdpAssociation> association;
  RelayConfig config;
  UdpMetrics& metrics;
  QueuePtr queue;
  FlowTable flows;
  std::vector<std::uint8_t> scratch;  // outgoing datagrams, reused
  std::optional<udp::endpoint> latest_source;
  std::string id_text;

  void drop() { metrics.dropped_packets_total.fetch_add(1, std::memory_order_relaxed); }

  void spawn_reader(const SocksAddr& target, TargetFlowEntry& entry) {
    ReaderSpec spec{entry.kind,
                    entry.socket,
                    target,
                    queue,
                    entry.life,
                    config.flow_reader_silence,
                    config.shadowsocks,
                    entry.method,
                    entry.password};
    base::spawn(ex, read_replies(std::move(spec)));
  }

  void erase(FlowTable::iterator it) {
    metrics.target_flows_active.fetch_sub(1, std::memory_order_relaxed);
    flows.erase(it);
  }

  void reap_idle_flows(Clock::time_point now) {
    for (auto it = flows.begin(); it != flows.end();) {
      const auto last = it->second->last_used;
      const auto idle = now > last ? now - last : Clock::duration::zero();
      if (idle >= config.limits.target_idle_timeout) {
        auto next = std::next(it);
        erase(it);
        it = next;
      } else {
        ++it;
      }
    }
  }

  Task<std::expected<std::unique_ptr<TargetFlowEntry>, UdpError>> open_direct(
      const SocksAddr& target) {
    auto socket = bind_any_v4(ex);
    if (!socket) co_return std::unexpected(UdpError::io(std::move(socket.error())));
    udp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(
        target.host_str(), std::to_string(target.port()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(ec)));
    if (results.empty()) co_return std::unexpected(UdpError(UdpError::Kind::UnresolvedTarget));
    boost::system::error_code connect_ec;
    (*socket)->connect(results.begin()->endpoint(), connect_ec);
    if (connect_ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(connect_ec)));
    auto entry = std::make_unique<TargetFlowEntry>();
    entry->kind = UdpFlowKey::Kind::Direct;
    entry->socket = std::move(*socket);
    co_return std::move(entry);
  }

  // Opens the proxy's association; none when it cannot be opened (dropped).
  Task<std::unique_ptr<TargetFlowEntry>> open_socks5(routing::SelectedRoute::Upstream& route) {
    Socks5UdpUpstreamConfig upstream;
    upstream.hop = route.chain->hops.front();
    upstream.timeout = config.upstream_open_timeout;
    upstream.upstream = route.upstream;
    upstream.keeper_limit = config.upstream_keeper_limit;
    auto opened = co_await open_socks5_udp_upstream(std::move(upstream));
    if (!opened) co_return nullptr;
    boost::system::error_code ignored;
    opened->socket->non_blocking(true, ignored);
    auto entry = std::make_unique<TargetFlowEntry>();
    entry->kind = UdpFlowKey::Kind::Socks5Upstream;
    entry->socket = opened->socket;
    entry->peer = opened->relay_addr;
    entry->socks5 = std::move(*opened);
    entry->lease = std::move(route.lease).established();
    co_return std::move(entry);
  }

  std::expected<std::unique_ptr<TargetFlowEntry>, UdpError> open_shadowsocks(
      routing::SelectedRoute::Upstream& route, const UdpRelayCapability& capability) {
    if (!config.shadowsocks) {
      return std::unexpected(UdpError::other(
          "UDP through a Shadowsocks upstream is not available: no Shadowsocks packet codec"));
    }
    const auto& hop = route.chain->hops.front();
    const auto ip = core::parse_ip_address(hop.host);
    if (!ip) return std::unexpected(UdpError::other("invalid shadowsocks upstream address"));
    auto socket = bind_any_v4(ex);
    if (!socket) return std::unexpected(UdpError::other(socket.error().to_string()));
    auto entry = std::make_unique<TargetFlowEntry>();
    entry->kind = UdpFlowKey::Kind::ShadowsocksUpstream;
    entry->socket = std::move(*socket);
    entry->peer = udp::endpoint(*ip, hop.port);
    entry->method = capability.method;
    entry->password = capability.password;
    entry->lease = std::move(route.lease).established();
    return entry;
  }

  // One send; false when it failed (the datagram is dropped, the flow stays).
  bool send(TargetFlowEntry& flow, const SocksAddr& target, std::span<const std::uint8_t> payload) {
    boost::system::error_code ec;
    switch (flow.kind) {
      case UdpFlowKey::Kind::Direct:
        flow.socket->send(asio::buffer(payload.data(), payload.size()), 0, ec);
        break;
      case UdpFlowKey::Kind::Socks5Upstream:
        protocol::socks::encode_socks5_udp_datagram(target, payload, scratch);
        flow.socket->send_to(asio::buffer(scratch), flow.peer, 0, ec);
        break;
      case UdpFlowKey::Kind::ShadowsocksUpstream:
        if (!config.shadowsocks->seal(flow.method, flow.password, socks_to_target_addr(target),
                                      payload, scratch)) {
          return false;
        }
        flow.socket->send_to(asio::buffer(scratch), flow.peer, 0, ec);
        break;
    }
    return !ec;
  }

  static bool screened_out(const SocksAddr& target) {
    if (target.port() == 0) return true;
    const auto& ip = target.ip_bytes();
    switch (target.type()) {
      case SocksAddr::Type::IPv4: {
        const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
        const bool broadcast = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
        return (ip[0] >= 224 && ip[0] <= 239) || unspecified || broadcast;
      }
      case SocksAddr::Type::IPv6:
        return ip[0] == 0xff || std::ranges::all_of(ip, [](std::uint8_t b) { return b == 0; });
      case SocksAddr::Type::Domain:
        return false;
    }
    return false;
  }

  // Carries one client datagram to its target. "Dropped" datagrams count in
  // dropped_packets_total and are success; the errors are the flow openings
  // that failed, which the loop logs.
  Task<std::expected<void, UdpError>> handle_client_datagram(const ClientDatagram& datagram) {
    auto decoded = decode_packet(datagram.bytes, datagram.wire_size, config.limits);
    if (!decoded) {
      metrics.decode_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return std::expected<void, UdpError>{};
    }
    const SocksAddr& target = decoded->target;
    if (screened_out(target)) {
      drop();
      co_return std::expected<void, UdpError>{};
    }

    const core::TargetAddr route_target = socks_to_target_addr(target);
    const routing::RouteRequest request{
        route_target,
        config.listener,
        core::ProtocolId::Socks5,
        routing::ClientAddress{datagram.source.address(), datagram.source.port()},
        config.client_identity,
        routing::RouteTransport::Udp};
    auto route = config.routing->route(request);
    if (!route) {
      drop();
      co_return std::expected<void, UdpError>{};
    }

    UdpFlowKey key{UdpFlowKey::Kind::Direct, {}, target};
    UdpRelayCapability capability;
    routing::SelectedRoute::Upstream* upstream = route->as_upstream();
    if (const auto* direct = route->as_direct()) {
      if (direct->reason == routing::SelectionReason::DirectFallback) {
        base::debug(kRelayTarget, "UDP using direct fallback", {{"target", target.host_str()}});
      }
    } else {
      capability = udp_capability(upstream->chain->hops);
      switch (capability.kind) {
        case UdpRelayCapability::Kind::Socks5:
          key.kind = UdpFlowKey::Kind::Socks5Upstream;
          break;
        case UdpRelayCapability::Kind::Shadowsocks:
          key.kind = UdpFlowKey::Kind::ShadowsocksUpstream;
          break;
        default:
          drop();
          co_return std::expected<void, UdpError>{};
      }
      key.upstream = upstream->upstream.str();
    }

    auto it = flows.find(key);
    if (it == flows.end() && flows.size() >= config.limits.max_targets_per_association) {
      drop();
      co_return std::expected<void, UdpError>{};
    }
    if (it != flows.end() && it->second->dead()) {
      // Its reader ended or its proxy association is gone: replies would be
      // lost, so the flow is made anew.
      erase(it);
      it = flows.end();
    }
    if (it == flows.end()) {
      std::unique_ptr<TargetFlowEntry> entry;
      switch (key.kind) {
        case UdpFlowKey::Kind::Direct: {
          auto opened = co_await open_direct(target);
          if (!opened) co_return std::unexpected(std::move(opened.error()));
          entry = std::move(*opened);
          break;
        }
        case UdpFlowKey::Kind::Socks5Upstream:
          entry = co_await open_socks5(*upstream);
          if (!entry) {
            drop();
            co_return std::expected<void, UdpError>{};
          }
          break;
        case UdpFlowKey::Kind::ShadowsocksUpstream: {
          auto opened = open_shadowsocks(*upstream, capability);
          if (!opened) co_return std::unexpected(std::move(opened.error()));
          entry = std::move(*opened);
          break;
        }
      }
      spawn_reader(target, *entry);
      it = flows.insert_or_assign(key, std::move(entry)).first;
      metrics.target_flows_active.fetch_add(1, std::memory_order_relaxed);
      metrics.target_flows_total.fetch_add(1, std::memory_order_relaxed);
    } else {
      it->second->last_used = Clock::now();
    }

    if (!send(*it->second, target, decoded->payload)) {
      drop();
      co_return std::expected<void, UdpError>{};
    }
    metrics.packets_up_total.fetch_add(1, std::memory_order_relaxed);
    metrics.bytes_up_total.fetch_add(decoded->payload.size(), std::memory_order_relaxed);
    co_return std::expected<void, UdpError>{};
  }

  void on_reply(const Reply& reply) {
    const auto destination =
        config.limits.client_pin ? association->client_udp_addr() : latest_source;
    if (!destination) return;
    protocol::socks::encode_socks5_udp_datagram(reply.source, reply.payload, scratch);
    boost::system::error_code ignored;
    socket->send_to(asio::buffer(scratch), *destination, 0, ignored);
    metrics.packets_down_total.fetch_add(1, std::memory_order_relaxed);
    metrics.bytes_down_total.fetch_add(reply.payload.size(), std::memory_order_relaxed);
  }

  // False when the datagram is refused before handling (another source).
  bool accept_source(const udp::endpoint& source) {
    if (config.limits.client_pin) {
      if (auto pinned = association->pin_client_addr(source); !pinned) {
        base::trace(
            kRelayTarget,
            fmt::format("rejecting packet from unpinned client: {}", pinned.error().to_string()),
            {{"association_id", id_text},
             {"client_addr",
              core::TargetAddr::from_ip(source.address(), source.port()).to_string()}});
        drop();
        return false;
      }
    } else {
      // Without a pin, replies go to whoever sent the latest datagram.
      latest_source = source;
    }
    association->touch();
    return true;
  }
};

// The end of a loop, on every path (also when its frame is destroyed).
struct LoopEnd {
  Loop& loop;
  std::vector<base::TaskHandle> producers;
  ~LoopEnd() {
    auto& m = loop.metrics;
    m.associations_active.fetch_sub(1, std::memory_order_relaxed);
    m.target_flows_active.fetch_sub(loop.flows.size(), std::memory_order_relaxed);
    loop.flows.clear();
    loop.association->close();
    if (loop.config.registry) loop.config.registry->remove(loop.association->id());
    for (const auto& producer : producers) producer.abort();
    loop.queue->close();
    boost::system::error_code ignored;
    loop.socket->close(ignored);
  }
};

RelayConfig with_default_timers(RelayConfig config) {
  // A zero period would spin or end the association at its first tick.
  if (config.limits.idle_timeout <= Clock::duration::zero()) {
    config.limits.idle_timeout = UdpRelayLimits{}.idle_timeout;
  }
  if (config.limits.target_idle_timeout <= Clock::duration::zero()) {
    config.limits.target_idle_timeout = UdpRelayLimits{}.target_idle_timeout;
  }
  return config;
}

}  // namespace

Task<std::expected<void, UdpError>> udp_relay_loop(std::shared_ptr<udp::socket> relay_socket,
                                                   std::shared_ptr<UdpAssociation> association,
                                                   RelayConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto metrics = config.metrics ? config.metrics : std::make_shared<UdpMetrics>();
  const auto id_text = association_id_debug(association->id());
  Loop loop{ex,           relay_socket,
            association,  with_default_timers(std::move(config)),
            *metrics,     EventQueue::create(),
            {},           {},
            std::nullopt, id_text};
  boost::system::error_code ignored;
  relay_socket->non_blocking(true, ignored);
  metrics->associations_active.fetch_add(1, std::memory_order_relaxed);
  metrics->associations_total.fetch_add(1, std::memory_order_relaxed);
  LoopEnd end{loop, {}};

  const auto& limits = loop.config.limits;
  const auto buffer_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_datagram_size, kMaxUdpDatagram));
  auto on_cancel =
      association->token().on_cancel([queue = loop.queue] { queue->send(Cancelled{}); });
  end.producers.push_back(base::spawn(
      ex, receive_client(relay_socket, loop.queue, std::max<std::size_t>(buffer_size, 1))));
  end.producers.push_back(base::spawn(ex, tick_every(loop.queue, Tick::Idle, limits.idle_timeout)));
  end.producers.push_back(
      base::spawn(ex, tick_every(loop.queue, Tick::Reap, limits.target_idle_timeout)));

  for (;;) {
    auto event = co_await loop.queue->recv();
    if (!event) break;
    if (auto* datagram = std::get_if<ClientDatagram>(&*event)) {
      if (loop.accept_source(datagram->source)) {
        auto handled = co_await loop.handle_client_datagram(*datagram);
        if (!handled) {
          base::trace(kRelayTarget,
                      fmt::format("datagram handling error: {}", handled.error().to_string()),
                      {{"association_id", id_text}});
        }
      }
      datagram->handled->wake();
    } else if (const auto* reply = std::get_if<Reply>(&*event)) {
      loop.on_reply(*reply);
    } else if (const auto* tick = std::get_if<Tick>(&*event)) {
      if (*tick == Tick::Reap) {
        loop.reap_idle_flows(Clock::now());
      } else if (Clock::now() - association->last_activity() >= limits.idle_timeout) {
        base::debug(kRelayTarget, "UDP association idle timeout", {{"association_id", id_text}});
        metrics->association_timeouts_total.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    } else if (std::holds_alternative<Cancelled>(*event)) {
      break;
    } else if (auto* failed = std::get_if<ReceiveFailed>(&*event)) {
      co_return std::unexpected(UdpError::io(std::move(failed->error)));
    }
  }
  co_return std::expected<void, UdpError>{};
}

}  // namespace wayvane::udp
