/*
 * Serves the UDP side of one service's listeners: `RuntimeUdpService` creates per-association
 * relays on demand, and `start_standalone_relays` binds the Shadowsocks UDP relays up front. For
 * an association, `admit` first takes a place in the shared registry, then `start` plans the relay
 * address, binds a fresh socket and spawns the relay loop on `RuntimeState::udp_tasks`, returning
 * the address the client is told. A standalone relay runs until the shutdown token fires. Both
 * kinds read routing, metrics and salt filters from the same `RuntimeState`.
 */
#include "wayvane/runtime/udp_service.h"

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>

#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/protocol/shadowsocks/method.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/supervisor.h"
#include "wayvane/udp/relay.h"
#include "wayvane/udp/relay_address.h"
#include "wayvane/udp/shadowsocks_packets.h"
#include "wayvane/udp/standalone.h"

namespace wayvane::runtime {

namespace asio = boost::asio;
using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;
using base::Task;

// When `config::udp_limit_listener` returns a listener, its `max_associations_global` becomes the
// registry's cap; when it returns null, the limits stay default-constructed.
udp::UdpRelayLimits registry_limits(const std::vector<config::ListenerConfig>& listeners) {
  udp::UdpRelayLimits limits;
  if (const auto* first = config::udp_limit_listener(listeners)) {
    limits.max_associations_global = first->udp->max_associations_global;
  }
  return limits;
}

namespace {

// The id is read before the association is moved into the loop. A failed relay is only logged at
// debug level; nothing is returned to the caller.
Task<void> run_association(std::shared_ptr<UdpSocket> socket,
                           std::shared_ptr<udp::UdpAssociation> association,
                           udp::RelayConfig config) {
  const auto id = association->id();
  auto result =
      co_await udp::udp_relay_loop(std::move(socket), std::move(association), std::move(config));
  if (!result) {
    base::debug(
        kSupervisorTarget, "UDP relay ended with error",
        {{"error", result.error().to_string()}, {"association_id", udp::association_id_debug(id)}});
  }
}

// One per listener's compiled UDP settings; it holds the service state, so the registry and
// metrics it uses live at least as long as it does.
class RuntimeUdpService final : public server::UdpService {
 public:
  RuntimeUdpService(config::CompiledListenerUdpConfig settings, std::shared_ptr<RuntimeState> state,
                    base::Executor executor)
      : settings_(std::move(settings)), state_(std::move(state)), executor_(std::move(executor)) {}

  // Admission and binding happen synchronously inside the coroutine. The request carries this
  // listener's own limit and the generation the caller passed in.
  Task<std::expected<server::UdpAssociationHandle, udp::UdpError>> create_association(
      std::string listener_name, asio::ip::tcp::endpoint client,
      std::optional<core::TargetAddr> declared, core::ClientIdentity identity,
      std::uint64_t generation) override {
    co_return admit(udp::AssociationRequest{.listener = std::move(listener_name),
                                            .listener_limit = settings_.max_associations,
                                            .client_tcp_peer = client,
                                            .declared = std::move(declared),
                                            .identity = std::move(identity),
                                            .generation = generation});
  }

  bool is_enabled() const override { return settings_.enabled; }

  // Asks the shared registry with no listener name, so the count covers every listener's
  // associations, not only this one's.
  Task<std::size_t> active_count() const override {
    co_return state_->udp_registry->active_count();
  }

 private:
  // Admission comes before binding, so a client refused by a limit never causes a socket to be
  // opened.
  std::expected<server::UdpAssociationHandle, udp::UdpError> admit(
      udp::AssociationRequest request) {
    auto& registry = *state_->udp_registry;
    // The endpoint is copied here because `request` is moved into the registry on the next line.
    const auto client = request.client_tcp_peer;
    auto association = registry.create_association(std::move(request));
    if (!association) return std::unexpected(std::move(association.error()));
    auto started = start(*association, client);
    if (!started) {
      // Refused after admission: it leaves no place taken in either limit.
      registry.remove((*association)->id());
      return std::unexpected(std::move(started.error()));
    }
    return started;
  }

  // The plan uses the listener's bind address, its advertise setting, the client's TCP peer and
  // the declared target to choose both the socket's bind endpoint and an optional address to
  // report instead of it.
  std::expected<server::UdpAssociationHandle, udp::UdpError> start(
      const std::shared_ptr<udp::UdpAssociation>& association,
      const asio::ip::tcp::endpoint& client) {
    // Refused before anything is bound when the client could never reach it.
    auto plan = udp::plan_relay_address(UdpEndpoint(settings_.bind.ip, settings_.bind.port),
                                        settings_.advertise, client, association->declared());
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto socket = std::make_shared<UdpSocket>(executor_);
    boost::system::error_code ec;
    // Bind runs only if open succeeded, so the single error code holds whichever step failed;
    // either failure is returned as an I/O error.
    socket->open(plan->bind.protocol(), ec);
    if (!ec) socket->bind(plan->bind, ec);
    if (ec) return std::unexpected(udp::UdpError::io(base::IoError::from_code(ec)));
    // The port is read back from the bound socket because the planned bind may leave the choice to
    // the system. With an advertise address A and a local port of 40000, the client is told
    // A:40000; without one it is told the local endpoint itself.
    const auto local = socket->local_endpoint(ec);
    if (ec) return std::unexpected(udp::UdpError::io(base::IoError::from_code(ec)));
    const UdpEndpoint advertised =
        plan->advertise ? UdpEndpoint(*plan->advertise, local.port()) : local;

    // Timeouts are converted to nanoseconds with saturation, so an oversized setting becomes the
    // largest value rather than wrapping.
    udp::RelayConfig relay;
    relay.client_identity = association->client_identity();
    relay.listener = association->listener();
    relay.limits.idle_timeout = settings_.idle_timeout.to_nanoseconds_saturating();
    relay.limits.target_idle_timeout = settings_.target_idle_timeout.to_nanoseconds_saturating();
    relay.limits.max_associations_global = settings_.max_associations_global;
    relay.limits.max_targets_per_association = settings_.max_targets_per_association;
    relay.limits.max_datagram_size = settings_.max_datagram_size;
    relay.limits.client_pin = settings_.client_pin;
    relay.allow_private_egress = settings_.allow_private_egress;
    relay.routing = state_->routing;
    relay.metrics = state_->udp_metrics;
    relay.registry = state_->udp_registry;
    relay.shadowsocks = udp::shadowsocks_udp_packets();

    // The task is spawned only after every fallible step has passed, so an error return from this
    // method never leaves a relay task running.
    server::UdpAssociationHandle handle;
    handle.relay_addr = advertised;
    handle.cancel_token = association->token();
    handle.id = association->id();
    state_->udp_tasks.spawn(base::serial_executor(executor_),
                            run_association(std::move(socket), association, std::move(relay)));
    return handle;
  }

  config::CompiledListenerUdpConfig settings_;
  std::shared_ptr<RuntimeState> state_;
  base::Executor executor_;
};

// Stops when `shutdown` is cancelled or the relay fails; failures are only logged at debug level.
Task<void> run_standalone_relay(std::shared_ptr<UdpSocket> socket,
                                udp::StandaloneRelayConfig config,
                                base::CancellationToken shutdown) {
  auto result = co_await udp::shadowsocks_standalone_udp_relay(std::move(socket), std::move(config),
                                                               std::move(shutdown));
  if (!result) {
    base::debug(kSupervisorTarget, "Shadowsocks UDP relay ended with error",
                {{"error", result.error().to_string()}});
  }
}

std::string udp_endpoint_text(const UdpEndpoint& endpoint) {
  return endpoint.address().is_v6()
             ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
             : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Gives the admin layer per-listener counts through a const registry pointer, so it can read the
// registry but not change it.
class RegistryCounter final : public admin::UdpAssociationCounter {
 public:
  explicit RegistryCounter(std::shared_ptr<const udp::UdpAssociationRegistry> registry)
      : registry_(std::move(registry)) {}
  std::size_t active_count_for_listener(std::string_view listener) const override {
    return registry_->active_count_for_listener(listener);
  }

 private:
  std::shared_ptr<const udp::UdpAssociationRegistry> registry_;
};

}  // namespace

std::shared_ptr<const admin::UdpAssociationCounter> association_counter(
    std::shared_ptr<const udp::UdpAssociationRegistry> registry) {
  return std::make_shared<RegistryCounter>(std::move(registry));
}

// Works in two passes: every listener is validated and bound first, and tasks are spawned only
// after that. An error on a later listener therefore returns before any relay has started, and the
// sockets bound so far are destroyed along with `relays`.
std::expected<void, RuntimeError> start_standalone_relays(
    const std::vector<const config::ListenerConfig*>& listeners,
    const std::shared_ptr<RuntimeState>& state, const base::Executor& executor,
    const base::TaskTracker& tasks, const base::CancellationToken& shutdown) {
  std::vector<std::pair<std::shared_ptr<UdpSocket>, udp::StandaloneRelayConfig>> relays;
  for (const auto* listener : listeners) {
    // Only listeners in shadowsocks_udp mode get a standalone relay; all other listeners are
    // skipped.
    if (!listener->udp || listener->udp->mode != config::UdpMode::ShadowsocksUdp) continue;
    const auto& udp_settings = *listener->udp;
    if (!listener->shadowsocks) {
      return std::unexpected(RuntimeError::runtime(fmt::format(
          "listener '{}' shadowsocks_udp mode requires shadowsocks config", listener->name)));
    }
    const auto& method = listener->shadowsocks->method;
    auto parsed = protocol::shadowsocks::parse_method(method);
    if (!parsed) {
      return std::unexpected(
          RuntimeError::runtime(fmt::format("listener '{}' has invalid shadowsocks method '{}': {}",
                                            listener->name, method, parsed.error().to_string())));
    }
    auto socket = std::make_shared<UdpSocket>(executor);
    const UdpEndpoint bind(udp_settings.bind.ip, udp_settings.bind.port);
    boost::system::error_code ec;
    socket->open(bind.protocol(), ec);
    if (!ec) socket->bind(bind, ec);
    // The local endpoint is read only after a successful bind; a later failure of that read
    // reaches the same bind error below.
    const auto local = ec ? UdpEndpoint{} : socket->local_endpoint(ec);
    if (ec) {
      return std::unexpected(
          RuntimeError::listener_bind(udp_settings.bind.to_string(), base::IoError::from_code(ec)));
    }
    base::info(kSupervisorTarget, fmt::format("shadowsocks UDP relay listening on {} ({})",
                                              udp_endpoint_text(local), listener->name));

    udp::StandaloneRelayConfig relay;
    relay.listener = listener->name;
    // The name is taken from the parsed method rather than the configured text, and that name also
    // keys the salt filter below.
    relay.method = std::string(protocol::shadowsocks::method_name(*parsed));
    relay.password = listener->shadowsocks->password;
    relay.limits.idle_timeout = udp_settings.idle_timeout.to_nanoseconds_saturating();
    relay.limits.target_idle_timeout = udp_settings.target_idle_timeout.to_nanoseconds_saturating();
    relay.limits.max_targets_per_association = udp_settings.max_targets_per_association;
    relay.limits.max_associations_global = udp_settings.max_associations_global;
    relay.limits.max_datagram_size = udp_settings.max_datagram_size;
    relay.allow_private_egress = udp_settings.allow_private_egress;
    relay.routing = state->routing;
    relay.metrics = state->udp_metrics;
    relay.shadowsocks_metrics = state->shadowsocks_metrics;
    relay.codec = udp::shadowsocks_udp_packets();
    // The same method and password get the same filter from the service state, so salts seen on
    // one relay or listener are refused on the others that share the key.
    relay.salts = state->salt_filters->filter_for(relay.method, relay.password);
    relays.emplace_back(std::move(socket), std::move(relay));
  }
  for (auto& [socket, relay] : relays) {
    tasks.spawn(base::serial_executor(executor),
                run_standalone_relay(std::move(socket), std::move(relay), shutdown));
  }
  return {};
}

// Each listener with UDP settings gets its own service; `executor` is the one its association
// sockets are created on and its relay tasks are spawned over.
std::shared_ptr<server::UdpService> make_udp_service(config::CompiledListenerUdpConfig settings,
                                                     std::shared_ptr<RuntimeState> state,
                                                     base::Executor executor) {
  return std::make_shared<RuntimeUdpService>(std::move(settings), std::move(state),
                                             std::move(executor));
}

}  // namespace wayvane::runtime
