// Test-only proxy server: binds the TCP listeners of a configuration file and
// serves every accepted connection with serve_connection. Not part of the
// product; it drives the interop tests and the server benchmark.
//
//   wayvane_test_server CONFIG.toml [--threads N] [--ready FILE]
//                       [--reports FILE] [--metrics FILE] [--tls-root PEM]
//
// --ready FILE    written once every listener is bound: "<name> <port>" lines
// --reports FILE  one line per finished session (key=value, tab-separated)
// --metrics FILE  the metrics text, rewritten after every session
// --tls-root PEM  also trust this CA for TLS hops (test builds only)
#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"
#include "wayvane/base/text.h"
#include "wayvane/config/address.h"
#include "wayvane/config/compile.h"
#include "wayvane/core/listener.h"
#include "wayvane/metrics/blocks.h"
#include "wayvane/metrics/registry.h"
#include "wayvane/routing/router.h"
#include "wayvane/routing/service.h"
#include "wayvane/server/lib.h"
#include "wayvane/transport/tls/client.h"
#include "wayvane/transport/tls/server.h"

namespace {

namespace asio = boost::asio;
using namespace wayvane;

// Parsed command line; an empty string means the flag was not given, and one runtime thread is
// used unless --threads says otherwise.
struct Options {
  std::string config;
  unsigned threads = 1;
  std::string ready;
  std::string reports;
  std::string metrics;
  std::string tls_root;
};

// Returns nullopt when no config path is given or when there is a second positional argument; main
// then prints the usage line and exits with status 2. A flag given twice keeps its last value.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the next argument by advancing the loop's own i, so the loop skips it. For
    // "--threads 4 cfg.toml": i=1 reads --threads, value() sets i=2 and returns "4", and the
    // loop's ++i moves to cfg.toml. A flag in last position gets an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--ready") {
      o.ready = value();
    } else if (a == "--reports") {
      o.reports = value();
    } else if (a == "--metrics") {
      o.metrics = value();
    } else if (a == "--tls-root") {
      o.tls_root = value();
    } else if (o.config.empty()) {
      o.config = std::string(a);
    } else {
      return std::nullopt;
    }
  }
  if (o.config.empty()) return std::nullopt;
  return o;
}

#ifdef WAYVANE_TLS_TEST_ROOTS
// Reads the whole file as bytes. It is compiled only where its single caller, the --tls-root
// branch, is compiled.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#endif

// Creates one upstream runtime per configured upstream, keyed by id. It then resolves each group's
// member names through that map. A name with no matching upstream is skipped, so a group can end
// up with fewer members than configured. The resulting Router is wrapped in one routing service,
// which every listener context shares.
std::shared_ptr<routing::RouteService> build_routing(const config::RuntimeConfig& rc) {
  std::unordered_map<std::string, routing::UpstreamPtr> upstreams;
  for (const auto& u : rc.upstreams) {
    auto runtime = routing::UpstreamRuntime::create(
        core::UpstreamId(u.id), std::make_shared<const uri::ProxyChainSpec>(u.hops));
    runtime->with_health_config(u.health.to_health_config());
    upstreams.emplace(u.id, std::move(runtime));
  }
  std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroup>> groups;
  for (const auto& g : rc.upstream_groups) {
    auto members = std::make_shared<std::vector<routing::UpstreamPtr>>();
    for (const auto& name : g.members) {
      // Unknown member names are dropped here without an error.
      if (auto it = upstreams.find(name); it != upstreams.end()) members->push_back(it->second);
    }
    groups.emplace_back(g.id,
                        routing::UpstreamGroup(g.id, g.scheduler, std::move(members), g.fallback));
  }
  return routing::SharedRoutingService::new_arc(std::make_shared<const routing::Router>(
      routing::Router::with_groups(rc.rules, rc.default_action, std::move(groups))));
}

// Serialised appends to the reports file and rewrites of the metrics file.
class Recorder {
 public:
  // The reports file is opened in append mode, so repeated runs accumulate lines. If the open
  // fails, reports_ stays null and report lines are skipped.
  Recorder(const Options& o, std::shared_ptr<metrics::MetricsRegistry> registry)
      : metrics_path_(o.metrics), registry_(std::move(registry)) {
    if (!o.reports.empty()) reports_ = std::fopen(o.reports.c_str(), "a");
  }
  // The metrics file is rewritten before the report line goes out, so a
  // reader that has seen a session's report finds it counted.
  void record(const std::string& listener, const server::SessionReport& r) {
    // Skips the lock when neither output was requested.
    if (!reports_ && metrics_path_.empty()) return;
    // Sessions end on different strands and, with several runtime threads, at the same time. The
    // lock keeps the temporary metrics file and the report lines from interleaving.
    std::lock_guard lock(mu_);
    if (!metrics_path_.empty()) {
      // The metrics are written to a sibling ".tmp" file and renamed over the target. A reader
      // therefore sees either the previous full text or the new one, never a partial write.
      const std::string tmp = metrics_path_ + ".tmp";
      {
        // The inner scope closes, and so flushes, the stream before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << registry_->render_prometheus();
      }
      std::rename(tmp.c_str(), metrics_path_.c_str());
    }
    if (reports_) {
      // An absent optional field is printed as "-", which keeps every line at the same eleven
      // tab-separated keys.
      auto opt = [](const std::optional<std::string>& v) { return v.value_or("-"); };
      fmt::print(reports_,
                 "listener={}\troute={}\tprotocol={}\ttarget={}\trule={}\tgroup={}\tupstream={}"
                 "\tup={}\tdown={}\toutcome={}\tfailure={}\n",
                 listener, r.route, opt(r.protocol), opt(r.target), opt(r.rule),
                 opt(r.upstream_group), opt(r.upstream), r.bytes_upstream, r.bytes_downstream,
                 core::debug_name(r.outcome),
                 r.failure ? core::debug_name(*r.failure) : std::string_view("-"));
      // Flushing after each line lets a test read a session's report as soon as that session has
      // ended.
      std::fflush(reports_);
    }
  }

 private:
  // Guards both the temporary metrics file and the reports stream.
  std::mutex mu_;
  std::FILE* reports_ = nullptr;
  std::string metrics_path_;
  std::shared_ptr<metrics::MetricsRegistry> registry_;
};

// Everything one listener's connections share.
struct ListenerContext {
  std::string name;
  server::InboundAuthentication auth;
  std::shared_ptr<const std::vector<core::ProtocolId>> protocols;
  // Bounds the TLS handshake in serve_tls and is also handed to each connection's config.
  std::chrono::steady_clock::duration handshake_timeout;
  std::chrono::steady_clock::duration connect_timeout;
  std::shared_ptr<routing::RouteService> routing;
  std::shared_ptr<server::SessionMetrics> metrics;
  // Client-side TLS settings for TLS hops toward upstreams. This is null unless --tls-root was
  // given in a test build.
  std::shared_ptr<const transport::tls::ClientConfig> tls;
  // TLS listeners: the handshake runs before the session.
  std::shared_ptr<const transport::tls::ServerConfig> tls_server;
  std::optional<server::InboundShadowsocksConfig> shadowsocks;
  std::optional<server::InboundTrojanConfig> trojan;
  std::shared_ptr<protocol::shadowsocks::ShadowsocksMetrics> shadowsocks_metrics;
  // Points at the Recorder on main's stack. main only leaves the serving phase through std::_Exit,
  // which runs no destructors, so the pointer stays usable while sessions run.
  Recorder* recorder;
};

// Builds a fresh per-connection config from the listener's shared settings plus the peer address.
// tls_server and recorder are not copied, because this file performs the handshake and the
// recording itself.
server::ConnectionConfig connection_config(const ListenerContext& ctx,
                                           const asio::ip::tcp::endpoint& peer) {
  server::ConnectionConfig c;
  c.listener_name = ctx.name;
  c.peer_addr = peer;
  c.auth = ctx.auth;
  c.handshake_timeout = ctx.handshake_timeout;
  c.connect_timeout = ctx.connect_timeout;
  c.routing = ctx.routing;
  c.protocols = ctx.protocols;
  c.metrics = ctx.metrics;
  c.tls_client_config = ctx.tls;
  c.shadowsocks = ctx.shadowsocks;
  c.trojan = ctx.trojan;
  c.shadowsocks_metrics = ctx.shadowsocks_metrics;
  return c;
}

// A TLS listener's connection: the server handshake (bounded by the
// handshake timeout), then the session; a failed handshake is reported as a
// protocol error.
base::Task<server::SessionReport> serve_tls(std::shared_ptr<const ListenerContext> ctx,
                                            base::StreamPtr stream, asio::ip::tcp::endpoint peer) {
  // The result has two layers: the outer one fails on timeout, and the inner one holds the
  // handshake's own result.
  auto secured = co_await base::with_timeout(
      ctx->handshake_timeout, transport::tls::tls_accept(ctx->tls_server, std::move(stream)));
  // A timeout and a failed handshake produce the same synthetic report. Its route is "unknown"
  // because no request was read.
  if (!secured || !*secured) {
    server::SessionReport report;
    report.route = "unknown";
    report.outcome = server::SessionOutcome::ClientProtocolError;
    report.failure = server::FailureCategory::Protocol;
    co_return report;
  }
  // The double dereference unwraps both layers to reach the secured stream.
  co_return co_await server::serve_connection(std::move(**secured), connection_config(*ctx, peer));
}

// Records a session's report when it ends. The session runs as a task of
// its own; this handler is all that waits for it (no frame of ours lives
// beside the session).
struct RecordReport {
  std::shared_ptr<const ListenerContext> ctx;
  // A session that ended with an exception gets no report line and no metrics rewrite.
  void operator()(const std::exception_ptr& failure, const server::SessionReport& report) const {
    if (!failure) ctx->recorder->record(ctx->name, report);
  }
};

// Accepts connections until an error of kind Other ends this listener's loop. Other errors are
// logged and retried after 10 ms so the loop does not spin. Each connection is spawned on a fresh
// strand and never awaited here, so sessions run concurrently across the runtime's threads.
base::Task<void> accept_loop(std::shared_ptr<core::TcpListener> listener,
                             std::shared_ptr<const ListenerContext> ctx, base::Runtime* rt) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      fmt::print(stderr, "accept on {} failed: {}\n", ctx->name, accepted.error().to_string());
      if (accepted.error().kind() == base::IoError::Kind::Other) co_return;
      co_await base::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // TLS listeners go through serve_tls, so the handshake happens before any protocol parsing.
    if (ctx->tls_server) {
      asio::co_spawn(rt->make_strand(), serve_tls(ctx, std::move(accepted->stream), accepted->peer),
                     RecordReport{ctx});
      continue;
    }
    asio::co_spawn(rt->make_strand(),
                   server::serve_connection(std::move(accepted->stream),
                                            connection_config(*ctx, accepted->peer)),
                   RecordReport{ctx});
  }
}

// Asks for 1<<20 (1048576) open files as both the soft and the hard limit. If that is refused,
// typically because raising the hard limit needs privilege, it falls back to raising the soft
// limit to the current hard limit. If getrlimit fails, nothing is changed.
void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlimit wanted{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// Runs in order: parse the options, raise the fd limit, compile the config, build the TLS client
// config, set up metrics, the recorder and routing, start the runtime, bind each listener and
// start its accept loop, publish the ready lines, then block until a signal arrives. Configuration
// and bind errors exit with status 1, and usage errors with status 2.
int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: wayvane_test_server CONFIG.toml [--threads N] [--ready FILE] "
               "[--reports FILE] [--metrics FILE] [--tls-root PEM]\n");
    return 2;
  }
  // Raised before any listener is bound, so load tests are not capped by the default descriptor
  // limit.
  raise_fd_limit();
  auto compiled = config::load_and_compile(options->config);
  if (!compiled) {
    fmt::print(stderr, "{}\n", compiled.error().to_string());
    return 1;
  }
  const config::RuntimeConfig& rc = *compiled;

  // Stays null when --tls-root is not given.
  std::shared_ptr<const transport::tls::ClientConfig> tls;
  if (!options->tls_root.empty()) {
#ifdef WAYVANE_TLS_TEST_ROOTS
    auto builder = transport::tls::TlsClientConfigBuilder{}.with_system_roots();
    auto with_root = std::move(*builder).with_test_root_pem(read_file(options->tls_root));
    if (!with_root) {
      fmt::print(stderr, "--tls-root: {}\n", with_root.error().to_string());
      return 1;
    }
    tls = *std::move(*with_root).build();
#else
    // Builds without test roots refuse the flag with the usage status rather than ignoring it.
    fmt::print(stderr, "--tls-root needs a test build\n");
    return 2;
#endif
  }

  // A single ShadowsocksMetrics object is registered with the registry and shared by every
  // listener, so its counts appear in the rendered metrics text.
  auto registry = metrics::MetricsRegistry::create();
  auto shadowsocks_metrics = std::make_shared<protocol::shadowsocks::ShadowsocksMetrics>();
  registry->set_shadowsocks_metrics(shadowsocks_metrics);
  Recorder recorder(*options, registry);
  auto routing = build_routing(rc);
  // The runtime runs with --threads worker threads.
  base::Runtime rt(options->threads, "test-server");
  // Shared by every listener and cancelled once a shutdown signal arrives.
  base::CancellationToken token;
  std::string ready;
  std::vector<std::shared_ptr<core::TcpListener>> listeners;
  for (const auto& l : rc.listeners) {
    // Only plain TCP listeners are served; a unix or transparent listener aborts startup.
    if (l.unix || l.transparent) {
      fmt::print(stderr, "listener {}: only TCP listeners are served here\n", l.name);
      return 1;
    }
    auto addr = config::parse_socket_address(l.bind);
    if (!addr) {
      fmt::print(stderr, "listener bind error on {}: {}\n", l.bind, addr.error());
      return 1;
    }
    // The timeout saturates instead of overflowing. bind receives it truncated to milliseconds,
    // while the context keeps the full duration.
    const auto handshake = rc.handshake_timeout.to_nanoseconds_saturating();
    auto bound = core::TcpListener::bind(
        rt.executor(), asio::ip::tcp::endpoint(addr->ip, addr->port), l.protocols,
        std::chrono::duration_cast<std::chrono::milliseconds>(handshake),
        l.connection_limit.value_or(1024), token);
    if (!bound) {
      fmt::print(stderr, "listener bind error on {}: {}\n", l.bind, bound.error().to_string());
      return 1;
    }
    auto listener = std::make_shared<core::TcpListener>(std::move(*bound));
    auto ctx = std::make_shared<ListenerContext>();
    ctx->name = l.name;
    // Only the "password" auth type is applied. Any other type leaves the default authentication,
    // and a missing username or password becomes an empty string.
    if (l.auth && l.auth->type == "password") {
      ctx->auth = server::InboundAuthentication::password(l.auth->username.value_or(""),
                                                          l.auth->password.value_or(""));
    }
    ctx->protocols = std::make_shared<const std::vector<core::ProtocolId>>(l.protocols);
    ctx->handshake_timeout = handshake;
    ctx->connect_timeout = rc.connect_timeout.to_nanoseconds_saturating();
    ctx->routing = routing;
    ctx->metrics = registry;
    ctx->tls = tls;
    if (l.tls) {
      auto with_cert =
          transport::tls::TlsServerConfigBuilder{}.with_certificate_pem(l.tls->cert_pem);
      // Each builder step runs only if the previous one succeeded. The first error is carried
      // through to built and reported under the listener's name.
      auto with_key =
          with_cert ? std::move(*with_cert).with_key_pem(l.tls->key_pem) : std::move(with_cert);
      auto built = with_key ? std::move(*with_key).with_alpn(l.tls->alpn).build()
                            : std::unexpected(with_key.error());
      if (!built) {
        fmt::print(stderr, "listener {}: {}\n", l.name, built.error().to_string());
        return 1;
      }
      ctx->tls_server = std::move(*built);
    }
    if (l.shadowsocks) {
      ctx->shadowsocks =
          server::InboundShadowsocksConfig{l.shadowsocks->method, l.shadowsocks->password};
    }
    if (l.trojan) ctx->trojan = server::InboundTrojanConfig{l.trojan->password, l.trojan->fallback};
    ctx->shadowsocks_metrics = shadowsocks_metrics;
    ctx->recorder = &recorder;
    // Uses the port actually bound, so a config that binds port 0 reports the port the system
    // chose, for example "socks 40123".
    ready += fmt::format("{} {}\n", l.name, listener->local_addr()->port());
    // This listener's accept loop starts before later listeners are bound. The ready lines are
    // only published after every listener has succeeded.
    base::spawn(rt.make_strand(), accept_loop(listener, ctx, &rt));
    listeners.push_back(std::move(listener));
  }
  if (!options->ready.empty()) {
    // Same temporary-file-and-rename pattern as the metrics file, so a test polling for the ready
    // file never reads it half written.
    const std::string tmp = options->ready + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << ready;
    }
    std::rename(tmp.c_str(), options->ready.c_str());
  } else {
    // Without --ready, the lines go to stdout and are flushed so a process reading the pipe sees
    // them at once.
    fmt::print("{}", ready);
    std::fflush(stdout);
  }

  // Runs until SIGTERM or SIGINT.
  std::promise<void> stop;
  // The signal handler runs on a runtime thread and releases the main thread, which is blocked on
  // the future.
  asio::signal_set signals(rt.context(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  token.cancel();
  // std::_Exit skips destructors and stdio flushing. Report lines were already flushed one by one
  // as sessions ended.
  std::_Exit(0);
}
