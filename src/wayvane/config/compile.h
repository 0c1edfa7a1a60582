// The runtime configuration a service runs on, and its compiler: every
// default filled in, every text turned into a typed value, the files and
// variables the document names read. Compilation stops at the first problem
// with one ConfigError; it does not assume that validation ran.
//
// Compiled records own everything they hold and keep no reference into the
// ConfigFile they came from. They are immutable once built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wayvane/config/address.h"
#include "wayvane/config/duration.h"
#include "wayvane/config/error.h"
#include "wayvane/config/host_regex_cache.h"
#include "wayvane/config/model.h"
#include "wayvane/core/types.h"
#include "wayvane/routing/health.h"
#include "wayvane/routing/ids.h"
#include "wayvane/routing/match.h"
#include "wayvane/routing/rules.h"
#include "wayvane/routing/upstream.h"
#include "wayvane/uri/uri.h"

namespace wayvane::config {

// ---- process ----------------------------------------------------------------

struct ProcessConfig {
  std::string log_format = "text";
  std::string log_level = "info";
  Duration shutdown_grace = Duration::from_secs(30);

  static ProcessConfig default_config() { return ProcessConfig{}; }
};

// ---- listeners --------------------------------------------------------------

struct CompiledListenerTlsConfig {
  std::string cert_pem;           // the certificate file's bytes
  std::string key_pem;            // the key file's bytes
  std::vector<std::string> alpn;  // protocol names as byte strings, in file order

  friend bool operator==(const CompiledListenerTlsConfig&,
                         const CompiledListenerTlsConfig&) = default;
};

struct CompiledTransparentConfig {
  std::string protocol = "redir";  // "redir" or "pf"
  bool enabled = false;

  friend bool operator==(const CompiledTransparentConfig&,
                         const CompiledTransparentConfig&) = default;
};

struct CompiledUnixListenerConfig {
  std::string path;
  std::uint32_t mode = 0660;  // permission bits, not range-checked
  bool unlink_existing = true;

  friend bool operator==(const CompiledUnixListenerConfig&,
                         const CompiledUnixListenerConfig&) = default;
};

enum class UdpMode : std::uint8_t {
  Socks5UdpAssociate = 0,
  StandaloneTessalUdp = 1,
  ShadowsocksUdp = 2,
};
// "socks5_udp_associate", "standalone_tessal_udp", "shadowsocks_udp".
std::string_view to_string(UdpMode mode);

// An enabled record keeps its invariants: every limit at least 1,
// max_datagram_size in 257..65535, mode 0 only with socks5 among the
// listener's protocols, mode 2 only with shadowsocks, client_pin and a
// shadowsocks pair with a non-empty method and password. A disabled record
// holds the defaults of every other member.
struct CompiledListenerUdpConfig {
  Duration idle_timeout = Duration::from_secs(60);
  Duration target_idle_timeout = Duration::from_secs(30);
  SocketAddress bind{core::IpAddress(boost::asio::ip::address_v4::loopback()), 0};
  // This listener's own limit on live SOCKS5 UDP associations.
  std::size_t max_associations = 256;
  std::size_t max_targets_per_association = 64;
  std::size_t max_datagram_size = 65535;
  std::size_t max_associations_global = 1024;
  bool enabled = true;
  bool client_pin = true;
  bool allow_private_egress = true;
  UdpMode mode = UdpMode::Socks5UdpAssociate;
  std::optional<core::IpAddress> advertise;

  friend bool operator==(const CompiledListenerUdpConfig&,
                         const CompiledListenerUdpConfig&) = default;
};

struct ListenerConfig {
  std::string name;
  std::string bind;                         // as written; the runtime parses it
  std::vector<core::ProtocolId> protocols;  // file order, duplicates kept, never empty
  // type and username copied, password resolved, password_env always absent.
  std::optional<model::AuthConfig> auth;
  std::optional<CompiledListenerTlsConfig> tls;
  std::optional<model::ShadowsocksListenerConfig> shadowsocks;
  std::optional<model::ListenerTrojanConfig> trojan;
  std::optional<CompiledTransparentConfig> transparent;
  std::optional<CompiledUnixListenerConfig> unix;
  std::optional<std::uint32_t> connection_limit;
  std::optional<CompiledListenerUdpConfig> udp;

  friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

// ---- upstreams and groups ---------------------------------------------------

struct CompiledHealthConfig {
  Duration interval = Duration::from_secs(30);
  Duration timeout = Duration::from_secs(5);
  std::uint32_t failures_to_unhealthy = 3;
  std::uint32_t successes_to_healthy = 2;
  routing::HealthState initial_state = routing::HealthState::Unknown;

  // The probe settings; durations saturate.
  routing::HealthConfig to_health_config() const;
};

struct CompiledH2Config {
  Duration idle_timeout = Duration::from_secs(60);
  Duration keepalive_interval = Duration::from_secs(30);
  Duration keepalive_timeout = Duration::from_secs(10);
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t pool_size = 4;
  std::uint32_t stream_receive_window = 65535;
  std::uint32_t connection_receive_window = 65535;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 65535;

  // The pool's settings; durations saturate, and a zero keepalive interval
  // sends no PINGs.
  core::H2Settings to_h2_settings() const;
};

struct UpstreamConfig {
  std::string id;
  uri::ProxyChainSpec hops;
  CompiledHealthConfig health;
  std::optional<CompiledH2Config> h2;  // present exactly when the table is

  // What the chain's handlers read: the `h2` settings, or the pool's own
  // defaults (no PINGs) without an `h2` table.
  core::ChainSettings chain_settings() const;
};

struct UpstreamGroupConfig {
  routing::UpstreamGroupId id;
  std::vector<std::string> members;  // copied in order, duplicates kept
  routing::SchedulerKind scheduler = routing::SchedulerKind::RoundRobin;
  routing::GroupFallback fallback = routing::GroupFallback::Reject;
};

// ---- admin --------------------------------------------------------------------

// The paths the admin endpoint answers itself, whatever is configured: no
// static route can be served on one, so validation refuses it there.
inline constexpr std::array<std::string_view, 10> kBuiltinAdminPaths = {
    "/-/health", "/-/ready",     "/metrics", "/-/status",  "/-/config",
    "/-/routes", "/-/upstreams", "/-/udp",   "/-/reverse", "/-/route-explain"};
inline constexpr std::string_view kDefaultPacPath = "/pac";

struct PacConfig {
  std::string path = std::string(kDefaultPacPath);
  std::string proxy;
  std::vector<std::string> direct_hosts;
  std::vector<std::string> direct_suffixes;
  bool direct_fallback = true;
};

struct StaticRoute {
  std::string path;
  std::string content_type = "text/plain";
  std::string body;
};

struct AdminConfig {
  std::string bind = "127.0.0.1:9090";  // not parsed here
  std::optional<PacConfig> pac;
  std::vector<StaticRoute> static_routes;
  bool enabled = true;
  bool metrics = true;
};

// ---- reverse tunnels ----------------------------------------------------------

struct CompiledReverseServerConfig {
  std::string id;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;              // resolved
  std::optional<std::vector<SocketAddress>> allow_bind;  // no key sets it
  SocketAddress control_bind;
  SocketAddress external_bind;
  std::uint64_t heartbeat_interval_ms = 300000;
  std::uint32_t max_control_connections = 256;
  // A fixed limit without a configuration key.
  std::uint32_t fixed_limit = 1;
  std::uint32_t max_streams = 1024;  // the server's max_streams_per_listener
  std::uint32_t max_pending_external = 1024;
};

struct CompiledReverseClientConfig {
  std::string id;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;  // resolved
  std::string default_target_host;
  SocketAddress server_addr;
  std::uint64_t reconnect_initial_ms = 1000;
  std::uint64_t reconnect_max_ms = 30000;
  std::uint64_t heartbeat_interval_ms = 60000;
  // A fixed timeout without a configuration key.
  std::uint64_t fixed_timeout_ms = 5000;
  std::optional<std::uint16_t> default_target_port;  // always present after compilation
  std::uint32_t parallel_connections = 1;            // taken as given, 0 included
};

// ---- the whole configuration -------------------------------------------------

struct RuntimeConfig {
  ProcessConfig process;
  Duration handshake_timeout = Duration::from_secs(10);
  Duration connect_timeout = Duration::from_secs(30);
  std::vector<ListenerConfig> listeners;
  std::vector<UpstreamConfig> upstreams;
  std::vector<UpstreamGroupConfig> upstream_groups;
  // The `rules` array in file order, then the rules-file rules.
  std::vector<routing::CompiledRule> rules;
  routing::RouteActionSpec default_action = routing::RouteActionSpec::direct();
  std::optional<AdminConfig> admin;  // present exactly when the table is
  std::vector<CompiledReverseServerConfig> reverse_servers;
  std::vector<CompiledReverseClientConfig> reverse_clients;
};

// ---- entry points ---------------------------------------------------------------

// The whole document, or the first error met (always the Validation case).
// Reads the rules file, the TLS files and the password variables the
// document names. When `warnings` is given, problems that do not stop
// compilation but would fail or be ignored at run time (a TLS key that does
// not belong to its certificate; a listener's max_associations_global that
// `udp_limit_listener` overrides) are appended to it. Host patterns are taken
// from `regexes` when given (what validation compiled). Runs on the caller's
// thread.
std::expected<RuntimeConfig, ConfigError> compile_config(
    const model::ConfigFile& document, std::vector<ConfigWarning>* warnings = nullptr,
    HostRegexCache* regexes = nullptr);

// The listener whose `max_associations_global` is the service-wide limit on
// UDP associations: the first, in configuration order, with UDP settings;
// none without one (the limit is then 1024).
const ListenerConfig* udp_limit_listener(const std::vector<ListenerConfig>& listeners);

// Bounded read, TOML, version check, validation (every error in one,
// `ConfigError::combined`) and compilation; no security review.
std::expected<RuntimeConfig, ConfigError> load_and_compile(const std::filesystem::path& path);

// ---- the parts, in the order compile_config runs them -----------------------------

// Every error of the parts below is at the key path of the offending key,
// followed by the record's name where it has one (`ConfigSite`).
//
// Match expressions: at most 100 nodes per expression (counted in `nodes`,
// before the depth check) and depth at most 10. `site` is the rule that owns
// the expression, or for a member of a composite the member's own path
// ("rules[2].match.all[1]").
inline constexpr std::uint32_t kMaxMatchNodes = 100;
inline constexpr std::uint32_t kMaxMatchDepth = 10;
std::expected<routing::MatchExpr, ConfigError> compile_match_config_limited(
    const model::MatchExprConfig& expr, const ConfigSite& site, std::uint32_t depth,
    std::uint32_t& nodes, HostRegexCache* regexes = nullptr);
std::expected<routing::MatchExpr, ConfigError> compile_leaf_matcher(
    const model::LeafMatcher& leaf, const ConfigSite& site, HostRegexCache* regexes = nullptr);

// "http", "socks4", "socks5", "shadowsocks", "trojan", "h2", "ws" | "wss" |
// "websocket", "raw" | "tunnel"; else "unknown protocol: {}" at `site`.
std::expected<core::ProtocolId, ConfigError> compile_protocol(std::string_view name,
                                                              const ConfigSite& site);

// One listener, `index` its position in the array. A TLS certificate and key
// that cannot serve a handshake together are reported to `warnings`.
std::expected<ListenerConfig, ConfigError> compile_listeners(
    const model::ListenerConfig& listener, std::size_t index,
    std::vector<ConfigWarning>* warnings = nullptr);
// The listener's own tables; `listener` is the listener's site.
std::expected<CompiledListenerUdpConfig, ConfigError> compile_listener_udp_config(
    const model::ListenerUdpConfig& udp, const std::vector<core::ProtocolId>& protocols,
    const ConfigSite& listener);
std::expected<std::optional<CompiledTransparentConfig>, ConfigError> compile_transparent_config(
    const std::optional<model::TransparentConfig>& table, const ConfigSite& listener);
std::expected<std::optional<CompiledUnixListenerConfig>, ConfigError> compile_unix_listener_config(
    const std::optional<model::UnixListenerConfig>& table, const ConfigSite& listener);

// The variable named by `password_env` when given (its value, empty
// included), else `password`, else nothing. An unset or non-UTF-8 variable
// fails at `site` (the key naming the variable) with "environment variable
// '{}' not set (referenced by auth_password_env)".
std::expected<std::optional<std::string>, ConfigError> resolve_password(
    const std::optional<std::string>& password, const std::optional<std::string>& password_env,
    const ConfigSite& site);

// One upstream or group, `index` its position in its array; `upstream` is
// the upstream's site.
std::expected<UpstreamConfig, ConfigError> compile_upstreams(const model::UpstreamConfig& upstream,
                                                             std::size_t index);
std::expected<CompiledHealthConfig, ConfigError> compile_health_config(
    const std::optional<model::HealthConfigToml>& health, const ConfigSite& upstream);
std::expected<CompiledH2Config, ConfigError> compile_h2_config(const model::H2UpstreamConfig& h2,
                                                               const ConfigSite& upstream);
std::expected<UpstreamGroupConfig, ConfigError> compile_groups(
    const model::UpstreamGroupConfig& group, std::size_t index);

std::expected<CompiledReverseServerConfig, ConfigError> compile_reverse_servers(
    const model::ReverseServerConfig& server, std::size_t index);
std::expected<std::vector<CompiledReverseClientConfig>, ConfigError> compile_reverse_clients(
    const model::ConfigFile& document);

}  // namespace wayvane::config
