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
#include <map>
#include <unordered_map>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/protocol/shadowsocks/method.h"
#include "wayvane/protocol/shadowsocks/salt_filter.h"
#include "wayvane/routing/service.h"
#include "wayvane/udp/standalone.h"
#include "wayvane/udp/upstream_socks5.h"

namespace wayvane::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Task;
using protocol::socks::SocksAddr;
using Clock = std::chrono::steady_clock;

namespace {

// ---- signals and replies -------------------------------------------------
// The loop waits in one receive on the relay socket. The two timers and the
// association's end set a flag and cancel that receive (a datagram that has
// already arrived stays in the socket); the loop looks at the flags before
// it receives again, so nothing is lost between them. Replies do not pass
// through the loop: the flows' readers send them to the client themselves.

struct LoopSignals {
  bool idle_tick = false;
  bool reap_tick = false;
  bool cancelled = false;
  asio::cancellation_signal receive;
  // On the association's executor.
  void poke() { receive.emit(asio::cancellation_type::total); }
};
using SignalsPtr = std::shared_ptr<LoopSignals>;

enum class Tick : std::uint8_t { Idle, Reap };

// Ticks at once, then one period after each tick.
Task<void> tick_every(SignalsPtr signals, Tick tick, Clock::duration period) {
  for (;;) {
    (tick == Tick::Idle ? signals->idle_tick : signals->reap_tick) = true;
    signals->poke();
    co_await base::sleep_for(period);
  }
}

// The standalone relay's replies: sealed as Shadowsocks packets under the
// listener's method and password, each with a fresh salt, which goes into
// the relay's salt filter before the reply leaves: a reply is sealed like a
// request (address, then payload, under the same password), so one sent
// back to the relay would open and be relayed again.
struct ReplySealing {
  std::shared_ptr<const ShadowsocksUdpPackets> codec;
  std::string method;
  std::string password;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
  std::shared_ptr<protocol::shadowsocks::SaltFilter> salts;
  std::size_t salt_length = 0;

  // Seals into `out` under a salt the filter did not hold; false when the
  // codec refuses.
  bool seal(const core::TargetAddr& source, std::span<const std::uint8_t> payload,
            std::vector<std::uint8_t>& out) const {
    for (;;) {
      if (!codec->seal(method, password, source, payload, out)) return false;
      if (salt_length == 0 || out.size() < salt_length ||
          salts->insert(std::span(out).first(salt_length))) {
        return true;
      }
    }
  }
};

// Where the targets' replies go: the relay socket, to the pinned client (or,
// without pinning, the source of the latest accepted datagram), or for the
// standalone relay to the flow's client. Set by the loop, used by the
// readers, all on the relay's executor.
struct ReplyPath {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<UdpMetrics> metrics;
  std::optional<udp::endpoint> client;
  std::shared_ptr<const ReplySealing> sealing;  // standalone only
  std::vector<std::uint8_t> buffer;             // reused: every send is synchronous

  // A reply before the client is known is dropped uncounted; a send error
  // is ignored (the reply counts as sent).
  void send(const SocksAddr& source, std::span<const std::uint8_t> payload) {
    if (!client) return;
    if (sealing) {
      send_sealed(source, payload);
      return;
    }
    protocol::socks::encode_socks5_udp_datagram(source, payload, buffer);
    metrics->packets_down_total.fetch_add(1, std::memory_order_relaxed);
    metrics->bytes_down_total.fetch_add(payload.size(), std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket->send_to(asio::buffer(buffer), *client, 0, ignored);
  }

  // The source as the client named it; a reply that cannot be sealed or
  // sent is counted as dropped.
  void send_sealed(const SocksAddr& source, std::span<const std::uint8_t> payload) {
    const auto& s = *sealing;
    boost::system::error_code ec;
    if (s.seal(socks_to_target_addr(source), payload, buffer)) {
      socket->send_to(asio::buffer(buffer), *client, 0, ec);
    } else {
      ec = asio::error::invalid_argument;
    }
    if (ec) {
      metrics->dropped_packets_total.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    metrics->standalone_packets_out_total.fetch_add(1, std::memory_order_relaxed);
    metrics->standalone_bytes_out_total.fetch_add(buffer.size(), std::memory_order_relaxed);
    s.shadowsocks_metrics->udp_packets_out_total.fetch_add(1, std::memory_order_relaxed);
    s.shadowsocks_metrics->udp_bytes_out_total.fetch_add(buffer.size(), std::memory_order_relaxed);
  }
};
using RepliesPtr = std::shared_ptr<ReplyPath>;

// The largest datagram UDP can carry; a bigger receive buffer is never needed.
constexpr std::size_t kMaxUdpDatagram = 65535;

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
  // The target a direct flow is connected to, an upstream flow's proxy
  // relay address or Shadowsocks server: the only source its replies come
  // from.
  udp::endpoint peer;
  SocksAddr target;
  RepliesPtr replies;
  std::shared_ptr<FlowLife> life;
  Clock::duration silence{};
  std::shared_ptr<const ShadowsocksUdpPackets> shadowsocks;
  std::string method;
  std::string password;
};

// Sends the target's replies to the client until the socket is closed (the
// flow was dropped), fails, or stays silent for `silence`. The flow is then
// dead and the next client datagram to it opens it anew. A flow is one
// socket for one target: every reply on it is the target's and goes to the
// client under the target as the client named it. A proxy names the source
// of a reply as it sees it (the address a name resolved to, say), which is
// no reason to drop it. A datagram from any other source is dropped: a
// direct flow's socket is bound before its name is looked up and connected,
// and what reached it in between stays queued after the connect.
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
    if (from != spec.peer) continue;
    watch->last = Clock::now();
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    switch (spec.kind) {
      case UdpFlowKey::Kind::Direct:
        spec.replies->send(spec.target, datagram);
        break;
      case UdpFlowKey::Kind::Socks5Upstream: {
        auto decoded = protocol::socks::decode_socks5_udp_datagram(datagram);
        if (!decoded) break;
        spec.replies->send(spec.target, decoded->second);
        break;
      }
      case UdpFlowKey::Kind::ShadowsocksUpstream: {
        auto opened = spec.shadowsocks->open(spec.method, spec.password, datagram);
        if (!opened) break;
        spec.replies->send(spec.target, opened->second);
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
  // Where datagrams go: the target a direct flow's socket is connected to,
  // the proxy's relay address or the Shadowsocks server.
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

// A flow's socket: the unspecified address of `family` (that of the address
// the flow sends to) and an ephemeral port.
std::expected<std::shared_ptr<udp::socket>, base::IoError> bind_any(const base::Executor& ex,
                                                                    udp family) {
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(family, ec);
  if (!ec) socket->bind(udp::endpoint(family, 0), ec);
  // Sends never wait: a full socket buffer drops the datagram.
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return std::unexpected(base::IoError::from_code(ec));
  return socket;
}

// ---- the loop -----------------------------------------------------------------

// Opening flows, sending through them and starting their readers: what the
// association relay and the standalone relay share.
struct FlowOps {
  base::Executor ex;
  RelayConfig config;
  std::vector<std::uint8_t> scratch;  // outgoing datagrams, reused
  // The standalone relay looks a Shadowsocks server's name up; the
  // association relay takes an address literal only.
  bool resolve_server_names = false;

  void spawn_reader(const SocksAddr& target, TargetFlowEntry& entry, const RepliesPtr& replies) {
    ReaderSpec spec{entry.kind,
                    entry.socket,
                    entry.peer,
                    target,
                    replies,
                    entry.life,
                    config.flow_reader_silence,
                    config.shadowsocks,
                    entry.method,
                    entry.password};
    base::spawn(ex, read_replies(std::move(spec)));
  }

  // A direct flow: bound, then a name is looked up (its first address,
  // whatever its family), then connected. The socket is in the family of the
  // address it is connected to: one bound before the lookup in the other
  // family is bound anew. With private egress not allowed, an address in a
  // private range is refused (`UdpError::private_egress`), written or looked
  // up alike.
  Task<std::expected<std::unique_ptr<TargetFlowEntry>, UdpError>> open_direct(
      const SocksAddr& target) {
    const udp family = target.type() == SocksAddr::Type::IPv6 ? udp::v6() : udp::v4();
    auto socket = bind_any(ex, family);
    if (!socket) co_return std::unexpected(UdpError::io(std::move(socket.error())));
    if (config.direct_flow_bound) {
      boost::system::error_code ignored;
      config.direct_flow_bound((*socket)->local_endpoint(ignored));
    }
    udp::endpoint destination;
    if (target.type() == SocksAddr::Type::Domain) {
      // Named: g++ 12 mishandles temporaries inside a co_await expression.
      std::string host = target.host_str();
      auto resolved = co_await resolve_first(std::move(host), target.port());
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      destination = *resolved;
      if (destination.protocol() != family) {
        socket = bind_any(ex, destination.protocol());
        if (!socket) co_return std::unexpected(UdpError::io(std::move(socket.error())));
      }
    } else {
      // An address needs no lookup.
      const auto literal = socks_to_target_addr(target);
      destination = udp::endpoint(literal.host.ip(), literal.port);
    }
    if (!config.allow_private_egress &&
        core::is_guarded_address(destination.address(), core::AddressGuard::PrivateEgress)) {
      co_return std::unexpected(UdpError::private_egress());
    }
    boost::system::error_code connect_ec;
    (*socket)->connect(destination, connect_ec);
    if (connect_ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(connect_ec)));
    // Replies come from the peer the kernel connected to, which for the
    // unspecified address is the host's own loopback address.
    boost::system::error_code peer_ec;
    const udp::endpoint connected = (*socket)->remote_endpoint(peer_ec);
    auto entry = std::make_unique<TargetFlowEntry>();
    entry->kind = UdpFlowKey::Kind::Direct;
    entry->socket = std::move(*socket);
    entry->peer = peer_ec ? destination : connected;
    co_return std::move(entry);
  }

  // The first address of `host`, looked up by Asio's resolver off the
  // relay's thread: Io when the lookup fails, UnresolvedTarget when it finds
  // nothing.
  Task<std::expected<udp::endpoint, UdpError>> resolve_first(std::string host, std::uint16_t port) {
    udp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [ec, results] =
        co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(ec)));
    if (results.empty()) co_return std::unexpected(UdpError(UdpError::Kind::UnresolvedTarget));
    co_return results.begin()->endpoint();
  }

  // Opens the proxy's association; none when it cannot be opened (dropped),
  // with the reason in `why` when given.
  Task<std::unique_ptr<TargetFlowEntry>> open_socks5(routing::SelectedRoute::Upstream& route,
                                                     std::string* why = nullptr) {
    Socks5UdpUpstreamConfig upstream;
    upstream.hop = route.chain->hops.front();
    upstream.timeout = config.upstream_open_timeout;
    upstream.upstream = route.upstream;
    upstream.keeper_limit = config.upstream_keeper_limit;
    auto opened = co_await open_socks5_udp_upstream(std::move(upstream));
    if (!opened) {
      if (why != nullptr) *why = std::move(opened.error().message);
      co_return nullptr;
    }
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

  // A flow through a Shadowsocks server: its host must be an address
  // literal unless `resolve_server_names`; the socket takes the server
  // address's family.
  Task<std::expected<std::unique_ptr<TargetFlowEntry>, UdpError>> open_shadowsocks(
      routing::SelectedRoute::Upstream& route, const UdpRelayCapability& capability) {
    if (!config.shadowsocks) {
      co_return std::unexpected(UdpError::other(
          "UDP through a Shadowsocks upstream is not available: no Shadowsocks packet codec"));
    }
    const auto& hop = route.chain->hops.front();
    udp::endpoint server;
    if (const auto ip = core::parse_ip_address(hop.host)) {
      server = udp::endpoint(*ip, hop.port);
    } else if (resolve_server_names) {
      auto resolved = co_await resolve_first(hop.host, hop.port);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      server = *resolved;
    } else {
      co_return std::unexpected(UdpError::other("invalid shadowsocks upstream address"));
    }
    auto socket = bind_any(ex, server.protocol());
    if (!socket) co_return std::unexpected(UdpError::other(socket.error().to_string()));
    auto entry = std::make_unique<TargetFlowEntry>();
    entry->kind = UdpFlowKey::Kind::ShadowsocksUpstream;
    entry->socket = std::move(*socket);
    entry->peer = server;
    entry->method = capability.method;
    entry->password = capability.password;
    entry->lease = std::move(route.lease).established();
    co_return std::move(entry);
  }

  // One send; the failure's text when it failed (the datagram is dropped,
  // the flow stays).
  std::expected<void, std::string> send(TargetFlowEntry& flow, const SocksAddr& target,
                                        std::span<const std::uint8_t> payload) {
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
        if (auto sealed = config.shadowsocks->seal(flow.method, flow.password,
                                                   socks_to_target_addr(target), payload, scratch);
            !sealed) {
          return std::unexpected(std::move(sealed.error()));
        }
        flow.socket->send_to(asio::buffer(scratch), flow.peer, 0, ec);
        break;
    }
    if (ec) return std::unexpected(base::IoError::from_code(ec).to_string());
    return {};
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
};

struct Loop : FlowOps {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<UdpAssociation> association;
  UdpMetrics& metrics;
  RepliesPtr replies;
  FlowTable flows;
  std::string id_text;

  // Counts a dropped client datagram and tells why at DEBUG; `detail`
  // follows the cause after ": " when not empty.
  void drop(std::string_view cause, std::string_view detail = {}) {
    metrics.dropped_packets_total.fetch_add(1, std::memory_order_relaxed);
    if (!base::event_enabled(base::Level::Debug)) return;
    base::debug(kRelayTarget,
                detail.empty() ? fmt::format("UDP datagram dropped: {}", cause)
                               : fmt::format("UDP datagram dropped: {}: {}", cause, detail),
                {{"association_id", id_text}});
  }

  void spawn_reader(const SocksAddr& target, TargetFlowEntry& entry) {
    FlowOps::spawn_reader(target, entry, replies);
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

  // Carries one client datagram to its target. "Dropped" datagrams count in
  // dropped_packets_total and are success; the errors are the flow openings
  // that failed, which the loop logs (a direct flow refused by the
  // private-egress guard is both).
  // `data` is what was read of a datagram of `size` bytes from `source`.
  Task<std::expected<void, UdpError>> handle_client_datagram(const udp::endpoint& source,
                                                             std::span<const std::uint8_t> data,
                                                             std::size_t size) {
    auto decoded = decode_packet(data, size, config.limits);
    if (!decoded) {
      metrics.decode_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return std::expected<void, UdpError>{};
    }
    const SocksAddr& target = decoded->target;
    if (screened_out(target)) {
      drop("target not allowed (port 0, multicast, broadcast or unspecified)", target.debug());
      co_return std::expected<void, UdpError>{};
    }

    const core::TargetAddr route_target = socks_to_target_addr(target);
    const routing::RouteRequest request{route_target,
                                        config.listener,
                                        core::ProtocolId::Socks5,
                                        routing::ClientAddress{source.address(), source.port()},
                                        config.client_identity,
                                        routing::RouteTransport::Udp};
    auto route = config.routing->route(request);
    if (!route) {
      drop("refused by routing", route.error().debug());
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
          drop(fmt::format("upstream {} cannot carry UDP", upstream->upstream.str()),
               capability.kind == UdpRelayCapability::Kind::MultiHop ? "several hops"
                                                                     : capability.reason);
          co_return std::expected<void, UdpError>{};
      }
      key.upstream = upstream->upstream.str();
    }

    auto it = flows.find(key);
    if (it == flows.end() && flows.size() >= config.limits.max_targets_per_association) {
      drop("target flow limit reached", target.debug());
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
          // The guard's refusal is a dropped datagram, and logged as well.
          if (!opened && opened.error().is_private_egress()) {
            drop("private network egress not allowed", target.debug());
          }
          if (!opened) co_return std::unexpected(std::move(opened.error()));
          entry = std::move(*opened);
          break;
        }
        case UdpFlowKey::Kind::Socks5Upstream: {
          std::string why;
          entry = co_await open_socks5(*upstream, &why);
          if (!entry) {
            drop(fmt::format("no UDP association with SOCKS5 upstream {}", key.upstream), why);
            co_return std::expected<void, UdpError>{};
          }
          break;
        }
        case UdpFlowKey::Kind::ShadowsocksUpstream: {
          auto opened = co_await open_shadowsocks(*upstream, capability);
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

    if (auto sent = send(*it->second, target, decoded->payload); !sent) {
      drop(fmt::format("send to {} failed", target.debug()), sent.error());
      co_return std::expected<void, UdpError>{};
    }
    metrics.packets_up_total.fetch_add(1, std::memory_order_relaxed);
    metrics.bytes_up_total.fetch_add(decoded->payload.size(), std::memory_order_relaxed);
    co_return std::expected<void, UdpError>{};
  }

  // False when the datagram is refused before handling: it is not from the
  // control connection's client, or not from the pinned address.
  bool accept_source(const udp::endpoint& source) {
    auto accepted = association->admit_source(source);
    if (accepted && config.limits.client_pin) accepted = association->pin_client_addr(source);
    if (!accepted) {
      base::trace(
          kRelayTarget,
          fmt::format("rejecting packet from unpinned client: {}", accepted.error().to_string()),
          {{"association_id", id_text},
           {"client_addr",
            core::TargetAddr::from_ip(source.address(), source.port()).to_string()}});
      // Told at TRACE above: a stranger can send many.
      metrics.dropped_packets_total.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // Replies go to the pinned client, or without a pin to whoever sent the
    // latest datagram.
    replies->client = source;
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
    boost::system::error_code ignored;
    loop.socket->close(ignored);
  }
};

// A zero period would spin, or end or reap everything at its first tick.
UdpRelayLimits with_default_timers(UdpRelayLimits limits) {
  if (limits.idle_timeout <= Clock::duration::zero()) {
    limits.idle_timeout = UdpRelayLimits{}.idle_timeout;
  }
  if (limits.target_idle_timeout <= Clock::duration::zero()) {
    limits.target_idle_timeout = UdpRelayLimits{}.target_idle_timeout;
  }
  return limits;
}

RelayConfig with_default_timers(RelayConfig config) {
  config.limits = with_default_timers(config.limits);
  return config;
}

}  // namespace

Task<std::expected<void, UdpError>> udp_relay_loop(std::shared_ptr<udp::socket> relay_socket,
                                                   std::shared_ptr<UdpAssociation> association,
                                                   RelayConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto metrics = config.metrics ? config.metrics : std::make_shared<UdpMetrics>();
  const auto id_text = association_id_debug(association->id());
  auto signals = std::make_shared<LoopSignals>();
  auto replies = std::make_shared<ReplyPath>();
  replies->socket = relay_socket;
  replies->metrics = metrics;
  Loop loop{{ex, with_default_timers(std::move(config)), {}},
            relay_socket,
            association,
            *metrics,
            replies,
            {},
            id_text};
  boost::system::error_code ignored;
  relay_socket->non_blocking(true, ignored);
  metrics->associations_active.fetch_add(1, std::memory_order_relaxed);
  metrics->associations_total.fetch_add(1, std::memory_order_relaxed);
  LoopEnd end{loop, {}};

  const auto& limits = loop.config.limits;
  // The size limit suffices: MSG_TRUNC reports a cut datagram's size on the
  // wire, and such a datagram is refused, never relayed cut.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_datagram_size, kMaxUdpDatagram)),
      1));
  // The token may be cancelled on any thread; the flag is set on ours.
  auto on_cancel = association->token().on_cancel([ex, signals] {
    asio::post(ex, [signals] {
      signals->cancelled = true;
      signals->poke();
    });
  });
  end.producers.push_back(base::spawn(ex, tick_every(signals, Tick::Idle, limits.idle_timeout)));
  end.producers.push_back(
      base::spawn(ex, tick_every(signals, Tick::Reap, limits.target_idle_timeout)));

  for (;;) {
    if (signals->cancelled || association->token().is_cancelled()) break;
    if (std::exchange(signals->reap_tick, false)) loop.reap_idle_flows(Clock::now());
    if (std::exchange(signals->idle_tick, false) &&
        Clock::now() - association->last_activity() >= limits.idle_timeout) {
      base::debug(kRelayTarget, "UDP association idle timeout", {{"association_id", id_text}});
      metrics->association_timeouts_total.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    udp::endpoint source;
    auto [ec, n] = co_await relay_socket->async_receive_from(
        asio::buffer(buffer), source, MSG_TRUNC,
        asio::bind_cancellation_slot(signals->receive.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted) continue;  // a flag was set
    if (ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(ec)));
    if (!loop.accept_source(source)) continue;
    // Handled in place: the buffer is not read again before the handling ends.
    const std::span<const std::uint8_t> data(buffer.data(), std::min(n, buffer.size()));
    auto handled = co_await loop.handle_client_datagram(source, data, n);
    if (!handled) {
      base::trace(kRelayTarget,
                  fmt::format("datagram handling error: {}", handled.error().to_string()),
                  {{"association_id", id_text}});
    }
  }
  co_return std::expected<void, UdpError>{};
}

// ---- the standalone Shadowsocks relay -----------------------------------------

namespace {

// One client of the standalone relay: its flows and where their replies go.
struct ClientFlows {
  RepliesPtr replies;
  FlowTable flows;
  Clock::time_point last_activity = Clock::now();
};

struct Standalone : FlowOps {
  StandaloneRelayConfig settings;
  UdpMetrics& metrics;
  protocol::shadowsocks::ShadowsocksMetrics& ss_metrics;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<const ReplySealing> sealing;
  std::shared_ptr<UdpMetrics> metrics_handle;
  std::map<udp::endpoint, ClientFlows> clients;
  std::size_t total_flows = 0;
  // The salts of recent packets, the clients' and our replies': a packet
  // sent again opens as well as the first time, and only its salt tells it
  // apart. Shared with the listeners and relays of the same key.
  std::shared_ptr<protocol::shadowsocks::SaltFilter> salts;

  void reject() { metrics.standalone_rejected_total.fetch_add(1, std::memory_order_relaxed); }

  // Whether the salt of `packet`, which opened, was seen before; remembers
  // it when not.
  bool replayed(std::span<const std::uint8_t> packet) {
    const auto method = protocol::shadowsocks::parse_method(settings.method);
    return method && !salts->insert(packet.first(protocol::shadowsocks::salt_length(*method)));
  }

  void remove_flow(FlowTable& table, FlowTable::iterator it) {
    metrics.standalone_flows_active.fetch_sub(1, std::memory_order_relaxed);
    --total_flows;
    table.erase(it);
  }

  void drop_client_flows(ClientFlows& client) {
    metrics.standalone_flows_active.fetch_sub(client.flows.size(), std::memory_order_relaxed);
    total_flows -= client.flows.size();
    client.flows.clear();
  }

  void reap_idle(Clock::time_point now) {
    const auto idle_for = [now](Clock::time_point last) {
      return now > last ? now - last : Clock::duration::zero();
    };
    for (auto& [address, client] : clients) {
      for (auto it = client.flows.begin(); it != client.flows.end();) {
        auto next = std::next(it);
        if (idle_for(it->second->last_used) >= settings.limits.target_idle_timeout) {
          remove_flow(client.flows, it);
          metrics.standalone_flow_reaps_total.fetch_add(1, std::memory_order_relaxed);
        }
        it = next;
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      if (idle_for(it->second.last_activity) >= settings.limits.idle_timeout) {
        drop_client_flows(it->second);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void close_all() {
    for (auto& [address, client] : clients) drop_client_flows(client);
    clients.clear();
  }

  // Per-client limit, then the limit of all clients' flows together.
  bool can_add_flow(const ClientFlows& client) const {
    if (client.flows.size() >= settings.limits.max_targets_per_association) return false;
    return total_flows < settings.limits.max_associations_global;
  }

  ClientFlows* client_for(const udp::endpoint& source) {
    auto it = clients.find(source);
    if (it == clients.end()) {
      if (clients.size() >= settings.limits.max_associations_global) return nullptr;
      auto replies = std::make_shared<ReplyPath>();
      replies->socket = socket;
      replies->metrics = metrics_handle;
      replies->client = source;
      replies->sealing = sealing;
      it = clients.emplace(source, ClientFlows{std::move(replies), {}, Clock::now()}).first;
    }
    it->second.last_activity = Clock::now();
    return &it->second;
  }

  // One packet of `size` bytes from `source`, of which `packet` was read.
  Task<void> handle(const udp::endpoint& source, std::span<const std::uint8_t> packet,
                    std::size_t size) {
    // A packet cut by the receive buffer cannot open: its tag is gone.
    auto opened = settings.codec->open(settings.method, settings.password, packet);
    if (!opened || packet.size() < size || replayed(packet)) {
      metrics.standalone_malformed_total.fetch_add(1, std::memory_order_relaxed);
      ss_metrics.udp_decrypt_failures_total.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    const SocksAddr target = target_to_socks_addr(opened->first);
    if (!validate_standalone_target(target, settings.allow_private_egress)) {
      reject();
      co_return;
    }
    metrics.standalone_packets_in_total.fetch_add(1, std::memory_order_relaxed);
    metrics.standalone_bytes_in_total.fetch_add(size, std::memory_order_relaxed);
    ss_metrics.udp_packets_in_total.fetch_add(1, std::memory_order_relaxed);
    ss_metrics.udp_bytes_in_total.fetch_add(size, std::memory_order_relaxed);

    const routing::RouteRequest request{opened->first,
                                        settings.listener,
                                        core::ProtocolId::Shadowsocks,
                                        routing::ClientAddress{source.address(), source.port()},
                                        core::ClientIdentity::anonymous(),
                                        routing::RouteTransport::Udp};
    auto route = settings.routing->route(request);
    if (!route) {
      reject();
      co_return;
    }
    ClientFlows* client = client_for(source);
    if (client == nullptr) {
      reject();
      co_return;
    }

    UdpFlowKey key{UdpFlowKey::Kind::Direct, {}, target};
    UdpRelayCapability capability;
    routing::SelectedRoute::Upstream* upstream = route->as_upstream();
    if (const auto* direct = route->as_direct()) {
      if (direct->reason == routing::SelectionReason::DirectFallback) {
        base::debug(kStandaloneTarget, "Shadowsocks UDP standalone using direct fallback",
                    {{"target", target.host_str()}});
      }
    } else {
      capability = udp_capability(upstream->chain->hops);
      if (capability.kind == UdpRelayCapability::Kind::Socks5) {
        key.kind = UdpFlowKey::Kind::Socks5Upstream;
      } else if (capability.kind == UdpRelayCapability::Kind::Shadowsocks) {
        key.kind = UdpFlowKey::Kind::ShadowsocksUpstream;
      } else {
        reject();
        co_return;
      }
      key.upstream = upstream->upstream.str();
    }

    auto it = client->flows.find(key);
    if (it != client->flows.end() && it->second->dead()) {
      // Its reader ended or its proxy association is gone: replies would be
      // lost, so the flow is made anew.
      remove_flow(client->flows, it);
      it = client->flows.end();
    }
    if (it == client->flows.end()) {
      if (!can_add_flow(*client)) {
        reject();
        co_return;
      }
      std::unique_ptr<TargetFlowEntry> entry;
      switch (key.kind) {
        case UdpFlowKey::Kind::Direct: {
          auto made = co_await open_direct(target);
          if (!made) {
            base::trace(
                kStandaloneTarget,
                fmt::format("failed to create direct target flow: {}", made.error().to_string()),
                {{"client",
                  core::TargetAddr::from_ip(source.address(), source.port()).to_string()}});
          } else {
            entry = std::move(*made);
          }
          break;
        }
        case UdpFlowKey::Kind::Socks5Upstream:
          entry = co_await open_socks5(*upstream);
          break;
        case UdpFlowKey::Kind::ShadowsocksUpstream: {
          auto made = co_await open_shadowsocks(*upstream, capability);
          if (made) entry = std::move(*made);
          break;
        }
      }
      if (!entry) {
        reject();
        co_return;
      }
      spawn_reader(target, *entry, client->replies);
      it = client->flows.insert_or_assign(key, std::move(entry)).first;
      ++total_flows;
      metrics.standalone_flows_active.fetch_add(1, std::memory_order_relaxed);
      metrics.standalone_flows_total.fetch_add(1, std::memory_order_relaxed);
    } else {
      it->second->last_used = Clock::now();
    }
    if (!send(*it->second, target, opened->second)) reject();
  }
};

}  // namespace

std::expected<void, UdpError> validate_standalone_target(const SocksAddr& target,
                                                         bool allow_private_egress) {
  if (target.port() == 0) return std::unexpected(UdpError(UdpError::Kind::PortZeroNotAllowed));
  const auto& ip = target.ip_bytes();
  switch (target.type()) {
    case SocksAddr::Type::Domain:
      return {};
    case SocksAddr::Type::IPv4: {
      if (ip[0] >= 224 && ip[0] <= 239) {
        return std::unexpected(UdpError(UdpError::Kind::MulticastTargetNotAllowed));
      }
      if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) {
        return std::unexpected(UdpError(UdpError::Kind::BroadcastTargetNotAllowed));
      }
      if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) {
        return std::unexpected(UdpError(UdpError::Kind::UnspecifiedTargetNotAllowed));
      }
      break;
    }
    case SocksAddr::Type::IPv6:
      if (ip[0] == 0xff) {
        return std::unexpected(UdpError(UdpError::Kind::MulticastTargetNotAllowed));
      }
      if (std::ranges::all_of(ip, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(UdpError(UdpError::Kind::UnspecifiedTargetNotAllowed));
      }
      break;
  }
  const auto address = socks_to_target_addr(target).host.ip();
  if (!allow_private_egress &&
      core::is_guarded_address(address, core::AddressGuard::PrivateEgress)) {
    return std::unexpected(UdpError::private_egress());
  }
  return {};
}

Task<std::expected<void, UdpError>> shadowsocks_standalone_udp_relay(
    std::shared_ptr<udp::socket> socket, StandaloneRelayConfig config,
    base::CancellationToken shutdown) {
  auto ex = co_await asio::this_coro::executor;
  config.limits = with_default_timers(config.limits);
  auto metrics = config.metrics ? config.metrics : std::make_shared<UdpMetrics>();
  auto ss_metrics = config.shadowsocks_metrics
                        ? config.shadowsocks_metrics
                        : std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  if (!config.salts) config.salts = std::make_shared<protocol::shadowsocks::SaltFilter>();
  const auto method = protocol::shadowsocks::parse_method(config.method);
  auto sealing = std::make_shared<const ReplySealing>(
      ReplySealing{config.codec, config.method, config.password, ss_metrics, config.salts,
                   method ? protocol::shadowsocks::salt_length(*method) : 0});
  auto salts = config.salts;
  RelayConfig flow_config;
  flow_config.allow_private_egress = config.allow_private_egress;
  flow_config.shadowsocks = config.codec;
  flow_config.flow_reader_silence = config.flow_reader_silence;
  flow_config.upstream_open_timeout = config.upstream_open_timeout;
  flow_config.upstream_keeper_limit = config.upstream_keeper_limit;
  const auto limits = config.limits;
  Standalone relay{{ex, std::move(flow_config), {}, true},
                   std::move(config),
                   *metrics,
                   *ss_metrics,
                   socket,
                   std::move(sealing),
                   metrics,
                   {},
                   0,
                   std::move(salts)};
  boost::system::error_code ignored;
  // Replies never wait for the socket: a full buffer drops them (counted).
  socket->non_blocking(true, ignored);

  auto signals = std::make_shared<LoopSignals>();
  auto on_cancel = shutdown.on_cancel([ex, signals] {
    asio::post(ex, [signals] {
      signals->cancelled = true;
      signals->poke();
    });
  });
  std::vector<base::TaskHandle> tickers;
  tickers.push_back(base::spawn(ex, tick_every(signals, Tick::Idle, limits.idle_timeout)));
  tickers.push_back(base::spawn(ex, tick_every(signals, Tick::Reap, limits.target_idle_timeout)));
  struct End {
    Standalone& relay;
    std::vector<base::TaskHandle>& tickers;
    ~End() {
      for (const auto& ticker : tickers) ticker.abort();
      relay.close_all();
    }
  } end{relay, tickers};

  std::vector<std::uint8_t> buffer(std::max<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_datagram_size, kMaxUdpDatagram)),
      1));
  for (;;) {
    if (signals->cancelled || shutdown.is_cancelled()) break;
    // Both timers reap: the client ticker at the idle timeout, the flow
    // ticker at the target idle timeout.
    const bool idle = std::exchange(signals->idle_tick, false);
    const bool reap = std::exchange(signals->reap_tick, false);
    if (idle || reap) relay.reap_idle(Clock::now());
    udp::endpoint source;
    auto [ec, n] = co_await socket->async_receive_from(
        asio::buffer(buffer), source, MSG_TRUNC,
        asio::bind_cancellation_slot(signals->receive.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted) continue;  // a flag was set
    if (ec) co_return std::unexpected(UdpError::io(base::IoError::from_code(ec)));
    // Handled in place: the buffer is not read again before the handling ends.
    co_await relay.handle(
        source, std::span<const std::uint8_t>(buffer.data(), std::min(n, buffer.size())), n);
  }
  co_return std::expected<void, UdpError>{};
}

}  // namespace wayvane::udp
