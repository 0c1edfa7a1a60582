/*
 * Turns configuration records and parsed TOML trees into JSON for tests. The overloaded value
 * functions map each record type to an ordered_json object one field at a time. put decides
 * whether each field appears, and keys come out in the order of the put calls. Box and vector
 * overloads recurse into what they hold. tagged walks a toml::Document from a node id, turning
 * scalars into type/value pairs and recursing into tables and arrays. The three public functions
 * are thin entries over these helpers.
 */
#include "wayvane/config/tools/dump.h"

#include <charconv>
#include <cmath>

namespace wayvane::config::tools {
namespace {

using nlohmann::ordered_json;
using namespace model;

// Scalar conversions that the record overloads below eventually reach: strings, booleans and
// unsigned integers become JSON strings, booleans and numbers directly.
ordered_json value(const std::string& v) { return v; }
ordered_json value(bool v) { return v; }
ordered_json value(std::uint16_t v) { return v; }
ordered_json value(std::uint32_t v) { return v; }
ordered_json value(std::uint64_t v) { return v; }
// Every record overload is declared before any is defined, so each definition and the Box and
// vector templates can call any other regardless of where it sits below.
ordered_json value(const MatchExprConfig& v);
ordered_json value(const AuthConfig& v);
ordered_json value(const ListenerUdpConfig& v);
ordered_json value(const ListenerTlsConfig& v);
ordered_json value(const ShadowsocksListenerConfig& v);
ordered_json value(const ListenerTrojanConfig& v);
ordered_json value(const TransparentConfig& v);
ordered_json value(const UnixListenerConfig& v);
ordered_json value(const ListenerConfig& v);
ordered_json value(const HealthConfigToml& v);
ordered_json value(const H2UpstreamConfig& v);
ordered_json value(const UpstreamConfig& v);
ordered_json value(const UpstreamGroupConfig& v);
ordered_json value(const PacConfigToml& v);
ordered_json value(const StaticContentToml& v);
ordered_json value(const AdminConfig& v);
ordered_json value(const ReverseServerConfig& v);
ordered_json value(const ReverseClientConfig& v);
ordered_json value(const ProcessConfig& v);
ordered_json value(const TimeoutConfig& v);
ordered_json value(const RoutingConfig& v);
ordered_json value(const LeafMatcher& v);
ordered_json value(const CompositeMatcher& v);
ordered_json value(const RuleConfig& v);
template <class T>
ordered_json value(const Box<T>& v) {
  // The Box is only dereferenced; it adds no level of its own to the JSON, so a boxed record looks
  // exactly like an unboxed one.
  return value(*v);
}
template <class T>
ordered_json value(const std::vector<T>& list) {
  // Elements are converted in order. An empty vector still yields [], so a present but empty list
  // is not dropped the way an absent optional is.
  ordered_json out = ordered_json::array();
  for (const auto& element : list) out.push_back(value(element));
  return out;
}

// Adds `name` to `out` when the field is present.
template <class T>
void put(ordered_json& out, const char* name, const T& field) {
  // A plain, non-optional field is always written, even when it holds an empty or default value.
  out[name] = value(field);
}
template <class T>
void put(ordered_json& out, const char* name, const std::optional<T>& field) {
  // For a std::optional field this more specialised overload is chosen over the one above. A
  // disengaged optional writes no key at all, and an engaged one writes its contained value with
  // no wrapper.
  if (field) out[name] = value(*field);
}

ordered_json value(const AuthConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "type", v.type);
  put(o, "username", v.username);
  put(o, "password", v.password);
  put(o, "password_env", v.password_env);
  return o;
}

ordered_json value(const ListenerUdpConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "enabled", v.enabled);
  put(o, "mode", v.mode);
  put(o, "bind", v.bind);
  put(o, "advertise", v.advertise);
  put(o, "idle_timeout", v.idle_timeout);
  put(o, "target_idle_timeout", v.target_idle_timeout);
  put(o, "max_associations", v.max_associations);
  put(o, "max_targets_per_association", v.max_targets_per_association);
  put(o, "max_datagram_size", v.max_datagram_size);
  put(o, "client_pin", v.client_pin);
  put(o, "allow_private_egress", v.allow_private_egress);
  put(o, "max_associations_global", v.max_associations_global);
  return o;
}

ordered_json value(const ListenerTlsConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "cert", v.cert);
  put(o, "key", v.key);
  put(o, "alpn", v.alpn);
  return o;
}

ordered_json value(const ShadowsocksListenerConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "method", v.method);
  put(o, "password", v.password);
  return o;
}

ordered_json value(const ListenerTrojanConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "password", v.password);
  put(o, "fallback", v.fallback);
  return o;
}

ordered_json value(const TransparentConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "enabled", v.enabled);
  put(o, "protocol", v.protocol);
  return o;
}

ordered_json value(const UnixListenerConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "path", v.path);
  put(o, "unlink_existing", v.unlink_existing);
  put(o, "mode", v.mode);
  return o;
}

// Each nested record (auth, udp, tls and the rest) becomes a nested object through its own
// overload; whether its key appears depends only on which put overload its field type selects.
ordered_json value(const ListenerConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "name", v.name);
  put(o, "bind", v.bind);
  put(o, "protocols", v.protocols);
  put(o, "connection_limit", v.connection_limit);
  put(o, "auth", v.auth);
  put(o, "udp_enabled", v.udp_enabled);
  put(o, "udp", v.udp);
  put(o, "tls", v.tls);
  put(o, "shadowsocks", v.shadowsocks);
  put(o, "trojan", v.trojan);
  put(o, "transparent", v.transparent);
  put(o, "unix", v.unix);
  return o;
}

ordered_json value(const HealthConfigToml& v) {
  ordered_json o = ordered_json::object();
  put(o, "mode", v.mode);
  put(o, "interval", v.interval);
  put(o, "timeout", v.timeout);
  put(o, "failures_to_unhealthy", v.failures_to_unhealthy);
  put(o, "successes_to_healthy", v.successes_to_healthy);
  put(o, "initial_state", v.initial_state);
  return o;
}

ordered_json value(const H2UpstreamConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "max_concurrent_streams", v.max_concurrent_streams);
  put(o, "pool_size", v.pool_size);
  put(o, "idle_timeout", v.idle_timeout);
  put(o, "keepalive_interval", v.keepalive_interval);
  put(o, "keepalive_timeout", v.keepalive_timeout);
  put(o, "stream_receive_window", v.stream_receive_window);
  put(o, "connection_receive_window", v.connection_receive_window);
  put(o, "max_frame_size", v.max_frame_size);
  put(o, "max_header_list_size", v.max_header_list_size);
  return o;
}

ordered_json value(const UpstreamConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "id", v.id);
  put(o, "uri", v.uri);
  put(o, "health", v.health);
  put(o, "h2", v.h2);
  return o;
}

ordered_json value(const UpstreamGroupConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "id", v.id);
  put(o, "scheduler", v.scheduler);
  put(o, "members", v.members);
  put(o, "fallback", v.fallback);
  return o;
}

ordered_json value(const PacConfigToml& v) {
  ordered_json o = ordered_json::object();
  put(o, "path", v.path);
  put(o, "proxy", v.proxy);
  put(o, "direct_fallback", v.direct_fallback);
  put(o, "direct_hosts", v.direct_hosts);
  put(o, "direct_suffixes", v.direct_suffixes);
  return o;
}

ordered_json value(const StaticContentToml& v) {
  ordered_json o = ordered_json::object();
  put(o, "path", v.path);
  put(o, "content_type", v.content_type);
  put(o, "body", v.body);
  return o;
}

ordered_json value(const AdminConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "bind", v.bind);
  put(o, "enabled", v.enabled);
  put(o, "metrics", v.metrics);
  put(o, "pac", v.pac);
  put(o, "static_content", v.static_content);
  return o;
}

ordered_json value(const ReverseServerConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "id", v.id);
  put(o, "control_bind", v.control_bind);
  put(o, "external_bind", v.external_bind);
  put(o, "auth_username", v.auth_username);
  put(o, "auth_password", v.auth_password);
  put(o, "auth_password_env", v.auth_password_env);
  put(o, "max_streams", v.max_streams);
  put(o, "heartbeat_interval", v.heartbeat_interval);
  return o;
}

ordered_json value(const ReverseClientConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "id", v.id);
  put(o, "server_addr", v.server_addr);
  put(o, "auth_username", v.auth_username);
  put(o, "auth_password", v.auth_password);
  put(o, "auth_password_env", v.auth_password_env);
  put(o, "reconnect_initial", v.reconnect_initial);
  put(o, "reconnect_max", v.reconnect_max);
  put(o, "heartbeat_interval", v.heartbeat_interval);
  put(o, "parallel_connections", v.parallel_connections);
  put(o, "default_target_host", v.default_target_host);
  put(o, "default_target_port", v.default_target_port);
  return o;
}

ordered_json value(const ProcessConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "log_format", v.log_format);
  put(o, "log_level", v.log_level);
  put(o, "shutdown_grace", v.shutdown_grace);
  return o;
}

ordered_json value(const TimeoutConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "handshake", v.handshake);
  put(o, "connect", v.connect);
  return o;
}

ordered_json value(const RoutingConfig& v) {
  ordered_json o = ordered_json::object();
  // The record member is spelled default_, but the JSON key uses the TOML spelling "default".
  put(o, "default", v.default_);
  return o;
}

ordered_json value(const LeafMatcher& v) {
  ordered_json o = ordered_json::object();
  put(o, "host_exact", v.host_exact);
  put(o, "host_suffix", v.host_suffix);
  put(o, "host_regex", v.host_regex);
  put(o, "destination_port", v.destination_port);
  put(o, "destination_port_range", v.destination_port_range);
  put(o, "destination_port_set", v.destination_port_set);
  put(o, "destination_cidr", v.destination_cidr);
  put(o, "source_cidr", v.source_cidr);
  put(o, "source_port", v.source_port);
  put(o, "listener", v.listener);
  put(o, "protocol", v.protocol);
  put(o, "identity", v.identity);
  put(o, "transport", v.transport);
  put(o, "reverse_listener", v.reverse_listener);
  return o;
}

ordered_json value(const CompositeMatcher& v) {
  ordered_json o = ordered_json::object();
  put(o, "all", v.all);
  put(o, "any_of", v.any_of);
  // As with routing, the member not_ is emitted under the key "not".
  put(o, "not", v.not_);
  return o;
}

ordered_json value(const MatchExprConfig& v) {
  ordered_json o = ordered_json::object();
  // When composite() yields null, leaf() is dereferenced unchecked, so the expression must hold
  // one of the two; the output always has exactly one key.
  if (const auto* composite = v.composite()) {
    o["composite"] = value(*composite);
  } else {
    o["leaf"] = value(*v.leaf());
  }
  return o;
}

ordered_json value(const RuleConfig& v) {
  ordered_json o = ordered_json::object();
  put(o, "id", v.id);
  put(o, "host_exact", v.host_exact);
  put(o, "host_suffix", v.host_suffix);
  put(o, "host_regex", v.host_regex);
  put(o, "destination_port", v.destination_port);
  put(o, "any", v.any);
  put(o, "match", v.match);
  put(o, "direct", v.direct);
  put(o, "upstream_group", v.upstream_group);
  put(o, "reject", v.reject);
  return o;
}

// Converts one node and, recursively, everything under it; `text` must be the document the spans
// point into, since date-times are copied out of it.
ordered_json tagged(const toml::Document& doc, toml::NodeId id, std::string_view text) {
  const toml::Node& node = doc.node(id);
  // Every scalar carries its value as a JSON string, so numbers keep a textual form rather than
  // becoming JSON numbers.
  const auto scalar = [](const char* type, std::string v) {
    ordered_json o = ordered_json::object();
    o["type"] = type;
    o["value"] = std::move(v);
    return o;
  };
  // Copies the literal as written. For example, a date whose span is [10, 20) gives substr(10,
  // 10), the ten characters of its text. This is only meaningful for nodes with a span, which
  // scalars have.
  const auto raw = [&] {
    return std::string(text.substr(node.span.start, node.span.end - node.span.start));
  };
  switch (node.kind) {
    case toml::Kind::String:
      return scalar("string", node.text);
    case toml::Kind::Integer:
      // The decoded value, not the literal: 0xff and 1_000 come out as "255" and "1000".
      return scalar("integer", std::to_string(node.integer));
    case toml::Kind::Float: {
      // NaN is caught first so that a NaN of either sign is written as plain "nan", whatever sign
      // std::to_chars would print.
      if (std::isnan(node.number)) return scalar("float", "nan");
      char buffer[64];
      // The plain to_chars overload gives the shortest round-trip form, choosing fixed or
      // scientific notation by length. So 1.0 gives "1", 0.1 gives "0.1" and 1e20 gives "1e+20",
      // while infinities give "inf" and "-inf". 64 bytes exceed any such output.
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, node.number);
      return scalar("float", std::string(buffer, r.ptr));
    }
    case toml::Kind::Boolean:
      return scalar("bool", node.boolean ? "true" : "false");
    case toml::Kind::OffsetDateTime:
      // Date-times are not re-formatted; the four kinds differ only in their type tag.
      return scalar("datetime", raw());
    case toml::Kind::LocalDateTime:
      return scalar("datetime-local", raw());
    case toml::Kind::LocalDate:
      return scalar("date-local", raw());
    case toml::Kind::LocalTime:
      return scalar("time-local", raw());
    case toml::Kind::Array: {
      ordered_json out = ordered_json::array();
      // Recursion depth is bounded by the parser's kMaxDepth nesting cap.
      for (const toml::NodeId item : node.items) out.push_back(tagged(doc, item, text));
      return out;
    }
    case toml::Kind::Table: {
      ordered_json out = ordered_json::object();
      // ordered_json keeps insertion order, so the keys follow the table's document order.
      for (const toml::Entry& entry : node.entries) out[entry.key] = tagged(doc, entry.value, text);
      return out;
    }
  }
  // Reached only when kind holds a value outside the listed enumerators; the caller then gets JSON
  // null.
  return nullptr;
}

}  // namespace

// Top-level sections in a fixed order; each optional section is omitted when absent and each list
// section is always present.
nlohmann::ordered_json to_json(const ConfigFile& v) {
  ordered_json o = ordered_json::object();
  put(o, "version", v.version);
  put(o, "process", v.process);
  put(o, "timeouts", v.timeouts);
  put(o, "listeners", v.listeners);
  put(o, "upstreams", v.upstreams);
  put(o, "upstream_groups", v.upstream_groups);
  put(o, "rules", v.rules);
  put(o, "rules_file", v.rules_file);
  put(o, "routing", v.routing);
  put(o, "admin", v.admin);
  put(o, "reverse_servers", v.reverse_servers);
  put(o, "reverse_clients", v.reverse_clients);
  return o;
}

std::string dump_config(std::string_view text) {
  // Reading and validation happen inside deserialize; this function only chooses which text to
  // return.
  auto config = ConfigFile::deserialize(text);
  // render() already ends with a line feed, so both outcomes end with one.
  if (!config) return config.error().render();
  // Indented by two spaces per level.
  return to_json(*config).dump(2) + "\n";
}

nlohmann::ordered_json to_tagged_json(const toml::Document& doc, std::string_view text) {
  // Node 0 is the root table, so the result is always a JSON object.
  return tagged(doc, toml::Document::kRoot, text);
}

}  // namespace wayvane::config::tools
