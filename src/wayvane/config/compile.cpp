/*
 * Turns the parsed configuration document into the runtime configuration, section by section.
 * compile_config runs the sections in a fixed order: process and timeouts, then listeners (plus a
 * warning pass over them), upstreams, groups, inline rules and the rules file, the default route,
 * admin, and finally reverse servers and clients. Group ids are collected before any rule, so rule
 * actions can check their targets. Each step returns the first error it meets, built from a
 * ConfigSite naming where in the document it arose. Nonfatal findings go to an optional warnings
 * vector. A host-regex cache pointer is passed unchanged down to every regex matcher.
 */
#include "wayvane/config/compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "wayvane/base/file.h"
#include "wayvane/base/text.h"
#include "wayvane/config/file.h"
#include "wayvane/config/validate.h"
#include "wayvane/transport/tls/server.h"

namespace wayvane::config {

namespace {

using Error = std::unexpected<ConfigError>;

// Lets every step build and return an error in one expression, raised at the site it was given.
Error fail(const ConfigSite& site, std::string message) {
  return std::unexpected(site.error(std::move(message)));
}

// A top-level key outside any named record.
ConfigSite top(std::string path) { return ConfigSite{std::move(path), {}}; }

// A duration of the document, or the parser's error at `site`.
std::expected<Duration, ConfigError> duration_or(const std::optional<std::string>& text,
                                                 Duration fallback, const ConfigSite& site) {
  // An absent key takes the fallback without parsing. Present but malformed text fails at `site`
  // and never falls back.
  if (!text) return fallback;
  auto parsed = parse_duration(*text);
  if (!parsed) return fail(site, std::move(parsed.error()));
  return *parsed;
}

ConfigSite rule_site(std::size_t index, const model::RuleConfig& rule) {
  // The rule's expression and its action both report against this site, built from the rule's
  // index and its id.
  return ConfigSite::named(fmt::format("rules[{}]", index), "rule", rule.id);
}

// ---- process, timeouts, rules ----------------------------------------------

ProcessConfig compile_process(const std::optional<model::ProcessConfig>& table) {
  // Starts from the defaults; only keys present in the table override them.
  ProcessConfig process = ProcessConfig::default_config();
  if (!table) return process;
  if (table->log_format) process.log_format = *table->log_format;
  if (table->log_level) process.log_level = *table->log_level;
  // An unparsable grace keeps the default: validation reports it.
  if (table->shutdown_grace) {
    if (auto grace = parse_duration(*table->shutdown_grace)) process.shutdown_grace = *grace;
  }
  return process;
}

// Spellings are matched exactly and are case-sensitive. Anything else gives nullopt, which
// compile_rule_action turns into an "unknown reject reason" error.
std::optional<core::RejectReason> reject_reason_from_spelling(std::string_view text) {
  if (text == "unsupported-protocol") return core::RejectReason::UnsupportedProtocol;
  if (text == "auth-required") return core::RejectReason::AuthRequired;
  if (text == "access-denied") return core::RejectReason::AccessDenied;
  if (text == "blocked") return core::RejectReason::Blocked;
  if (text == "internal-error") return core::RejectReason::InternalError;
  return std::nullopt;
}

std::expected<routing::HostRegex, ConfigError> compile_host_regex(const std::string& pattern,
                                                                  const ConfigSite& site,
                                                                  HostRegexCache* regexes) {
  auto regex = compile_host_pattern(pattern, regexes);
  // The message quotes the pattern before the regex compiler's own reason.
  if (!regex) return fail(site, fmt::format("invalid regex '{}': {}", pattern, regex.error()));
  return std::move(*regex);
}

std::expected<routing::MatchExpr, ConfigError> compile_rule_expression(
    const model::RuleConfig& rule, const ConfigSite& site, HostRegexCache* regexes) {
  // A `match` table wins over every shorthand key. It is compiled as a tree whose node budget
  // starts at zero for this rule alone.
  if (rule.match) {
    std::uint32_t nodes = 0;
    return compile_match_config_limited(*rule.match, site, 0, nodes, regexes);
  }
  // any = true yields always before the shorthand keys are counted, so those keys are not checked
  // in that case. any = false or an absent any falls through.
  if (rule.any == true) return routing::MatchExpr::always();
  const int matchers = int(rule.host_exact.has_value()) + int(rule.host_suffix.has_value()) +
                       int(rule.host_regex.has_value()) + int(rule.destination_port.has_value());
  if (matchers == 0) return routing::MatchExpr::always();
  // At most one shorthand key may be set. host_exact together with destination_port, for example,
  // is refused at the key "matcher". No key at all matches everything.
  if (matchers > 1) return fail(site.key("matcher"), "ambiguous matcher");
  if (rule.host_exact) return routing::MatchExpr::host_exact(*rule.host_exact);
  if (rule.host_suffix) return routing::MatchExpr::host_suffix(*rule.host_suffix);
  if (rule.host_regex) {
    auto regex = compile_host_regex(*rule.host_regex, site.key("host_regex"), regexes);
    if (!regex) return std::unexpected(std::move(regex.error()));
    return routing::MatchExpr::host_regex(std::move(*regex));
  }
  return routing::MatchExpr::destination_port(routing::PortMatcher::single(*rule.destination_port));
}

std::expected<routing::RouteActionSpec, ConfigError> compile_rule_action(
    const model::RuleConfig& rule, const ConfigSite& site, const std::set<std::string>& group_ids) {
  // The first present key among direct, upstream_group and reject decides, and later ones are not
  // looked at. direct = false is an error, not a fall-through to the next key.
  if (rule.direct) {
    if (!*rule.direct) return fail(site.key("direct"), "direct action must be true");
    return routing::RouteActionSpec::direct();
  }
  if (rule.upstream_group) {
    // compile_config gathers group ids before compiling any rule, so a rule may name a group
    // declared anywhere in the document.
    if (!group_ids.contains(*rule.upstream_group)) {
      return fail(site.key("upstream_group"),
                  fmt::format("unknown upstream group: {}", *rule.upstream_group));
    }
    return routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId(*rule.upstream_group));
  }
  if (rule.reject) {
    auto reason = reject_reason_from_spelling(*rule.reject);
    if (!reason) {
      return fail(site.key("reject"), fmt::format("unknown reject reason: {}", *rule.reject));
    }
    // Reached only when none of the three action keys is present.
    return routing::RouteActionSpec::reject(*reason);
  }
  return fail(site.key("action"), "missing action");
}

std::expected<void, ConfigError> compile_rules_file(const std::string& path,
                                                    const std::set<std::string>& group_ids,
                                                    std::vector<routing::CompiledRule>& rules) {
  // Every entry of the file gets the same action: the only group if there is one, and direct
  // otherwise. Two or more groups therefore cannot be told apart, and are refused before the file
  // is even read.
  if (group_ids.size() > 1) {
    return fail(top("rules_file"),
                "rules_file routes all rules to a single group; multiple groups are not supported "
                "with rules_file \u2014 use explicit [[rules]] instead");
  }
  auto text = load_bounded_text_file(path, "rules");
  // The reader's text names the file: "failed to read {path}: {reason}".
  if (!text)
    return fail(top("rules_file"), fmt::format("failed to read {}", text.error().message()));
  // A parse failure quotes the path itself, unlike the read failure, whose message already names
  // the file.
  auto parsed = routing::CompatRegexRule::parse_file(*text);
  if (!parsed) {
    return fail(top("rules_file"),
                fmt::format("failed to parse '{}': {}", path, parsed.error().to_string()));
  }
  // The pre-increment makes ids run "rules-file-1", "rules-file-2", and so on. Entries are
  // appended after whatever rules the vector already holds.
  std::size_t counter = 0;
  for (auto& entry : *parsed) {
    auto action = group_ids.empty() ? routing::RouteActionSpec::direct()
                                    : routing::RouteActionSpec::upstream_group(
                                          routing::UpstreamGroupId(*group_ids.begin()));
    rules.push_back(routing::CompiledRule{routing::RuleId(fmt::format("rules-file-{}", ++counter)),
                                          routing::MatchExpr::host_regex(std::move(entry.regex)),
                                          std::move(action)});
  }
  return {};
}

// enabled, metrics and pac.direct_fallback default to true. A PacConfig is built only when the
// table has a pac block, and static routes keep document order.
AdminConfig compile_admin(const model::AdminConfig& table) {
  AdminConfig admin;
  if (table.bind) admin.bind = *table.bind;
  admin.enabled = table.enabled.value_or(true);
  admin.metrics = table.metrics.value_or(true);
  if (const auto& pac = table.pac) {
    PacConfig compiled;
    if (pac->path) compiled.path = *pac->path;
    // The pac proxy is copied as written, with no parsing or check here.
    compiled.proxy = pac->proxy;
    if (pac->direct_hosts) compiled.direct_hosts = *pac->direct_hosts;
    if (pac->direct_suffixes) compiled.direct_suffixes = *pac->direct_suffixes;
    compiled.direct_fallback = pac->direct_fallback.value_or(true);
    admin.pac = std::move(compiled);
  }
  if (table.static_content) {
    for (const auto& entry : *table.static_content) {
      StaticRoute route;
      route.path = entry.path;
      if (entry.content_type) route.content_type = *entry.content_type;
      if (entry.body) route.body = *entry.body;
      admin.static_routes.push_back(std::move(route));
    }
  }
  return admin;
}

// ---- listeners ----------------------------------------------------------------

bool holds(const std::vector<core::ProtocolId>& protocols, core::ProtocolId wanted) {
  return std::find(protocols.begin(), protocols.end(), wanted) != protocols.end();
}

std::optional<UdpMode> udp_mode_from_spelling(const std::optional<std::string>& text) {
  // An absent mode means SOCKS5 UDP associate, and each mode also accepts a short alias. nullopt
  // comes only from a present but unknown text, which lets the caller quote *udp.mode in its
  // error.
  if (!text || *text == "socks5_udp_associate" || *text == "socks5") {
    return UdpMode::Socks5UdpAssociate;
  }
  if (*text == "standalone_tessal_udp" || *text == "standalone")
    return UdpMode::StandaloneTessalUdp;
  if (*text == "shadowsocks_udp" || *text == "shadowsocks") return UdpMode::ShadowsocksUdp;
  return std::nullopt;
}

// Whether the pair can serve a handshake, built exactly as the connection
// task builds it. A key that belongs to another certificate passes every
// PEM check and would otherwise surface only as failed client handshakes.
void check_tls_pair(transport::tls::TlsServerConfigBuilder builder, const std::string& name,
                    const std::string& location, std::vector<ConfigWarning>* warnings) {
  // With no warnings sink, the pair is never built, so the trial build costs nothing.
  if (warnings == nullptr) return;
  auto built = std::move(builder).build();
  if (built) return;
  const auto& error = built.error();
  warnings->push_back(ConfigWarning{
      location,
      fmt::format("listener '{}' TLS certificate and private key cannot be used together ({}) "
                  "\u2014 every TLS handshake on this listener will fail",
                  name, error.text().empty() ? error.to_string() : error.text())});
}

std::expected<CompiledListenerTlsConfig, ConfigError> compile_listener_tls(
    const model::ListenerTlsConfig& tls, const std::string& name, const ConfigSite& site,
    std::vector<ConfigWarning>* warnings) {
  // Both files are read under kMaxTlsFileSize before any PEM parsing. A read failure is reported
  // at tls.cert or tls.key.
  auto cert = base::read_bounded_file(tls.cert, kMaxTlsFileSize, "cert");
  if (!cert) {
    return fail(site.key("tls.cert"), fmt::format("failed to read cert file: {}", cert.error()));
  }
  auto key = base::read_bounded_file(tls.key, kMaxTlsFileSize, "key");
  if (!key)
    return fail(site.key("tls.key"), fmt::format("failed to read key file: {}", key.error()));

  // Every builder error is reported at the "tls" key with the TLS error's full text.
  auto invalid = [&](const transport::tls::TlsError& error) {
    return fail(site.key("tls"), fmt::format("invalid TLS config: {}", error.to_string()));
  };
  // PEM errors in the certificate or the key are fatal. Only a mismatched pair, found by the trial
  // build in check_tls_pair, becomes a warning instead.
  auto with_cert = transport::tls::TlsServerConfigBuilder{}.with_certificate_pem(*cert);
  if (!with_cert) return invalid(with_cert.error());
  auto with_key = std::move(*with_cert).with_key_pem(*key);
  if (!with_key) return invalid(with_key.error());
  std::vector<std::string> alpn;
  if (tls.alpn) alpn = *tls.alpn;
  auto builder = std::move(*with_key).with_alpn(alpn);
  check_tls_pair(std::move(builder), name, site.key("tls").path, warnings);

  // The compiled form keeps the raw PEM texts and the ALPN list (empty when absent), not a built
  // server config.
  return CompiledListenerTlsConfig{std::move(*cert), std::move(*key), std::move(alpn)};
}

// ---- reverse tunnels ------------------------------------------------------------

std::expected<SocketAddress, ConfigError> socket_address_at(const std::string& text,
                                                            const ConfigSite& site) {
  auto address = parse_socket_address(text);
  // The message quotes the text as written, while the site names the key.
  if (!address) return fail(site, fmt::format("invalid socket address: {}", text));
  return *address;
}

std::expected<std::uint64_t, ConfigError> millis_or(const std::optional<std::string>& text,
                                                    std::uint64_t fallback_ms,
                                                    const ConfigSite& site) {
  // The fallback is given in milliseconds and turned into a Duration, so present and absent values
  // take the same path.
  auto parsed = duration_or(text, Duration::from_millis(fallback_ms), site);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Saturates: a huge interval must stay huge, never wrap into a tiny one.
  return parsed->as_millis_saturating();
}

std::expected<CompiledReverseClientConfig, ConfigError> compile_reverse_client(
    const model::ReverseClientConfig& client, std::size_t index) {
  // Checks run in the order below, so when several keys are wrong, only the first in this order is
  // reported.
  const auto c =
      ConfigSite::named(fmt::format("reverse_clients[{}]", index), "reverse client", client.id);
  auto server_addr = socket_address_at(client.server_addr, c.key("server_addr"));
  if (!server_addr) return std::unexpected(std::move(server_addr.error()));
  auto password =
      resolve_password(client.auth_password, client.auth_password_env, c.key("auth_password_env"));
  if (!password) return std::unexpected(std::move(password.error()));
  // Defaults are reconnect_initial 1000 ms, reconnect_max 30000 ms and heartbeat_interval 60000
  // ms. parallel_connections defaults to 1 further down.
  auto reconnect_initial = millis_or(client.reconnect_initial, 1000, c.key("reconnect_initial"));
  if (!reconnect_initial) return std::unexpected(std::move(reconnect_initial.error()));
  auto reconnect_max = millis_or(client.reconnect_max, 30000, c.key("reconnect_max"));
  if (!reconnect_max) return std::unexpected(std::move(reconnect_max.error()));
  auto heartbeat = millis_or(client.heartbeat_interval, 60000, c.key("heartbeat_interval"));
  if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
  if (!client.default_target_host || !client.default_target_port) {
    // When the host is present, the missing key is the port. Otherwise the host is named, even
    // when both are missing.
    return fail(c.key(client.default_target_host ? "default_target_port" : "default_target_host"),
                "reverse client requires default_target_host and default_target_port");
  }
  CompiledReverseClientConfig compiled;
  compiled.id = client.id;
  compiled.server_addr = *server_addr;
  compiled.auth_username = client.auth_username;
  compiled.auth_password = std::move(*password);
  compiled.default_target_host = *client.default_target_host;
  compiled.reconnect_initial_ms = *reconnect_initial;
  compiled.reconnect_max_ms = *reconnect_max;
  compiled.heartbeat_interval_ms = *heartbeat;
  compiled.default_target_port = client.default_target_port;
  compiled.parallel_connections = client.parallel_connections.value_or(1);
  return compiled;
}

}  // namespace

// ---- public parts ------------------------------------------------------------------

std::string_view to_string(UdpMode mode) {
  switch (mode) {
    case UdpMode::Socks5UdpAssociate:
      return "socks5_udp_associate";
    case UdpMode::StandaloneTessalUdp:
      return "standalone_tessal_udp";
    case UdpMode::ShadowsocksUdp:
      return "shadowsocks_udp";
  }
  // Reached only for a value outside the enumerators, which then reads as the default mode.
  return "socks5_udp_associate";
}

routing::HealthConfig CompiledHealthConfig::to_health_config() const {
  routing::HealthConfig config;
  // Durations are converted with saturation, so a very long interval stays at the largest value
  // instead of wrapping.
  config.interval = interval.to_nanoseconds_saturating();
  config.timeout = timeout.to_nanoseconds_saturating();
  config.failures_to_unhealthy = failures_to_unhealthy;
  config.successes_to_healthy = successes_to_healthy;
  config.initial_state = initial_state;
  return config;
}

core::H2Settings CompiledH2Config::to_h2_settings() const {
  core::H2Settings settings;
  settings.idle_timeout = idle_timeout.to_nanoseconds_saturating();
  // A zero keepalive interval leaves the settings' own keepalive_interval as constructed; every
  // other field is copied as is.
  if (!keepalive_interval.is_zero()) {
    settings.keepalive_interval = keepalive_interval.to_nanoseconds_saturating();
  }
  settings.keepalive_timeout = keepalive_timeout.to_nanoseconds_saturating();
  settings.max_concurrent_streams = max_concurrent_streams;
  settings.pool_size = pool_size;
  settings.stream_receive_window = stream_receive_window;
  settings.connection_receive_window = connection_receive_window;
  settings.max_frame_size = max_frame_size;
  settings.max_header_list_size = max_header_list_size;
  return settings;
}

core::ChainSettings UpstreamConfig::chain_settings() const {
  core::ChainSettings settings;
  // Only an upstream with an h2 block carries H2 settings; otherwise the chain settings stay as
  // constructed.
  if (h2) settings.h2 = h2->to_h2_settings();
  return settings;
}

std::expected<routing::MatchExpr, ConfigError> compile_match_config_limited(
    const model::MatchExprConfig& expr, const ConfigSite& site, std::uint32_t depth,
    std::uint32_t& nodes, HostRegexCache* regexes) {
  // A rule's own expression is its `match` key; a member of a composite is
  // at its index.
  const ConfigSite self = depth == 0 ? site.key("match") : site;
  // The node counter is shared by reference across one rule's whole tree and bumped on entry, so
  // it bounds the total size, not a single branch. For example, all[a, not b] counts 4 nodes, at
  // depths 0, 1, 1 and 2.
  ++nodes;
  // The size limit is tested before the depth limit for each node, so a node over both limits
  // reports the size.
  if (nodes > kMaxMatchNodes) {
    return fail(self, fmt::format("expression exceeds maximum node count ({})", kMaxMatchNodes));
  }
  if (depth > kMaxMatchDepth) {
    return fail(self, fmt::format("expression exceeds maximum depth ({})", kMaxMatchDepth));
  }
  // A leaf is compiled against the caller's site, not against `self`.
  if (const auto* leaf = expr.leaf()) return compile_leaf_matcher(*leaf, site, regexes);

  const auto& composite = *expr.composite();
  const int operators = int(composite.all.has_value()) + int(composite.any_of.has_value()) +
                        int(composite.not_.has_value());
  // Exactly one operator must be present. None, or two at once (all with not, say), is refused.
  if (operators != 1) return fail(self, "composite must have exactly one of: all, any_of, not");

  // Operand lists must not be empty. Children compile in order at depth + 1, each at its own
  // index, and the first failing child ends the whole compile.
  auto operands =
      [&](const std::vector<model::MatchExprConfig>& list,
          std::string_view key) -> std::expected<std::vector<routing::MatchExpr>, ConfigError> {
    const auto base = site.key("match").key(key);
    if (list.empty()) return fail(base, "must not be empty");
    std::vector<routing::MatchExpr> compiled;
    compiled.reserve(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) {
      // `nodes` is passed down by reference, so siblings and their subtrees all draw on the same
      // budget.
      auto child = compile_match_config_limited(list[j], base.key(fmt::format("[{}]", j)),
                                                depth + 1, nodes, regexes);
      if (!child) return std::unexpected(std::move(child.error()));
      compiled.push_back(std::move(*child));
    }
    return compiled;
  };
  if (composite.all) {
    auto children = operands(*composite.all, "all");
    if (!children) return std::unexpected(std::move(children.error()));
    return routing::MatchExpr::all(std::move(*children));
  }
  if (composite.any_of) {
    auto children = operands(*composite.any_of, "any_of");
    if (!children) return std::unexpected(std::move(children.error()));
    return routing::MatchExpr::any(std::move(*children));
  }
  // Only `not` is left here; it has a single operand and no list to check for emptiness.
  auto child = compile_match_config_limited(**composite.not_, site.key("match.not"), depth + 1,
                                            nodes, regexes);
  if (!child) return std::unexpected(std::move(child.error()));
  return routing::MatchExpr::negate(std::move(*child));
}

std::expected<routing::MatchExpr, ConfigError> compile_leaf_matcher(const model::LeafMatcher& leaf,
                                                                    const ConfigSite& site,
                                                                    HostRegexCache* regexes) {
  // Each key present adds one part, and the parts are ANDed together. host_suffix = "example.com"
  // with destination_port = 443 becomes all[suffix, port 443].
  std::vector<routing::MatchExpr> parts;
  if (leaf.host_exact) parts.push_back(routing::MatchExpr::host_exact(*leaf.host_exact));
  if (leaf.host_suffix) parts.push_back(routing::MatchExpr::host_suffix(*leaf.host_suffix));
  if (leaf.host_regex) {
    auto regex = compile_host_regex(*leaf.host_regex, site.key("host_regex"), regexes);
    if (!regex) return std::unexpected(std::move(regex.error()));
    parts.push_back(routing::MatchExpr::host_regex(std::move(*regex)));
  }
  if (leaf.destination_port) {
    parts.push_back(
        routing::MatchExpr::destination_port(routing::PortMatcher::single(*leaf.destination_port)));
  }
  if (const auto& range = leaf.destination_port_range) {
    // The range must be exactly [start, end] with start <= end. [80, 79] fails, while [80, 80]
    // passes.
    if (range->size() != 2) {
      return fail(site.key("destination_port_range"), "must have exactly 2 elements [start, end]");
    }
    const std::uint16_t start = (*range)[0];
    const std::uint16_t end = (*range)[1];
    if (end < start) {
      return fail(site.key("destination_port_range"),
                  fmt::format("start ({}) must be <= end ({})", start, end));
    }
    parts.push_back(routing::MatchExpr::destination_port(routing::PortMatcher::range(start, end)));
  }
  if (const auto& set = leaf.destination_port_set) {
    // An empty set is refused; duplicate ports are passed on to PortMatcher::set as written.
    if (set->empty()) return fail(site.key("destination_port_set"), "must not be empty");
    parts.push_back(routing::MatchExpr::destination_port(routing::PortMatcher::set(*set)));
  }
  // Both CIDR keys go through parse_cidr, which requires the "/prefix" part. The error quotes the
  // text and then the parser's message.
  auto network = [&](const std::string& text,
                     std::string_view key) -> std::expected<routing::IpNetwork, ConfigError> {
    auto parsed = parse_cidr(text);
    if (!parsed) {
      return fail(site.key(key), fmt::format("invalid CIDR '{}': {}", text, parsed.error()));
    }
    return *parsed;
  };
  if (leaf.destination_cidr) {
    auto parsed = network(*leaf.destination_cidr, "destination_cidr");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parts.push_back(routing::MatchExpr::destination_cidr(*parsed));
  }
  if (leaf.source_cidr) {
    auto parsed = network(*leaf.source_cidr, "source_cidr");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parts.push_back(routing::MatchExpr::source_cidr(*parsed));
  }
  if (leaf.source_port) {
    parts.push_back(
        routing::MatchExpr::source_port(routing::PortMatcher::single(*leaf.source_port)));
  }
  // Listener, identity and reverse-listener names are taken as written and not checked against any
  // declared name here.
  if (leaf.listener) parts.push_back(routing::MatchExpr::listener(*leaf.listener));
  if (leaf.protocol) {
    auto protocol = compile_protocol(*leaf.protocol, site.key("protocol"));
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    parts.push_back(routing::MatchExpr::protocol(*protocol));
  }
  if (leaf.identity) parts.push_back(routing::MatchExpr::identity(*leaf.identity));
  if (leaf.transport) {
    auto transport = routing::route_transport_from_text(*leaf.transport);
    if (!transport) {
      return fail(site.key("transport"), fmt::format("unknown transport: {}", *leaf.transport));
    }
    parts.push_back(routing::MatchExpr::transport(*transport));
  }
  if (leaf.reverse_listener) {
    parts.push_back(routing::MatchExpr::reverse_listener(*leaf.reverse_listener));
  }
  // An empty leaf matches everything, and a single part is returned bare instead of wrapped in
  // all.
  if (parts.empty()) return routing::MatchExpr::always();
  if (parts.size() == 1) return std::move(parts.front());
  return routing::MatchExpr::all(std::move(parts));
}

std::expected<core::ProtocolId, ConfigError> compile_protocol(std::string_view name,
                                                              const ConfigSite& site) {
  using core::ProtocolId;
  // Names are case-sensitive. "ws", "wss" and "websocket" map to one id, and so do "raw" and
  // "tunnel".
  if (name == "http") return ProtocolId::Http;
  if (name == "socks4") return ProtocolId::Socks4;
  if (name == "socks5") return ProtocolId::Socks5;
  if (name == "shadowsocks") return ProtocolId::Shadowsocks;
  if (name == "trojan") return ProtocolId::Trojan;
  if (name == "h2") return ProtocolId::H2;
  if (name == "ws" || name == "wss" || name == "websocket") return ProtocolId::WebSocket;
  if (name == "raw" || name == "tunnel") return ProtocolId::Raw;
  return fail(site, fmt::format("unknown protocol: {}", name));
}

std::expected<CompiledListenerUdpConfig, ConfigError> compile_listener_udp_config(
    const model::ListenerUdpConfig& udp, const std::vector<core::ProtocolId>& protocols,
    const ConfigSite& listener) {
  const auto u = listener.key("udp");
  // The mode and protocol checks run before `enabled` is read. Even a disabled table must
  // therefore name a valid mode that its listener's protocols support.
  const auto mode = udp_mode_from_spelling(udp.mode);
  if (!mode) {
    return fail(u.key("mode"),
                fmt::format("unknown UDP mode '{}'; expected 'socks5_udp_associate', "
                            "'standalone_tessal_udp', or 'shadowsocks_udp'",
                            *udp.mode));
  }
  // SOCKS5 mode needs socks5 among the listener's protocols, and shadowsocks mode needs
  // shadowsocks. The standalone mode has no protocol requirement here.
  if (*mode == UdpMode::Socks5UdpAssociate && !holds(protocols, core::ProtocolId::Socks5)) {
    return fail(u, "UDP config requires socks5 protocol");
  }
  if (*mode == UdpMode::ShadowsocksUdp) {
    if (!holds(protocols, core::ProtocolId::Shadowsocks)) {
      return fail(u, "shadowsocks_udp mode requires shadowsocks protocol");
    }
    // Only an explicit false is refused; an absent client_pin later defaults to true.
    if (udp.client_pin == false) {
      return fail(u.key("client_pin"),
                  "shadowsocks_udp mode requires client_pin = true for security");
    }
  }

  CompiledListenerUdpConfig compiled;
  // A disabled table returns at once, with every other field default-constructed. Bind, advertise,
  // limits and timeouts are then not validated.
  if (udp.enabled == false) {
    compiled.enabled = false;
    return compiled;
  }
  if (udp.bind) {
    auto bind = parse_socket_address(*udp.bind);
    if (!bind) return fail(u.key("bind"), fmt::format("invalid socket address: {}", *udp.bind));
    compiled.bind = *bind;
  }
  if (udp.advertise) {
    auto advertise = parse_ip_address(*udp.advertise);
    if (!advertise)
      return fail(u.key("advertise"), fmt::format("invalid IP address: {}", *udp.advertise));
    compiled.advertise = *advertise;
  }
  // Both idle timeouts fall back to the struct's own defaults when absent.
  auto idle = duration_or(udp.idle_timeout, compiled.idle_timeout, u.key("idle_timeout"));
  if (!idle) return std::unexpected(std::move(idle.error()));
  compiled.idle_timeout = *idle;
  auto target_idle = duration_or(udp.target_idle_timeout, compiled.target_idle_timeout,
                                 u.key("target_idle_timeout"));
  if (!target_idle) return std::unexpected(std::move(target_idle.error()));
  compiled.target_idle_timeout = *target_idle;

  // Defaults are max_associations from the struct, 64 targets per association, a 65535-byte
  // datagram and 1024 associations globally. Zero is refused for each count, and the datagram size
  // must lie within 257..65535.
  compiled.max_associations = udp.max_associations.value_or(compiled.max_associations);
  if (compiled.max_associations == 0)
    return fail(u.key("max_associations"), "must be greater than 0");
  compiled.max_targets_per_association = udp.max_targets_per_association.value_or(64);
  if (compiled.max_targets_per_association == 0) {
    return fail(u.key("max_targets_per_association"), "must be greater than 0");
  }
  compiled.max_datagram_size = udp.max_datagram_size.value_or(65535);
  if (compiled.max_datagram_size < 257 || compiled.max_datagram_size > 65535) {
    return fail(u.key("max_datagram_size"),
                fmt::format("must be between 257 and 65535, got {}", compiled.max_datagram_size));
  }
  compiled.max_associations_global = udp.max_associations_global.value_or(1024);
  if (compiled.max_associations_global == 0) {
    return fail(u.key("max_associations_global"), "must be greater than 0");
  }
  compiled.client_pin = udp.client_pin.value_or(true);
  // allow_private_egress defaults to true when absent.
  compiled.allow_private_egress = udp.allow_private_egress.value_or(true);
  compiled.mode = *mode;
  compiled.enabled = true;
  return compiled;
}

std::expected<std::optional<CompiledTransparentConfig>, ConfigError> compile_transparent_config(
    const std::optional<model::TransparentConfig>& table, const ConfigSite& listener) {
  if (!table) return std::nullopt;
  CompiledTransparentConfig compiled;
  if (table->protocol) {
    // Only the exact spellings "redir" and "pf" are accepted; an absent protocol keeps the struct
    // default.
    if (*table->protocol != "redir" && *table->protocol != "pf") {
      return fail(listener.key("transparent.protocol"),
                  fmt::format("unknown transparent protocol '{}'; expected 'redir' or 'pf'",
                              *table->protocol));
    }
    compiled.protocol = *table->protocol;
  }
  // A transparent table alone does not turn the feature on, because enabled defaults to false.
  compiled.enabled = table->enabled.value_or(false);
  return compiled;
}

std::expected<std::optional<CompiledUnixListenerConfig>, ConfigError> compile_unix_listener_config(
    const std::optional<model::UnixListenerConfig>& table, const ConfigSite& listener) {
  if (!table) return std::nullopt;
  // By has_nonempty_parent, "/run/x.sock" and "./x.sock" pass, while a bare "x.sock" or "/" fails.
  if (!has_nonempty_parent(table->path)) {
    return fail(listener.key("unix.path"),
                fmt::format("socket path must be absolute or have a valid parent directory: {}",
                            table->path));
  }
  CompiledUnixListenerConfig compiled;
  compiled.path = table->path;
  // mode defaults to octal 0660, and unlink_existing defaults to true.
  compiled.mode = table->mode.value_or(0660);
  compiled.unlink_existing = table->unlink_existing.value_or(true);
  return compiled;
}

std::expected<std::optional<std::string>, ConfigError> resolve_password(
    const std::optional<std::string>& password, const std::optional<std::string>& password_env,
    const ConfigSite& site) {
  // The environment name wins over a literal password. A name that is empty or holds '=' or NUL is
  // never looked up. Such a name is reported like an unset variable, and so is a value that is not
  // valid UTF-8.
  if (password_env) {
    const char* value = password_env->find('\0') == std::string::npos && !password_env->empty() &&
                                password_env->find('=') == std::string::npos
                            ? std::getenv(password_env->c_str())
                            : nullptr;
    if (value == nullptr || !base::is_valid_utf8(value)) {
      return fail(site,
                  fmt::format("environment variable '{}' not set (referenced by auth_password_env)",
                              *password_env));
    }
    return std::optional<std::string>(value);
  }
  // With neither key, the result is a success holding no password, which compile_reverse_servers
  // then tests when pairing it with a username.
  if (password) return password;
  return std::optional<std::string>();
}

std::expected<ListenerConfig, ConfigError> compile_listeners(const model::ListenerConfig& listener,
                                                             std::size_t index,
                                                             std::vector<ConfigWarning>* warnings) {
  const auto p = ConfigSite::named(fmt::format("listeners[{}]", index), "listener", listener.name);
  ListenerConfig compiled;

  // Protocols compile in order, and the first unknown name fails at its own index, such as
  // protocols[2].
  for (std::size_t j = 0; j < listener.protocols.size(); ++j) {
    auto protocol = compile_protocol(listener.protocols[j], p.key(fmt::format("protocols[{}]", j)));
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    compiled.protocols.push_back(*protocol);
  }
  // Checked only after the loop, so an empty list reaches here with nothing compiled.
  if (compiled.protocols.empty()) return fail(p.key("protocols"), "protocols must not be empty");

  // There are three cases. With no udp table, udp_enabled = true alone adds a default UDP config,
  // and only with socks5. A table contradicted by udp_enabled = false is refused unless the table
  // itself says enabled = false; an absent enabled counts as on. Otherwise the table is compiled
  // and udp_enabled is not consulted.
  if (!listener.udp) {
    if (listener.udp_enabled == true) {
      if (!holds(compiled.protocols, core::ProtocolId::Socks5)) {
        return fail(p.key("udp_enabled"), "udp_enabled = true requires socks5 protocol");
      }
      // A default-constructed config holds every struct default, with none of the table checks
      // applied.
      compiled.udp = CompiledListenerUdpConfig{};
    }
  } else if (listener.udp_enabled == false && listener.udp->enabled != false) {
    return fail(p.key("udp_enabled"),
                "udp_enabled = false conflicts with [listeners.udp] enabled = true");
  } else {
    auto udp = compile_listener_udp_config(*listener.udp, compiled.protocols, p);
    if (!udp) return std::unexpected(std::move(udp.error()));
    compiled.udp = std::move(*udp);
  }

  // The shadowsocks section is required only when shadowsocks UDP is actually enabled; a disabled
  // table skips these checks.
  if (compiled.udp && compiled.udp->enabled && compiled.udp->mode == UdpMode::ShadowsocksUdp) {
    if (!listener.shadowsocks) {
      return fail(p.key("shadowsocks"),
                  "shadowsocks_udp mode requires [listeners.shadowsocks] section with method and "
                  "password");
    }
    if (listener.shadowsocks->method.empty()) {
      return fail(p.key("shadowsocks.method"), "shadowsocks method must not be empty");
    }
    if (listener.shadowsocks->password.empty()) {
      return fail(p.key("shadowsocks.password"), "shadowsocks password must not be empty");
    }
  }

  // TLS files are read here, so an unreadable cert fails the whole compile, while a mismatched
  // pair only adds a warning.
  if (listener.tls) {
    auto tls = compile_listener_tls(*listener.tls, listener.name, p, warnings);
    if (!tls) return std::unexpected(std::move(tls.error()));
    compiled.tls = std::move(*tls);
  }

  auto transparent = compile_transparent_config(listener.transparent, p);
  if (!transparent) return std::unexpected(std::move(transparent.error()));
  compiled.transparent = std::move(*transparent);

  auto unix_socket = compile_unix_listener_config(listener.unix, p);
  if (!unix_socket) return std::unexpected(std::move(unix_socket.error()));
  compiled.unix = std::move(*unix_socket);

  // Only the password is resolved; type and username are copied as written.
  if (listener.auth) {
    auto password = resolve_password(listener.auth->password, listener.auth->password_env,
                                     p.key("auth.password_env"));
    if (!password) return std::unexpected(std::move(password.error()));
    model::AuthConfig auth;
    auth.type = listener.auth->type;
    auth.username = listener.auth->username;
    auth.password = std::move(*password);
    compiled.auth = std::move(auth);
  }

  compiled.name = listener.name;
  compiled.bind = listener.bind;
  compiled.connection_limit = listener.connection_limit;
  // The shadowsocks and trojan tables are copied as written; only the UDP path above checks
  // shadowsocks fields.
  compiled.shadowsocks = listener.shadowsocks;
  compiled.trojan = listener.trojan;
  return compiled;
}

std::expected<CompiledHealthConfig, ConfigError> compile_health_config(
    const std::optional<model::HealthConfigToml>& health, const ConfigSite& upstream) {
  CompiledHealthConfig compiled;
  // With no health table, the struct defaults are returned without any checks.
  if (!health) return compiled;
  const auto h = upstream.key("health");
  auto interval = duration_or(health->interval, compiled.interval, h.key("interval"));
  if (!interval) return std::unexpected(std::move(interval.error()));
  compiled.interval = *interval;
  auto timeout = duration_or(health->timeout, compiled.timeout, h.key("timeout"));
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  compiled.timeout = *timeout;
  // Thresholds default to 3 failures and 2 successes, and zero is refused for either.
  compiled.failures_to_unhealthy = health->failures_to_unhealthy.value_or(3);
  if (compiled.failures_to_unhealthy == 0) {
    return fail(h.key("failures_to_unhealthy"), "must be greater than 0");
  }
  compiled.successes_to_healthy = health->successes_to_healthy.value_or(2);
  if (compiled.successes_to_healthy == 0) {
    return fail(h.key("successes_to_healthy"), "must be greater than 0");
  }
  if (health->initial_state) {
    // Only exact lower-case spellings are accepted. Without the key, initial_state keeps the
    // struct default.
    const std::string& state = *health->initial_state;
    if (state == "unknown") {
      compiled.initial_state = routing::HealthState::Unknown;
    } else if (state == "healthy") {
      compiled.initial_state = routing::HealthState::Healthy;
    } else if (state == "unhealthy") {
      compiled.initial_state = routing::HealthState::Unhealthy;
    } else if (state == "disabled") {
      compiled.initial_state = routing::HealthState::Disabled;
    } else {
      return fail(h.key("initial_state"),
                  fmt::format("unknown state '{}', must be one of: unknown, healthy, unhealthy, "
                              "disabled",
                              state));
    }
  }
  return compiled;
}

std::expected<CompiledH2Config, ConfigError> compile_h2_config(const model::H2UpstreamConfig& h2,
                                                               const ConfigSite& upstream) {
  CompiledH2Config compiled;
  const auto site = upstream.key("h2");
  // An absent value keeps the struct default in `out`. The zero check runs either way, so it also
  // tests that default.
  auto positive = [&](const std::optional<std::uint32_t>& value, std::uint32_t& out,
                      std::string_view key) -> std::expected<void, ConfigError> {
    if (value) out = *value;
    if (out == 0) return fail(site.key(key), "must be greater than 0");
    return {};
  };
  // An absent value keeps the struct's default duration, while present text must parse.
  auto timer = [&](const std::optional<std::string>& value, Duration& out,
                   std::string_view key) -> std::expected<void, ConfigError> {
    auto parsed = duration_or(value, out, site.key(key));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out = *parsed;
    return {};
  };
  std::expected<void, ConfigError> step;
  // The || chain stops at the first failing step, whose error is left in `step`, and later keys
  // are not looked at.
  if (!(step = positive(h2.max_concurrent_streams, compiled.max_concurrent_streams,
                        "max_concurrent_streams")) ||
      !(step = positive(h2.pool_size, compiled.pool_size, "pool_size")) ||
      !(step = timer(h2.idle_timeout, compiled.idle_timeout, "idle_timeout")) ||
      !(step = timer(h2.keepalive_interval, compiled.keepalive_interval, "keepalive_interval")) ||
      !(step = timer(h2.keepalive_timeout, compiled.keepalive_timeout, "keepalive_timeout")) ||
      !(step = positive(h2.stream_receive_window, compiled.stream_receive_window,
                        "stream_receive_window")) ||
      !(step = positive(h2.connection_receive_window, compiled.connection_receive_window,
                        "connection_receive_window")) ||
      !(step = positive(h2.max_frame_size, compiled.max_frame_size, "max_frame_size")) ||
      !(step = positive(h2.max_header_list_size, compiled.max_header_list_size,
                        "max_header_list_size"))) {
    return std::unexpected(std::move(step.error()));
  }
  return compiled;
}

std::expected<UpstreamConfig, ConfigError> compile_upstreams(const model::UpstreamConfig& upstream,
                                                             std::size_t index) {
  const auto q = ConfigSite::named(fmt::format("upstreams[{}]", index), "upstream", upstream.id);
  // Checks run in the order id, uri, health, then h2, and the first failure is returned.
  if (auto valid = routing::validate_upstream_id(upstream.id); !valid) {
    return fail(q.key("id"), std::move(valid.error()));
  }
  auto chain = uri::parse_proxy_chain(upstream.uri);
  if (!chain) return fail(q.key("uri"), invalid_upstream_uri(upstream.uri, chain.error()));
  auto health = compile_health_config(upstream.health, q);
  if (!health) return std::unexpected(std::move(health.error()));
  UpstreamConfig compiled;
  if (upstream.h2) {
    auto h2 = compile_h2_config(*upstream.h2, q);
    if (!h2) return std::unexpected(std::move(h2.error()));
    compiled.h2 = *h2;
  }
  compiled.id = upstream.id;
  compiled.hops = std::move(*chain);
  compiled.health = *health;
  return compiled;
}

std::expected<UpstreamGroupConfig, ConfigError> compile_groups(
    const model::UpstreamGroupConfig& group, std::size_t index) {
  const auto g = ConfigSite::named(fmt::format("upstream_groups[{}]", index), "group", group.id);
  // Defaults are round-robin scheduling and reject fallback. Members are copied as written and not
  // checked against the upstreams here.
  auto scheduler = routing::SchedulerKind::RoundRobin;
  if (group.scheduler) {
    auto kind = routing::scheduler_kind_from_text(*group.scheduler);
    if (!kind)
      return fail(g.key("scheduler"), fmt::format("unknown scheduler: {}", *group.scheduler));
    scheduler = *kind;
  }
  auto fallback = routing::GroupFallback::Reject;
  if (group.fallback) {
    auto parsed = routing::group_fallback_from_text(*group.fallback);
    if (!parsed)
      return fail(g.key("fallback"), fmt::format("unknown fallback: {}", *group.fallback));
    fallback = *parsed;
  }
  return UpstreamGroupConfig{routing::UpstreamGroupId(group.id), group.members, scheduler,
                             fallback};
}

std::expected<CompiledReverseServerConfig, ConfigError> compile_reverse_servers(
    const model::ReverseServerConfig& server, std::size_t index) {
  const auto s =
      ConfigSite::named(fmt::format("reverse_servers[{}]", index), "reverse server", server.id);
  auto control = socket_address_at(server.control_bind, s.key("control_bind"));
  if (!control) return std::unexpected(std::move(control.error()));
  auto external = socket_address_at(server.external_bind, s.key("external_bind"));
  if (!external) return std::unexpected(std::move(external.error()));
  auto password =
      resolve_password(server.auth_password, server.auth_password_env, s.key("auth_password_env"));
  if (!password) return std::unexpected(std::move(password.error()));
  // Username and password must come together. The missing one is named: auth_password when a
  // username is given, auth_username otherwise.
  if (server.auth_username.has_value() != password->has_value()) {
    return fail(s.key(server.auth_username ? "auth_password" : "auth_username"),
                "reverse server auth requires both auth_username and auth_password");
  }
  // heartbeat_interval defaults to 300000 ms.
  auto heartbeat = millis_or(server.heartbeat_interval, 300000, s.key("heartbeat_interval"));
  if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));

  CompiledReverseServerConfig compiled;
  compiled.id = server.id;
  compiled.auth_username = server.auth_username;
  compiled.auth_password = std::move(*password);
  compiled.control_bind = *control;
  compiled.external_bind = *external;
  compiled.heartbeat_interval_ms = *heartbeat;
  // max_streams defaults to 1024.
  compiled.max_streams = server.max_streams.value_or(1024);
  return compiled;
}

std::expected<std::vector<CompiledReverseClientConfig>, ConfigError> compile_reverse_clients(
    const model::ConfigFile& document) {
  std::vector<CompiledReverseClientConfig> clients;
  // No reverse_clients key gives an empty list; otherwise the first failing client ends the
  // compile.
  if (!document.reverse_clients) return clients;
  for (std::size_t i = 0; i < document.reverse_clients->size(); ++i) {
    auto client = compile_reverse_client((*document.reverse_clients)[i], i);
    if (!client) return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  return clients;
}

// ---- the whole document ---------------------------------------------------------------

const ListenerConfig* udp_limit_listener(const std::vector<ListenerConfig>& listeners) {
  // Any listener holding a UDP value counts, even one whose table says enabled = false, since a
  // disabled table still compiles to a value. The returned pointer points into `listeners`.
  const auto first =
      std::ranges::find_if(listeners, [](const auto& l) { return l.udp.has_value(); });
  return first == listeners.end() ? nullptr : &*first;
}

namespace {

// Only the first UDP listener's max_associations_global limits the service's
// associations; another SOCKS5 UDP listener that sets a different one would
// otherwise be ignored without a word. (A "shadowsocks_udp" listener's value
// also limits its own standalone relay, so it counts there.)
void warn_of_ignored_global_limits(const std::vector<model::ListenerConfig>& file,
                                   const std::vector<ListenerConfig>& listeners,
                                   std::vector<ConfigWarning>& warnings) {
  const ListenerConfig* first = udp_limit_listener(listeners);
  if (first == nullptr) return;
  const std::size_t limit = first->udp->max_associations_global;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& udp = listeners[i].udp;
    // file[i] and listeners[i] describe the same listener, because compile_config compiles one per
    // document entry, in order, and stops at the first error.
    const auto& written = file[i].udp;
    // Skipped cases are the first listener itself, absent or disabled UDP, shadowsocks_udp mode,
    // an unwritten value, and a value equal to the limit. If the first listener uses the default
    // 1024, a second listener writing 2048 is warned about, and one writing 1024 is not.
    if (&listeners[i] == first || !udp || !udp->enabled || udp->mode == UdpMode::ShadowsocksUdp ||
        !written || !written->max_associations_global ||
        *written->max_associations_global == limit) {
      continue;
    }
    warnings.push_back(ConfigWarning{
        fmt::format("listeners[{}].udp.max_associations_global", i),
        fmt::format("listener '{}' sets max_associations_global = {}, but the service-wide UDP "
                    "association limit is {}, taken from listener '{}', the first listener with "
                    "UDP settings; this value is ignored",
                    listeners[i].name, *written->max_associations_global, limit, first->name)});
  }
}

}  // namespace

std::expected<RuntimeConfig, ConfigError> compile_config(const model::ConfigFile& document,
                                                         std::vector<ConfigWarning>* warnings,
                                                         HostRegexCache* regexes) {
  RuntimeConfig config;
  config.process = compile_process(document.process);

  // Without a timeouts table, both timeouts keep RuntimeConfig's defaults.
  if (const auto& timeouts = document.timeouts) {
    auto handshake =
        duration_or(timeouts->handshake, config.handshake_timeout, top("timeouts.handshake"));
    if (!handshake) return std::unexpected(std::move(handshake.error()));
    config.handshake_timeout = *handshake;
    auto connect = duration_or(timeouts->connect, config.connect_timeout, top("timeouts.connect"));
    if (!connect) return std::unexpected(std::move(connect.error()));
    config.connect_timeout = *connect;
  }

  if (document.listeners) {
    for (std::size_t i = 0; i < document.listeners->size(); ++i) {
      auto listener = compile_listeners((*document.listeners)[i], i, warnings);
      if (!listener) return std::unexpected(std::move(listener.error()));
      config.listeners.push_back(std::move(*listener));
    }
    // The warning pass needs every listener compiled, so it runs after the loop, and only when a
    // sink was given.
    if (warnings != nullptr) {
      warn_of_ignored_global_limits(*document.listeners, config.listeners, *warnings);
    }
  }
  if (document.upstreams) {
    for (std::size_t i = 0; i < document.upstreams->size(); ++i) {
      auto upstream = compile_upstreams((*document.upstreams)[i], i);
      if (!upstream) return std::unexpected(std::move(upstream.error()));
      config.upstreams.push_back(std::move(*upstream));
    }
  }
  // Filled only after every group has compiled, so rules see the full set; duplicate ids collapse
  // into one entry.
  std::set<std::string> group_ids;
  if (document.upstream_groups) {
    for (std::size_t i = 0; i < document.upstream_groups->size(); ++i) {
      auto group = compile_groups((*document.upstream_groups)[i], i);
      if (!group) return std::unexpected(std::move(group.error()));
      config.upstream_groups.push_back(std::move(*group));
    }
    for (const auto& entry : *document.upstream_groups) group_ids.insert(entry.id);
  }

  if (document.rules) {
    for (std::size_t i = 0; i < document.rules->size(); ++i) {
      const auto& rule = (*document.rules)[i];
      const auto site = rule_site(i, rule);
      auto expression = compile_rule_expression(rule, site, regexes);
      if (!expression) return std::unexpected(std::move(expression.error()));
      auto action = compile_rule_action(rule, site, group_ids);
      if (!action) return std::unexpected(std::move(action.error()));
      // The rule keeps its id from the document, unlike rules-file entries, which get generated
      // ids.
      config.rules.push_back(routing::CompiledRule{routing::RuleId(rule.id), std::move(*expression),
                                                   std::move(*action)});
    }
  }
  // File rules are appended after all inline rules, so they come later in config.rules.
  if (document.rules_file) {
    if (auto loaded = compile_rules_file(*document.rules_file, group_ids, config.rules); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  }

  if (document.routing && document.routing->default_) {
    const std::string& target = *document.routing->default_;
    // "direct" and "reject" are reserved words, and reject uses the Blocked reason. Any other text
    // is taken as a group id, without checking it against group_ids.
    if (target == "direct") {
      config.default_action = routing::RouteActionSpec::direct();
    } else if (target == "reject") {
      config.default_action = routing::RouteActionSpec::reject(core::RejectReason::Blocked);
    } else {
      config.default_action =
          routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId(target));
    }
  }

  // admin stays as RuntimeConfig constructs it when the document has no admin table.
  if (document.admin) config.admin = compile_admin(*document.admin);

  if (document.reverse_servers) {
    for (std::size_t i = 0; i < document.reverse_servers->size(); ++i) {
      auto server = compile_reverse_servers((*document.reverse_servers)[i], i);
      if (!server) return std::unexpected(std::move(server.error()));
      config.reverse_servers.push_back(std::move(*server));
    }
  }
  // Reverse clients compile last, so their errors surface only when everything before them
  // compiled.
  auto clients = compile_reverse_clients(document);
  if (!clients) return std::unexpected(std::move(clients.error()));
  config.reverse_clients = std::move(*clients);
  return config;
}

}  // namespace wayvane::config
