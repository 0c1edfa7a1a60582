// The compiled form of a configuration as JSON, for tests and for looking at
// what a document turns into.
#include <fmt/format.h>

#include "wayvane/config/load.h"
#include "wayvane/config/tools/dump.h"

namespace wayvane::config::tools {
namespace {

using nlohmann::ordered_json;

// Durations are printed in their own text form, so the JSON shows the string that to_string gives
// rather than a raw count.
ordered_json duration(const Duration& d) { return d.to_string(); }

// An absent secret becomes JSON null. A present one, even an empty string, becomes the fixed
// "<redacted>" text, so the dump shows whether a password was set without showing its value.
ordered_json secret(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return "<redacted>";
}

// Maps each element through `each` into a JSON array in vector order. An empty vector gives []
// rather than null, so list-valued keys always hold arrays.
template <class T, class F>
ordered_json list(const std::vector<T>& items, F&& each) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

ordered_json text_list(const std::vector<std::string>& items) {
  return list(items, [](const std::string& s) { return ordered_json(s); });
}

// Supplies the key under which expression() nests a match node's payload. The trailing "unknown"
// is reached only for a tag value outside the listed enumerators, because the switch returns for
// every named case.
std::string_view tag_name(routing::MatchExpr::Tag tag) {
  using Tag = routing::MatchExpr::Tag;
  switch (tag) {
    case Tag::Always:
      return "always";
    case Tag::All:
      return "all";
    case Tag::Any:
      return "any";
    case Tag::Not:
      return "not";
    case Tag::HostExact:
      return "host_exact";
    case Tag::HostSuffix:
      return "host_suffix";
    case Tag::HostRegex:
      return "host_regex";
    case Tag::DestinationCidr:
      return "destination_cidr";
    case Tag::DestinationPort:
      return "destination_port";
    case Tag::SourceCidr:
      return "source_cidr";
    case Tag::SourcePort:
      return "source_port";
    case Tag::Listener:
      return "listener";
    case Tag::Protocol:
      return "protocol";
    case Tag::Identity:
      return "identity";
    case Tag::Transport:
      return "transport";
    case Tag::ReverseListener:
      return "reverse_listener";
  }
  return "unknown";
}

// A port matcher holds one of three shapes. A single port dumps as a bare number, a range as
// {"start","end"}, and the remaining alternative as {"set": [...]} through its ports pointer.
// Example: a Range with start 80 and end 90 gives {"start":80,"end":90}.
ordered_json ports(const routing::PortMatcher& matcher) {
  return std::visit(
      [](const auto& m) -> ordered_json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, routing::PortMatcher::Single>) {
          return m.port;
        } else if constexpr (std::is_same_v<T, routing::PortMatcher::Range>) {
          return {{"start", m.start}, {"end", m.end}};
        } else {
          return {{"set", *m.ports}};
        }
      },
      matcher.value());
}

// Builds a one-key object {tag_name: payload} by recursing through children. For example, an Any
// over host_exact "a.com" and port 443 dumps as
// {"any":[{"host_exact":"a.com"},{"destination_port":443}]}.
ordered_json expression(const routing::MatchExpr& expr) {
  using Tag = routing::MatchExpr::Tag;
  ordered_json payload;
  switch (expr.tag()) {
    case Tag::Always:
      // Returning early skips the object wrapping below, so Always appears as "always" and not as
      // {"always": null}.
      return "always";
    case Tag::All:
    case Tag::Any:
      payload = list(expr.children(), expression);
      break;
    case Tag::Not:
      // Not reads only the first child and relies on the expression holding at least one, since
      // front() on an empty list is undefined.
      payload = expression(expr.children().front());
      break;
    case Tag::HostExact:
    case Tag::HostSuffix:
    case Tag::Listener:
    case Tag::Identity:
    case Tag::ReverseListener:
      // These tags share the plain-text payload, and only the tag key tells them apart in the
      // output.
      payload = expr.text().text;
      break;
    case Tag::HostRegex:
      payload = expr.regex().source();
      break;
    case Tag::DestinationCidr:
    case Tag::SourceCidr:
      payload = expr.network().to_string();
      break;
    case Tag::DestinationPort:
    case Tag::SourcePort:
      payload = ports(expr.ports());
      break;
    case Tag::Protocol:
      payload = std::string(core::to_string(expr.protocol_id()));
      break;
    case Tag::Transport:
      payload = std::string(routing::to_string(expr.transport_code()));
      break;
  }
  ordered_json out = ordered_json::object();
  // The key is looked up from the same tag that chose the switch branch, so key and payload always
  // correspond.
  out[std::string(tag_name(expr.tag()))] = std::move(payload);
  return out;
}

// Produces one of three shapes: the string "direct", {"upstream_group": id}, or {"reject":
// reason}. A spec that is neither direct nor a group is taken to be a reject, so as_reject() must
// be non-null there.
ordered_json action(const routing::RouteActionSpec& spec) {
  if (spec.is_direct()) return "direct";
  if (const auto* group = spec.as_group()) return {{"upstream_group", group->group.str()}};
  return {{"reject", std::string(core::debug_name(spec.as_reject()->reason))}};
}

ordered_json udp(const CompiledListenerUdpConfig& u) {
  ordered_json out = ordered_json::object();
  out["idle_timeout"] = duration(u.idle_timeout);
  out["target_idle_timeout"] = duration(u.target_idle_timeout);
  out["bind"] = u.bind.to_string();
  out["max_associations"] = u.max_associations;
  out["max_targets_per_association"] = u.max_targets_per_association;
  out["max_datagram_size"] = u.max_datagram_size;
  out["max_associations_global"] = u.max_associations_global;
  out["enabled"] = u.enabled;
  out["client_pin"] = u.client_pin;
  out["allow_private_egress"] = u.allow_private_egress;
  out["mode"] = std::string(to_string(u.mode));
  // An unset advertise address becomes null, so this key is always present, unlike the optional
  // listener sections below, which are left out.
  out["advertise"] = u.advertise ? ordered_json(core::ip_to_string(*u.advertise)) : nullptr;
  return out;
}

// Each optional section appears only when it is set. A missing key therefore means the section was
// absent, not that it was empty.
ordered_json listener(const ListenerConfig& l) {
  ordered_json out = ordered_json::object();
  out["name"] = l.name;
  out["bind"] = l.bind;
  out["protocols"] = list(l.protocols, [](core::ProtocolId p) {
    return ordered_json(std::string(core::to_string(p)));
  });
  if (l.auth) {
    out["auth"] = {{"type", l.auth->type},
                   {"username", l.auth->username ? ordered_json(*l.auth->username) : nullptr},
                   {"password", secret(l.auth->password)}};
  }
  if (l.tls) {
    // Certificate and key material show only as byte counts. A dump confirms that PEM data was
    // loaded without printing the key.
    out["tls"] = {{"cert_pem_bytes", l.tls->cert_pem.size()},
                  {"key_pem_bytes", l.tls->key_pem.size()},
                  {"alpn", text_list(l.tls->alpn)}};
  }
  if (l.shadowsocks) {
    // Shadowsocks and Trojan passwords are written as "<redacted>" unconditionally. Unlike
    // secret(), they never show null.
    out["shadowsocks"] = {{"method", l.shadowsocks->method}, {"password", "<redacted>"}};
  }
  if (l.trojan) {
    out["trojan"] = {
        {"password", "<redacted>"},
        {"fallback", l.trojan->fallback ? ordered_json(*l.trojan->fallback) : nullptr}};
  }
  if (l.transparent) {
    out["transparent"] = {{"protocol", l.transparent->protocol},
                          {"enabled", l.transparent->enabled}};
  }
  if (l.unix) {
    out["unix"] = {{"path", l.unix->path},
                   {"mode", fmt::format("{:o}", l.unix->mode)},
                   {"unlink_existing", l.unix->unlink_existing}};
  }
  if (l.connection_limit) out["connection_limit"] = *l.connection_limit;
  if (l.udp) out["udp"] = udp(*l.udp);
  return out;
}

ordered_json upstream(const UpstreamConfig& u) {
  ordered_json out = ordered_json::object();
  out["id"] = u.id;
  out["hops"] = uri::RedactedUri(u.hops).to_string();
  out["health"] = {{"interval", duration(u.health.interval)},
                   {"timeout", duration(u.health.timeout)},
                   {"failures_to_unhealthy", u.health.failures_to_unhealthy},
                   {"successes_to_healthy", u.health.successes_to_healthy},
                   {"initial_state", std::string(routing::debug_name(u.health.initial_state))}};
  if (u.h2) {
    out["h2"] = {{"idle_timeout", duration(u.h2->idle_timeout)},
                 {"keepalive_interval", duration(u.h2->keepalive_interval)},
                 {"keepalive_timeout", duration(u.h2->keepalive_timeout)},
                 {"max_concurrent_streams", u.h2->max_concurrent_streams},
                 {"pool_size", u.h2->pool_size},
                 {"stream_receive_window", u.h2->stream_receive_window},
                 {"connection_receive_window", u.h2->connection_receive_window},
                 {"max_frame_size", u.h2->max_frame_size},
                 {"max_header_list_size", u.h2->max_header_list_size}};
  }
  return out;
}

ordered_json admin(const AdminConfig& a) {
  ordered_json out = ordered_json::object();
  out["bind"] = a.bind;
  if (a.pac) {
    out["pac"] = {{"path", a.pac->path},
                  {"proxy", a.pac->proxy},
                  {"direct_hosts", text_list(a.pac->direct_hosts)},
                  {"direct_suffixes", text_list(a.pac->direct_suffixes)},
                  {"direct_fallback", a.pac->direct_fallback}};
  }
  out["static_routes"] = list(a.static_routes, [](const StaticRoute& r) {
    return ordered_json{{"path", r.path}, {"content_type", r.content_type}, {"body", r.body}};
  });
  out["enabled"] = a.enabled;
  out["metrics"] = a.metrics;
  return out;
}

ordered_json reverse_server(const CompiledReverseServerConfig& s) {
  return {{"id", s.id},
          {"auth_username", s.auth_username ? ordered_json(*s.auth_username) : nullptr},
          {"auth_password", secret(s.auth_password)},
          {"control_bind", s.control_bind.to_string()},
          {"external_bind", s.external_bind.to_string()},
          {"heartbeat_interval_ms", s.heartbeat_interval_ms},
          {"max_control_connections", s.max_control_connections},
          {"fixed_limit", s.fixed_limit},
          {"max_streams", s.max_streams},
          {"max_pending_external", s.max_pending_external}};
}

ordered_json reverse_client(const CompiledReverseClientConfig& c) {
  return {{"id", c.id},
          {"auth_username", c.auth_username ? ordered_json(*c.auth_username) : nullptr},
          {"auth_password", secret(c.auth_password)},
          {"default_target_host", c.default_target_host},
          {"server_addr", c.server_addr.to_string()},
          {"reconnect_initial_ms", c.reconnect_initial_ms},
          {"reconnect_max_ms", c.reconnect_max_ms},
          {"heartbeat_interval_ms", c.heartbeat_interval_ms},
          {"fixed_timeout_ms", c.fixed_timeout_ms},
          {"default_target_port",
           c.default_target_port ? ordered_json(*c.default_target_port) : nullptr},
          {"parallel_connections", c.parallel_connections}};
}

}  // namespace

// Produces the compiled configuration as an ordered_json object, which keeps keys in insertion
// order, so dumps of the same config give the same text. admin becomes null when absent, while
// list sections become empty arrays.
nlohmann::ordered_json to_json(const RuntimeConfig& config) {
  ordered_json out = ordered_json::object();
  out["process"] = {{"log_format", config.process.log_format},
                    {"log_level", config.process.log_level},
                    {"shutdown_grace", duration(config.process.shutdown_grace)}};
  out["handshake_timeout"] = duration(config.handshake_timeout);
  out["connect_timeout"] = duration(config.connect_timeout);
  out["listeners"] = list(config.listeners, listener);
  out["upstreams"] = list(config.upstreams, upstream);
  out["upstream_groups"] = list(config.upstream_groups, [](const UpstreamGroupConfig& g) {
    return ordered_json{{"id", g.id.str()},
                        {"members", text_list(g.members)},
                        {"scheduler", std::string(routing::to_string(g.scheduler))},
                        {"fallback", std::string(routing::to_string(g.fallback))}};
  });
  out["rules"] = list(config.rules, [](const routing::CompiledRule& r) {
    return ordered_json{
        {"id", r.id.str()}, {"expression", expression(r.expression)}, {"action", action(r.action)}};
  });
  out["default_action"] = action(config.default_action);
  out["admin"] = config.admin ? admin(*config.admin) : nullptr;
  out["reverse_servers"] = list(config.reverse_servers, reverse_server);
  out["reverse_clients"] = list(config.reverse_clients, reverse_client);
  return out;
}

// Loads and validates the file. On failure it returns the error text plus a newline and sets ok to
// false. On success it sets ok to true and returns {"config": ..., "warnings": [...]}
// pretty-printed with a two-space indent. ok is set before either return, so the caller can always
// read it.
std::string dump_compiled(const std::filesystem::path& path, bool& ok) {
  auto loaded = load_and_validate_with_warnings(path);
  ok = loaded.has_value();
  // The failure output is plain text, not JSON, so callers must check ok before parsing what is
  // returned.
  if (!loaded) return loaded.error().to_string() + "\n";
  ordered_json out = ordered_json::object();
  out["config"] = to_json(loaded->config);
  out["warnings"] = list(loaded->warnings, [](const ConfigWarning& w) {
    return ordered_json{{"location", w.location}, {"message", w.message}};
  });
  return out.dump(2) + "\n";
}

}  // namespace wayvane::config::tools
