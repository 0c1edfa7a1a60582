// The file model of the configuration document: plain records read from TOML
// by their declarations, with no defaults applied and no values judged.
// Every optional key is a std::optional, so absent, present-but-empty and an
// empty list stay apart. Validation and compilation work on these records.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wayvane/config/toml.h"

namespace wayvane::config::model {

// An owning pointer with value semantics (deep copy, deep comparison), for
// the recursive match expression. Never null once constructed with a value.
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

// ---- listeners ----------------------------------------------------------

struct AuthConfig {
  std::string type;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> password_env;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct ListenerUdpConfig {
  std::optional<bool> enabled;
  std::optional<std::string> mode;
  std::optional<std::string> bind;
  std::optional<std::string> advertise;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> target_idle_timeout;
  std::optional<std::uint64_t> max_associations;
  std::optional<std::uint64_t> max_targets_per_association;
  std::optional<std::uint64_t> max_datagram_size;
  std::optional<bool> client_pin;
  std::optional<bool> allow_private_egress;
  std::optional<std::uint64_t> max_associations_global;
  friend bool operator==(const ListenerUdpConfig&, const ListenerUdpConfig&) = default;
};

struct ListenerTlsConfig {
  std::string cert;
  std::string key;
  std::optional<std::vector<std::string>> alpn;
  friend bool operator==(const ListenerTlsConfig&, const ListenerTlsConfig&) = default;
};

struct ShadowsocksListenerConfig {
  std::string method;
  std::string password;
  friend bool operator==(const ShadowsocksListenerConfig&,
                         const ShadowsocksListenerConfig&) = default;
};

struct ListenerTrojanConfig {
  std::string password;
  std::optional<std::string> fallback;
  friend bool operator==(const ListenerTrojanConfig&, const ListenerTrojanConfig&) = default;
};

struct TransparentConfig {
  std::optional<bool> enabled;
  std::optional<std::string> protocol;
  friend bool operator==(const TransparentConfig&, const TransparentConfig&) = default;
};

struct UnixListenerConfig {
  std::string path;
  std::optional<bool> unlink_existing;
  std::optional<std::uint32_t> mode;
  friend bool operator==(const UnixListenerConfig&, const UnixListenerConfig&) = default;
};

struct ListenerConfig {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<std::uint32_t> connection_limit;
  std::optional<AuthConfig> auth;
  std::optional<bool> udp_enabled;
  std::optional<ListenerUdpConfig> udp;
  std::optional<ListenerTlsConfig> tls;
  std::optional<ShadowsocksListenerConfig> shadowsocks;
  std::optional<ListenerTrojanConfig> trojan;
  std::optional<TransparentConfig> transparent;
  std::optional<UnixListenerConfig> unix;
  friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

// ---- upstreams ----------------------------------------------------------

struct HealthConfigToml {
  std::optional<std::string> mode;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::uint32_t> failures_to_unhealthy;
  std::optional<std::uint32_t> successes_to_healthy;
  std::optional<std::string> initial_state;
  friend bool operator==(const HealthConfigToml&, const HealthConfigToml&) = default;
};

struct H2UpstreamConfig {
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<std::uint32_t> pool_size;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> keepalive_interval;
  std::optional<std::string> keepalive_timeout;
  std::optional<std::uint32_t> stream_receive_window;
  std::optional<std::uint32_t> connection_receive_window;
  std::optional<std::uint32_t> max_frame_size;
  std::optional<std::uint32_t> max_header_list_size;
  friend bool operator==(const H2UpstreamConfig&, const H2UpstreamConfig&) = default;
};

struct UpstreamConfig {
  std::string id;
  std::string uri;
  std::optional<HealthConfigToml> health;
  std::optional<H2UpstreamConfig> h2;
  friend bool operator==(const UpstreamConfig&, const UpstreamConfig&) = default;
};

struct UpstreamGroupConfig {
  std::string id;
  std::optional<std::string> scheduler;
  std::vector<std::string> members;
  std::optional<std::string> fallback;
  friend bool operator==(const UpstreamGroupConfig&, const UpstreamGroupConfig&) = default;
};

// ---- admin and reverse tunnels -------------------------------------------

struct PacConfigToml {
  std::optional<std::string> path;
  std::string proxy;
  std::optional<bool> direct_fallback;
  std::optional<std::vector<std::string>> direct_hosts;
  std::optional<std::vector<std::string>> direct_suffixes;
  friend bool operator==(const PacConfigToml&, const PacConfigToml&) = default;
};

struct StaticContentToml {
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
  friend bool operator==(const StaticContentToml&, const StaticContentToml&) = default;
};

struct AdminConfig {
  std::optional<std::string> bind;
  std::optional<bool> enabled;
  std::optional<bool> metrics;
  std::optional<PacConfigToml> pac;
  std::optional<std::vector<StaticContentToml>> static_content;
  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

struct ReverseServerConfig {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::uint32_t> max_streams;
  std::optional<std::string> heartbeat_interval;
  friend bool operator==(const ReverseServerConfig&, const ReverseServerConfig&) = default;
};

struct ReverseClientConfig {
  std::string id;
  std::string server_addr;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::string> reconnect_initial;
  std::optional<std::string> reconnect_max;
  std::optional<std::string> heartbeat_interval;
  std::optional<std::uint32_t> parallel_connections;
  std::optional<std::string> default_target_host;
  std::optional<std::uint16_t> default_target_port;
  friend bool operator==(const ReverseClientConfig&, const ReverseClientConfig&) = default;
};

// ---- process, timeouts, routing -----------------------------------------

struct ProcessConfig {
  std::optional<std::string> log_format;
  std::optional<std::string> log_level;
  std::optional<std::string> shutdown_grace;
  friend bool operator==(const ProcessConfig&, const ProcessConfig&) = default;
};

struct TimeoutConfig {
  std::optional<std::string> handshake;
  std::optional<std::string> connect;
  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

struct RoutingConfig {
  std::optional<std::string> default_;  // key `default`
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

// ---- rules and match expressions ----------------------------------------

struct LeafMatcher {
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<std::vector<std::uint16_t>> destination_port_range;
  std::optional<std::vector<std::uint16_t>> destination_port_set;
  std::optional<std::string> destination_cidr;
  std::optional<std::string> source_cidr;
  std::optional<std::uint16_t> source_port;
  std::optional<std::string> listener;
  std::optional<std::string> protocol;
  std::optional<std::string> identity;
  std::optional<std::string> transport;
  std::optional<std::string> reverse_listener;
  friend bool operator==(const LeafMatcher&, const LeafMatcher&) = default;
};

struct MatchExprConfig;

struct CompositeMatcher {
  std::optional<std::vector<MatchExprConfig>> all;
  std::optional<std::vector<MatchExprConfig>> any_of;
  std::optional<Box<MatchExprConfig>> not_;  // key `not`
  friend bool operator==(const CompositeMatcher&, const CompositeMatcher&);
};

// A node of a match expression: a composite when the value reads as one,
// else a leaf. The document carries no tag; the reader tries both shapes.
struct MatchExprConfig {
  std::variant<CompositeMatcher, Box<LeafMatcher>> node;

  bool is_composite() const { return node.index() == 0; }
  const CompositeMatcher* composite() const { return std::get_if<CompositeMatcher>(&node); }
  const LeafMatcher* leaf() const {
    const auto* boxed = std::get_if<Box<LeafMatcher>>(&node);
    return boxed ? &**boxed : nullptr;
  }
  friend bool operator==(const MatchExprConfig&, const MatchExprConfig&) = default;
};

inline bool operator==(const CompositeMatcher& a, const CompositeMatcher& b) {
  return a.all == b.all && a.any_of == b.any_of && a.not_ == b.not_;
}

struct RuleConfig {
  std::string id;
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<bool> any;
  std::optional<MatchExprConfig> match;
  std::optional<bool> direct;
  std::optional<std::string> upstream_group;
  std::optional<std::string> reject;
  friend bool operator==(const RuleConfig&, const RuleConfig&) = default;
};

// ---- document ------------------------------------------------------------

// The root record of a configuration document. Every member is optional.
struct ConfigFile {
  std::optional<std::uint32_t> version;
  std::optional<ProcessConfig> process;
  std::optional<TimeoutConfig> timeouts;
  std::optional<std::vector<ListenerConfig>> listeners;
  std::optional<std::vector<UpstreamConfig>> upstreams;
  std::optional<std::vector<UpstreamGroupConfig>> upstream_groups;
  std::optional<std::vector<RuleConfig>> rules;
  std::optional<std::string> rules_file;
  std::optional<RoutingConfig> routing;
  std::optional<AdminConfig> admin;
  std::optional<std::vector<ReverseServerConfig>> reverse_servers;
  std::optional<std::vector<ReverseClientConfig>> reverse_clients;
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;

  // The only way into the reader: parses `text` and reads its root table.
  // Yields the whole record or the first failure, whose render() is the text
  // callers show. Keeps no state; safe on any thread.
  static std::expected<ConfigFile, toml::ReadError> deserialize(std::string_view text);
};

// One table of the document as the reader declares it: its path from the
// root by key names ("" for the root, "listeners.udp", "rules.match"; an
// array of tables is named like one table) and its keys in declaration
// order. A match expression is one table holding the composite and the leaf
// keys.
struct DeclaredTable {
  std::string path;
  std::vector<std::string_view> keys;
};

// Every table the reader accepts, the root first, each with every key it
// accepts: taken from the record definitions that drive reading, so a key
// the reader accepts is always here.
std::vector<DeclaredTable> declared_tables();

}  // namespace wayvane::config::model
