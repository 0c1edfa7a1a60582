#include "wayvane/runtime/supervisor.h"

#include <fmt/format.h>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

#include "wayvane/base/cpus.h"
#include "wayvane/base/events.h"
#include "wayvane/base/runtime.h"
#include "wayvane/base/signals.h"
#include "wayvane/base/thread.h"
#include "wayvane/config/address.h"
#include "wayvane/config/load.h"
#include "wayvane/routing/health_manager.h"
#include "wayvane/runtime/accept_loops.h"
#include "wayvane/runtime/admin_endpoint.h"
#include "wayvane/runtime/platform.h"
#include "wayvane/runtime/reload.h"
#include "wayvane/runtime/reverse_tasks.h"
#include "wayvane/runtime/udp_service.h"

namespace wayvane::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Task;
using namespace asio::experimental::awaitable_operators;

// ---- RuntimeState -------------------------------------------------------------

std::vector<std::optional<tcp::endpoint>> RuntimeState::listener_addrs() const {
  std::lock_guard lock(addrs_mu_);
  return listener_addrs_;
}

void RuntimeState::set_listener_addrs(std::vector<std::optional<tcp::endpoint>> addrs) {
  std::lock_guard lock(addrs_mu_);
  listener_addrs_ = std::move(addrs);
}

std::optional<tcp::endpoint> RuntimeState::admin_addr() const {
  std::lock_guard lock(admin_mu_);
  return admin_addr_;
}

void RuntimeState::set_admin_addr(std::optional<tcp::endpoint> addr) {
  std::lock_guard lock(admin_mu_);
  admin_addr_ = addr;
}

// ---- ServiceSupervisor ----------------------------------------------------------

struct ServiceSupervisor::Fields {
  std::filesystem::path config_path;
  std::shared_ptr<RuntimeState> state;
  base::CancellationToken shutdown_token;
  base::CancellationToken listeners_token;
  base::CancellationToken connections_token;
  base::CancellationToken health_token;
  base::CancellationToken admin_token;
  // The health manager's probe tasks live on the service's runtime, so the
  // manager itself is made by `run` (and ended there, before the runtime).
  bool wants_health_manager = false;
  base::TaskTracker background_tasks;
  base::TaskTracker connection_tasks;
  base::TaskTracker admin_tasks;
  config::RuntimeConfig config;
  // Nothing sets it: upstream hops fall back to the built-in trust anchors.
  std::shared_ptr<const transport::tls::ClientConfig> tls_client_config;
  config::Duration drain_timeout;
  bool record_sessions = true;
  bool ran = false;
};

ServiceSupervisor::ServiceSupervisor(std::unique_ptr<Fields> fields) : fields_(std::move(fields)) {}
ServiceSupervisor::ServiceSupervisor(ServiceSupervisor&&) noexcept = default;
ServiceSupervisor& ServiceSupervisor::operator=(ServiceSupervisor&&) noexcept = default;
ServiceSupervisor::~ServiceSupervisor() = default;

base::CancellationToken ServiceSupervisor::shutdown_token() const {
  return fields_->shutdown_token;
}
std::shared_ptr<RuntimeState> ServiceSupervisor::state() const { return fields_->state; }
const std::filesystem::path& ServiceSupervisor::config_path() const { return fields_->config_path; }
void ServiceSupervisor::set_session_recording(bool enabled) { fields_->record_sessions = enabled; }

std::optional<std::string> unavailable_feature(const config::RuntimeConfig& config) {
  // Each entry goes when its feature is built.
  (void)config;
  return std::nullopt;
}

std::expected<ServiceSupervisor, RuntimeError> ServiceSupervisor::start(
    const std::filesystem::path& path) {
  auto loaded = config::load_and_validate_with_warnings(path);
  if (!loaded) return std::unexpected(RuntimeError::config(loaded.error().to_string()));
  for (const auto& warning : loaded->warnings) {
    base::warn(kSupervisorTarget, fmt::format("config security warning: {}", warning.to_string()));
  }
  auto& config = loaded->config;

  for (const auto& listener : config.listeners) {
    if (listener.unix) continue;
    if (auto parsed = config::parse_socket_address(listener.bind); !parsed) {
      return std::unexpected(RuntimeError::listener_bind(
          listener.bind,
          base::IoError::with_kind(base::IoError::Kind::InvalidInput, parsed.error())));
    }
  }
  if (auto missing = unavailable_feature(config)) {
    return std::unexpected(RuntimeError::runtime(*missing));
  }

  auto metrics = metrics::MetricsRegistry::create();
  auto snapshot = compile_runtime_snapshot(config, nullptr);
  if (!snapshot) return std::unexpected(RuntimeError::config(snapshot.error().to_string()));

  auto fields = std::make_unique<Fields>();
  auto state = std::make_shared<RuntimeState>();
  state->snapshot.store(*snapshot);
  state->routing = routing::SharedRoutingService::new_arc(state->current_snapshot()->router);
  state->metrics = metrics;
  state->udp_registry =
      std::make_shared<udp::UdpAssociationRegistry>(registry_limits(config.listeners));
  state->udp_associations = association_counter(state->udp_registry);
  state->udp_metrics = std::make_shared<udp::UdpMetrics>();
  state->shadowsocks_metrics = std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  metrics->set_udp_metrics(state->udp_metrics);
  metrics->set_shadowsocks_metrics(state->shadowsocks_metrics);
  state->started_at = std::chrono::steady_clock::now();
  state->reverse_registry = std::make_shared<admin::ReverseRegistry>();
  state->transparent_accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->transparent_original_dst_failed = std::make_shared<std::atomic<std::uint64_t>>(0);
  metrics->set_transparent_counters(state->transparent_accepted,
                                    state->transparent_original_dst_failed);
  state->reverse_metrics = std::make_shared<protocol::reverse::ReverseMetrics>();

  fields->config_path = path;
  state->reload_source = path;
  fields->state = std::move(state);
  fields->wants_health_manager = !(*snapshot)->upstreams.empty();
  fields->drain_timeout = config.process.shutdown_grace;
  fields->config = std::move(config);
  return ServiceSupervisor(std::move(fields));
}

// ---- the main task ------------------------------------------------------------------

namespace {

// What the main task holds for the life of the service.
struct MainContext {
  std::chrono::nanoseconds handshake_timeout{};
  std::chrono::nanoseconds connect_timeout{};
  config::Duration drain_timeout;
  std::shared_ptr<HealthSlot> health;
  std::shared_ptr<RuntimeState> state;
  base::CancellationToken shutdown_token;
  base::CancellationToken listeners_token;
  base::CancellationToken connections_token;
  base::CancellationToken health_token;
  base::CancellationToken admin_token;
  // Cancelled by the stop after the listeners token, which stops the reverse
  // clients: see ReverseTaskContext.
  base::CancellationToken reverse_servers_token;
  base::TaskTracker background_tasks;
  base::TaskTracker connection_tasks;
  base::TaskTracker admin_tasks;
  base::Executor executor;
  std::shared_ptr<const transport::tls::ClientConfig> tls_client_config;
  bool record_sessions = true;

  LoopHandles loop_handles() const {
    return LoopHandles{state,           executor,          connection_tasks,
                       listeners_token, connections_token, tls_client_config,
                       record_sessions};
  }
};

server::InboundAuthentication inbound_authentication(const config::ListenerConfig& listener) {
  if (listener.auth && listener.auth->type == "password") {
    return server::InboundAuthentication::password(listener.auth->username.value_or(""),
                                                   listener.auth->password.value_or(""));
  }
  return server::InboundAuthentication::none();
}

SettingsPtr listener_settings(const config::ListenerConfig& listener, const MainContext& ctx) {
  auto settings = std::make_shared<ListenerSettings>();
  settings->name = listener.name;
  settings->protocols = std::make_shared<const std::vector<core::ProtocolId>>(listener.protocols);
  settings->auth = inbound_authentication(listener);
  settings->tls = listener.tls;
  if (listener.shadowsocks) {
    settings->shadowsocks = server::InboundShadowsocksConfig{listener.shadowsocks->method,
                                                             listener.shadowsocks->password};
    settings->shadowsocks->salts = ctx.state->salt_filters->filter_for(
        listener.shadowsocks->method, listener.shadowsocks->password);
  }
  if (listener.trojan) {
    settings->trojan =
        server::InboundTrojanConfig{listener.trojan->password, listener.trojan->fallback};
  }
  settings->udp = listener.udp;
  if (listener.udp) {
    settings->udp_service = make_udp_service(*listener.udp, ctx.state, ctx.executor);
  }
  settings->handshake_timeout = ctx.handshake_timeout;
  settings->connect_timeout = ctx.connect_timeout;
  settings->connection_limit = listener.connection_limit.value_or(1024);
  if (listener.unix) settings->socket_path = listener.unix->path;
  return settings;
}

struct BoundListeners {
  std::vector<std::pair<core::TcpListener, SettingsPtr>> tcp;
  std::vector<std::pair<server::listener::TransparentListener, SettingsPtr>> transparent;
  std::vector<std::pair<server::listener::UnixListener, SettingsPtr>> unix_sockets;
  // Set once the accept loops own the listeners (and remove their socket
  // files when they end).
  bool handed_over = false;

  BoundListeners() = default;
  BoundListeners(const BoundListeners&) = delete;
  BoundListeners& operator=(const BoundListeners&) = delete;
  // A start that failed midway leaves no socket file of its own behind.
  ~BoundListeners() {
    if (handed_over) return;
    for (auto& [listener, settings] : unix_sockets) (void)listener.cleanup();
  }
};

std::expected<tcp::endpoint, RuntimeError> parse_bind(const std::string& bind) {
  auto parsed = config::parse_socket_address(bind);
  if (!parsed) {
    return std::unexpected(RuntimeError::listener_bind(
        bind, base::IoError::with_kind(base::IoError::Kind::InvalidInput, parsed.error())));
  }
  return tcp::endpoint(parsed->ip, parsed->port);
}

void start_health_probes(MainContext& ctx) {
  std::lock_guard lock(ctx.health->mu);
  if (!ctx.health->manager) return;
  const auto snapshot = ctx.state->current_snapshot();
  std::vector<routing::UpstreamPtr> upstreams;
  upstreams.reserve(snapshot->upstreams.size());
  for (const auto& [id, runtime] : snapshot->upstreams) upstreams.push_back(runtime);
  ctx.health->manager->start_probes(upstreams);
}

// Binds every listener in configuration order and spawns the accept loops.
// Only binds can fail here, a Unix socket that cannot be made included.
std::expected<void, RuntimeError> bind_listeners(
    MainContext& ctx, const std::vector<config::ListenerConfig>& listeners) {
  if (listeners.empty()) {
    base::warn(kSupervisorTarget, "no listeners configured; the proxy will not accept connections");
  }
  BoundListeners bound;
  std::vector<const config::ListenerConfig*> tcp_listeners;
  std::unordered_map<std::string, std::optional<tcp::endpoint>> addresses;
  auto& metrics = *ctx.state->metrics;

  for (const auto& listener : listeners) {
    auto settings = listener_settings(listener, ctx);

    if (listener.unix) {
      const auto& path = listener.unix->path;
      auto created = server::listener::create_unix_listener(
          ctx.executor, server::listener::UnixListenerConfig::from_compiled(
                            path, listener.unix->unlink_existing, listener.unix->mode));
      if (!created) {
        // Fatal as for a TCP listener: a service that started without one
        // of its listeners would leave its clients refused with no sign but
        // this line.
        base::error(kSupervisorTarget,
                    fmt::format("failed to bind unix socket at {} for listener '{}': {}", path,
                                listener.name, created.error().to_string()));
        return std::unexpected(
            RuntimeError::listener_bind(path, base::IoError::other(created.error().to_string())));
      }
      base::info(kSupervisorTarget,
                 fmt::format("unix socket listener created at {} ({})", path, listener.name));
      bound.unix_sockets.emplace_back(std::move(*created), std::move(settings));
      continue;
    }

    if (listener.transparent && listener.transparent->enabled) {
      const auto capability = PlatformCapability::LinuxOriginalDstIpv4;
      const auto status = check_capability(capability);
      if (status == CapabilityStatus::Available) {
        auto addr = parse_bind(listener.bind);
        if (!addr) return std::unexpected(addr.error());
        auto bound_listener = server::listener::TransparentListener::bind(ctx.executor, *addr);
        if (!bound_listener) {
          return std::unexpected(
              RuntimeError::listener_bind(listener.bind, bound_listener.error()));
        }
        auto local = bound_listener->local_addr();
        if (!local)
          return std::unexpected(RuntimeError::listener_bind(listener.bind, local.error()));
        base::info(kSupervisorTarget, fmt::format("transparent TCP listener listening on {} ({})",
                                                  endpoint_text(*local), listener.name));
        addresses[listener.name] = *local;
        bound.transparent.emplace_back(std::move(*bound_listener), std::move(settings));
        continue;
      }
      metrics.increment(metrics::Family::PlatformCapabilityCheckFailuresTotal);
      base::warn(kSupervisorTarget,
                 fmt::format("transparent proxy not available for listener '{}' ({}); falling "
                             "back to normal TCP listener",
                             listener.name, status_text(status)));
    }

    auto addr = parse_bind(listener.bind);
    if (!addr) return std::unexpected(addr.error());
    auto tcp_listener = core::TcpListener::bind(
        ctx.executor, *addr, listener.protocols,
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.handshake_timeout),
        settings->connection_limit, ctx.listeners_token);
    if (!tcp_listener) {
      return std::unexpected(RuntimeError::listener_bind(listener.bind, tcp_listener.error()));
    }
    auto local = tcp_listener->local_addr();
    if (!local) return std::unexpected(RuntimeError::listener_bind(listener.bind, local.error()));
    base::info(kSupervisorTarget,
               fmt::format("listening on {} ({})", endpoint_text(*local), listener.name));
    addresses[listener.name] = *local;
    bound.tcp.emplace_back(std::move(*tcp_listener), std::move(settings));
    tcp_listeners.push_back(&listener);
  }

  std::vector<std::optional<tcp::endpoint>> addrs;
  addrs.reserve(listeners.size());
  for (const auto& listener : listeners) {
    auto it = addresses.find(listener.name);
    addrs.push_back(it == addresses.end() ? std::nullopt : it->second);
  }
  ctx.state->set_listener_addrs(std::move(addrs));

  // Standalone Shadowsocks UDP relays (plain TCP listeners only), bound
  // before any accept loop runs.
  if (auto relays = start_standalone_relays(tcp_listeners, ctx.state, ctx.executor,
                                            ctx.background_tasks, ctx.shutdown_token);
      !relays) {
    return relays;
  }

  // A strand only where threads can race: on a one-thread runtime every
  // step of an accept loop would otherwise pay for one in vain.
  const auto handles = ctx.loop_handles();
  bound.handed_over = true;
  for (auto& [listener, settings] : bound.transparent) {
    ctx.background_tasks.spawn(base::serial_executor(ctx.executor),
                               transparent_accept_loop(std::move(listener), settings, handles));
  }
  for (auto& [listener, settings] : bound.unix_sockets) {
    ctx.background_tasks.spawn(base::serial_executor(ctx.executor),
                               unix_accept_loop(std::move(listener), settings, handles));
  }
  for (auto& [listener, settings] : bound.tcp) {
    ctx.background_tasks.spawn(base::serial_executor(ctx.executor),
                               tcp_accept_loop(std::move(listener), settings, handles));
  }
  return {};
}

// Start-up up to (not including) readiness: the listeners, then the
// reverse-tunnel servers and clients, then the admin endpoint.
std::expected<void, RuntimeError> start_up(MainContext& ctx) {
  start_health_probes(ctx);
  const auto snapshot = ctx.state->current_snapshot();
  const auto listeners = snapshot->listeners;
  if (auto bound = bind_listeners(ctx, listeners); !bound) return bound;
  const ReverseTaskContext reverse{ctx.state,
                                   ctx.executor,
                                   ctx.shutdown_token,
                                   ctx.background_tasks,
                                   ctx.handshake_timeout,
                                   ctx.listeners_token,
                                   ctx.reverse_servers_token};
  start_reverse_servers(snapshot->reverse_servers, reverse);
  start_reverse_clients(snapshot->reverse_clients, reverse);
  if (snapshot->admin && snapshot->admin->enabled) {
    return start_admin_endpoint(ctx.executor, ctx.state, *snapshot->admin, ctx.admin_token,
                                ctx.admin_tasks);
  }
  return {};
}

enum class StopTrigger : std::uint8_t { ShutdownToken, Signal };

// A branch that never completes (a signal whose registration failed).
Task<base::SignalKind> never_signal() {
  co_await base::CancellationToken().cancelled();
  co_return base::SignalKind::Terminate;
}

Task<base::SignalKind> next_signal(base::SignalSubscription* subscription) {
  if (subscription == nullptr) co_return co_await never_signal();
  co_return co_await subscription->next();
}

// Waits for a stop request, handling SIGHUPs meanwhile. The SIGTERM and
// SIGHUP subscriptions last for the whole wait, so a delivery that arrives
// between passes is kept; SIGINT is listened for afresh in every pass.
Task<StopTrigger> wait_for_stop(MainContext& ctx, base::SignalSubscription* term,
                                base::SignalSubscription* hup) {
  for (;;) {
    auto interrupt = base::SignalSubscription::create({base::SignalKind::Interrupt});
    // Not being able to listen for Ctrl-C counts as Ctrl-C.
    if (!interrupt) co_return StopTrigger::Signal;
    auto outcome = co_await (ctx.shutdown_token.cancelled() || next_signal(&*interrupt) ||
                             next_signal(term) || next_signal(hup));
    switch (outcome.index()) {
      case 0:
        co_return StopTrigger::ShutdownToken;
      case 1:
      case 2:
        co_return StopTrigger::Signal;
      default:
        break;
    }
    interrupt->unsubscribe();
    // Nothing else is watched meanwhile; a stop request that arrives during
    // the reload is taken by the next pass.
    co_await reload_config_file(ctx.state, ctx.health, ctx.executor, ctx.health_token);
  }
}

// Waits for `tracker` for at most `limit`; no limit when it does not fit the
// clock.
Task<void> wait_at_most(const base::TaskTracker& tracker, std::chrono::nanoseconds limit) {
  if (!deadline_after(limit)) {
    co_await tracker.wait();
    co_return;
  }
  co_await (tracker.wait() || base::sleep_for(limit));
}

// A failed registration is logged and not fatal.
std::optional<base::SignalSubscription> subscribe(base::SignalKind kind, const char* name) {
  auto sub = base::SignalSubscription::create({kind});
  if (sub) return std::move(*sub);
  base::warn(kSupervisorTarget,
             fmt::format("failed to register {} handler: {}", name, sub.error().to_string()));
  return std::nullopt;
}

Task<void> stop_service(MainContext& ctx) {
  ctx.state->ready.store(false);
  {
    std::lock_guard lock(ctx.state->reload_mutex);
    ctx.state->restart_probes = nullptr;
  }
  ctx.listeners_token.cancel();
  ctx.reverse_servers_token.cancel();
  ctx.health_token.cancel();
  ctx.shutdown_token.cancel();

  // Every association's relay ends once it is closed; they get at most the
  // drain time.
  ctx.state->udp_registry->close_all();
  const auto drain = ctx.drain_timeout.to_nanoseconds_saturating();
  ctx.state->udp_tasks.close();
  co_await wait_at_most(ctx.state->udp_tasks, drain);

  ctx.background_tasks.close();
  co_await ctx.background_tasks.wait();
  ctx.state->listeners_closed.store(true);

  base::info(kSupervisorTarget, "draining active connections");
  const auto deadline = deadline_after(drain);
  for (;;) {
    const auto active = ctx.state->active_connections.load();
    if (active == 0) {
      base::info(kSupervisorTarget, "all connections drained");
      break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      base::warn(kSupervisorTarget, "drain timeout reached, forcing shutdown",
                 {{"active", active}});
      ctx.connections_token.cancel();
      break;
    }
    co_await base::sleep_for(std::chrono::milliseconds(100));
  }
  ctx.connection_tasks.close();
  co_await ctx.connection_tasks.wait();

  ctx.admin_token.cancel();
  ctx.admin_tasks.close();
  co_await ctx.admin_tasks.wait();
}

Task<std::expected<void, RuntimeError>> main_task(std::shared_ptr<MainContext> ctx) {
  if (auto started = start_up(*ctx); !started) co_return started;
  {
    // A reload from text changes upstreams as a SIGHUP does: the probes
    // must follow, or a new upstream is never probed and a replaced one is
    // probed for good.
    std::lock_guard lock(ctx->state->reload_mutex);
    ctx->state->restart_probes = [health = ctx->health, state = ctx->state.get(),
                                  executor = ctx->executor, token = ctx->health_token] {
      restart_health_probes(*health, *state, executor, token);
    };
  }

  // The handlers go in before the service reports ready: a SIGTERM sent as
  // soon as the embedder sees it ready must stop the service, not meet the
  // process's default disposition.
  auto term = subscribe(base::SignalKind::Terminate, "SIGTERM");
  auto hup = subscribe(base::SignalKind::Hangup, "SIGHUP");
  // SIGINT is listened for afresh in every pass of the wait; between passes
  // (and during the stop) this one takes it, so that a Ctrl-C nobody waits
  // for is dropped instead of meeting the default action and ending the
  // process. Without it the per-pass registration fails too, which stops.
  std::optional<base::SignalSubscription> interrupt_guard;
  if (auto sub = base::SignalSubscription::create({base::SignalKind::Interrupt})) {
    interrupt_guard = std::move(*sub);
  }
  ctx->state->ready.store(true);

  const auto trigger = co_await wait_for_stop(*ctx, term ? &*term : nullptr, hup ? &*hup : nullptr);
  base::info(kSupervisorTarget, trigger == StopTrigger::ShutdownToken
                                    ? "shutdown requested via cancel token"
                                    : "shutdown signal received");
  // Nothing waits on the subscriptions any more, yet they stay until the
  // stop is over: a second SIGTERM, a SIGINT or a SIGHUP during the drain
  // has no effect, where without a subscriber the process's default action
  // would end it half-way. Afterwards the dispositions found before the
  // service apply again.
  co_await stop_service(*ctx);
  co_return std::expected<void, RuntimeError>{};
}

struct RunOutcome {
  std::expected<void, RuntimeError> result;
  // False when no runtime could be made (the main task never ran).
  bool ran = false;
};

RunOutcome run_service(ServiceSupervisor::Fields& f) {
  std::unique_ptr<base::Runtime> runtime;
  try {
    runtime = std::make_unique<base::Runtime>(base::usable_cpus(), "wayvane-worker");
  } catch (const std::system_error& e) {
    return {std::unexpected(RuntimeError::runtime_init(base::IoError::from_os(e.code().value()))),
            false};
  }

  auto ctx = std::make_shared<MainContext>();
  ctx->handshake_timeout = f.config.handshake_timeout.to_nanoseconds_saturating();
  ctx->connect_timeout = f.config.connect_timeout.to_nanoseconds_saturating();
  ctx->drain_timeout = f.drain_timeout;
  ctx->health = std::make_shared<HealthSlot>();
  if (f.wants_health_manager) {
    ctx->health->manager =
        std::make_unique<routing::HealthManager>(runtime->executor(), f.health_token);
  }
  ctx->state = f.state;
  ctx->shutdown_token = f.shutdown_token;
  ctx->listeners_token = f.listeners_token;
  ctx->connections_token = f.connections_token;
  ctx->health_token = f.health_token;
  ctx->admin_token = f.admin_token;
  ctx->background_tasks = f.background_tasks;
  ctx->connection_tasks = f.connection_tasks;
  ctx->admin_tasks = f.admin_tasks;
  ctx->executor = runtime->executor();
  ctx->tls_client_config = f.tls_client_config;
  ctx->record_sessions = f.record_sessions;
  auto health = ctx->health;

  RunOutcome outcome{{}, true};
  try {
    outcome.result = runtime->block_on(main_task(std::move(ctx)));
  } catch (const std::exception& e) {
    outcome.result = std::unexpected(RuntimeError::runtime(e.what()));
  }
  {
    // The probe tasks run on this runtime: abort them while it still runs.
    std::lock_guard lock(health->mu);
    health->manager.reset();
  }
  // Stops the io_context, joins its threads, then destroys it together with
  // every task still on it (after a failed start-up: the accept loops).
  runtime.reset();
  f.state->listeners_closed.store(true);
  return outcome;
}

void log_end(const std::expected<void, RuntimeError>& result) {
  if (result) {
    base::info(kSupervisorTarget, "wayvane stopped");
  } else {
    base::error(kSupervisorTarget, "wayvane stopped with error",
                {{"error", result.error().to_string()}});
  }
}

}  // namespace

std::expected<void, RuntimeError> ServiceSupervisor::run() {
  if (!fields_ || fields_->ran) {
    return std::unexpected(RuntimeError::runtime("the service has already run"));
  }
  fields_->ran = true;
  auto& f = *fields_;

  // A thread that runs an Asio context must not be blocked by the service.
  if (asio::detail::thread_context::top_of_thread_call_stack() == nullptr) {
    auto outcome = run_service(f);
    if (outcome.ran) log_end(outcome.result);
    return outcome.result;
  }

  RunOutcome outcome;
  bool panicked = false;
  try {
    std::thread thread([&] {
      base::set_current_thread_name("wayvane-supervisor");
      try {
        outcome = run_service(f);
      } catch (...) {
        panicked = true;
      }
    });
    thread.join();
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError::runtime_init(base::IoError::from_os(e.code().value())));
  }
  if (panicked) return std::unexpected(RuntimeError::runtime("supervisor thread panicked"));
  log_end(outcome.result);
  return outcome.result;
}

}  // namespace wayvane::runtime
