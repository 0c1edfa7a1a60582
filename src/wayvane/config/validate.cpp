/*
 * Checks a parsed configuration file before it is compiled and gathers every problem instead of
 * stopping at the first one. validate_config walks the top-level sections in a fixed order. The
 * per-section helpers append to one shared error vector through Collector, which attaches each
 * message to a ConfigSite naming the key and, for named records, the record itself.
 * Cross-references are checked against sets built from the same document: group members against
 * upstream ids, rule actions and the default route against group ids, and UDP routing against
 * upstream chains that can carry UDP. validate_config_security runs separately and returns
 * warnings, not errors, for risky exposure such as unauthenticated non-loopback binds.
 */
#include "wayvane/config/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "wayvane/base/text.h"
#include "wayvane/config/address.h"
#include "wayvane/config/compile.h"
#include "wayvane/core/capability.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/shadowsocks/method.h"
#include "wayvane/routing/match.h"
#include "wayvane/uri/uri.h"

namespace wayvane::config {

namespace {

using model::ConfigFile;
using model::LeafMatcher;
using model::MatchExprConfig;

// Exact allowed spellings for listener protocols. The same list also checks a rule leaf's protocol
// field.
constexpr std::array<std::string_view, 5> kListenerProtocols = {"http", "socks4", "socks5",
                                                                "shadowsocks", "trojan"};
// one_of compares exactly and case-sensitively, so a spelling such as "Round-Robin" is rejected.
constexpr std::array<std::string_view, 4> kSchedulers = {"first-available", "round-robin", "random",
                                                         "least-connections"};
constexpr std::array<std::string_view, 3> kFallbacks = {"reject", "direct", "use-unhealthy"};
constexpr std::array<std::string_view, 5> kRejectReasons = {
    "blocked", "internal-error", "auth-required", "access-denied", "unsupported-protocol"};
constexpr std::array<std::string_view, 5> kLogLevels = {"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 1> kHealthModes = {"tcp_connect"};
constexpr std::array<std::string_view, 4> kHealthStates = {"unknown", "healthy", "unhealthy",
                                                           "disabled"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Renders a list for messages. For example, kHealthStates gives "unknown, healthy, unhealthy,
// disabled".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An absent duration is valid; only present text that parse_duration rejects fails.
bool valid_duration(const std::optional<std::string>& text) {
  return !text || parse_duration(*text).has_value();
}

// Goes through the same compile_host_pattern used for compiling and passes the shared cache along,
// so validation and compilation use one pattern compiler.
bool compiles_as_regex(const std::string& pattern, HostRegexCache* regexes) {
  return compile_host_pattern(pattern, regexes).has_value();
}

// Holds a reference to a caller's error vector and only appends to it, so the vector must outlive
// the Collector. Several Collectors over the same vector, as validate_config and validate_rules
// create, append to one list in call order.
class Collector {
 public:
  explicit Collector(std::vector<ConfigError>& errors) : errors_(errors) {}
  void add(const ConfigSite& site, std::string message) {
    errors_.push_back(site.error(std::move(message)));
  }
  // A top-level key outside any named record.
  void add(std::string location, std::string message) {
    add(ConfigSite{std::move(location), {}}, std::move(message));
  }
  void duration(const std::optional<std::string>& text, const ConfigSite& site) {
    // text is dereferenced only after valid_duration returned false, which happens only when text
    // is set.
    if (!valid_duration(text)) add(site, fmt::format("invalid duration: {}", *text));
  }
  template <class T>
  void positive(const std::optional<T>& value, const ConfigSite& site) {
    // Only an exact zero is reported; an absent value passes.
    if (value && *value == 0) add(site, "must be greater than 0");
  }
  // A delay counted in whole milliseconds: one that rounds down to none
  // would make its loop retry at once. An unreadable text is left to the
  // compiler, which names the parse error.
  void whole_millis(const std::optional<std::string>& text, const ConfigSite& site) {
    if (!text) return;
    const auto parsed = parse_duration(*text);
    // A duration under one millisecond is reported, while exactly 1ms passes.
    if (parsed && parsed->as_millis_saturating() == 0) add(site, "must be at least 1ms");
  }

 private:
  std::vector<ConfigError>& errors_;
};

// What is wrong with a Shadowsocks method name, or nothing. The service would
// otherwise start and fail every client of the listener without saying why.
std::optional<std::string> shadowsocks_method_error(const std::string& method) {
  namespace ss = protocol::shadowsocks;
  // An empty method is caught before parsing, so the message names the emptiness rather than
  // giving a parse error.
  if (method.empty()) return "shadowsocks method must not be empty";
  auto parsed = ss::parse_method(method);
  if (parsed) return std::nullopt;
  // An unsupported method gets a message listing AEAD choices; any other parse failure keeps the
  // parser's own text.
  if (parsed.error().kind() == ss::ShadowsocksError::Kind::UnsupportedMethod) {
    return fmt::format(
        "unsupported shadowsocks method '{}'; use an AEAD method (aes-128-gcm, "
        "aes-256-gcm, chacha20-ietf-poly1305)",
        method);
  }
  return parsed.error().to_string();
}

ConfigSite rule_site(std::size_t index, const model::RuleConfig& rule) {
  // Names the site after the rule's index and id, so messages point at both the list position and
  // the rule.
  return ConfigSite::named(fmt::format("rules[{}]", index), "rule", rule.id);
}

void validate_listeners(const std::vector<model::ListenerConfig>& listeners, Collector& out) {
  // The first listener with a name claims it. insert fails for each later listener with the same
  // name, and only those later ones are reported.
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& listener = listeners[i];
    const auto l = ConfigSite::named(fmt::format("listeners[{}]", i), "listener", listener.name);
    const auto u = l.key("udp");
    if (!names.insert(listener.name).second) {
      out.add(l.key("name"), fmt::format("duplicate listener name: {}", listener.name));
    }
    for (std::size_t j = 0; j < listener.protocols.size(); ++j) {
      const auto& protocol = listener.protocols[j];
      if (!one_of(protocol, kListenerProtocols)) {
        out.add(l.key(fmt::format("protocols[{}]", j)),
                fmt::format("unknown protocol: {}", protocol));
      }
    }
    // An empty list makes the loop above do nothing, so the emptiness is reported separately here.
    if (listener.protocols.empty()) out.add(l.key("protocols"), "protocols must not be empty");
    // The start binds this address as it stands, with no name resolution.
    if (!listener.unix) {
      if (auto bind = parse_socket_address(listener.bind); !bind) {
        out.add(l.key("bind"),
                fmt::format("listener bind error on {}: {}", listener.bind, bind.error()));
      }
    }
    if (const auto& auth = listener.auth) {
      if (auth->type != "password") {
        out.add(l.key("auth.type"), fmt::format("unknown auth type: {}", auth->type));
      }
      if (!auth->username || auth->username->empty()) {
        out.add(l.key("auth.username"), "auth requires a non-empty username");
      }
      if (!auth->password && !auth->password_env) {
        out.add(l.key("auth.password"), "auth requires at least one of password or password_env");
      }
    }
    if (listener.connection_limit && *listener.connection_limit == 0) {
      out.add(l.key("connection_limit"), "connection_limit must be greater than 0");
    }
    if (const auto& udp = listener.udp) {
      if (udp->bind && !parse_socket_address(*udp->bind)) {
        out.add(u.key("bind"), fmt::format("invalid socket address: {}", *udp->bind));
      }
      if (udp->advertise && !parse_ip_address(*udp->advertise)) {
        out.add(u.key("advertise"), fmt::format("invalid IP address: {}", *udp->advertise));
      }
      out.duration(udp->idle_timeout, u.key("idle_timeout"));
      out.duration(udp->target_idle_timeout, u.key("target_idle_timeout"));
      out.positive(udp->max_associations, u.key("max_associations"));
      out.positive(udp->max_targets_per_association, u.key("max_targets_per_association"));
      // The accepted range is 257 to 65535 inclusive. For example, 256 and 65536 are both
      // reported.
      if (udp->max_datagram_size &&
          (*udp->max_datagram_size < 257 || *udp->max_datagram_size > 65535)) {
        out.add(u.key("max_datagram_size"),
                fmt::format("must be between 257 and 65535, got {}", *udp->max_datagram_size));
      }
    }
    // Trojan needs both TLS and its own section. Each missing piece is reported separately, so
    // both messages can appear together.
    const bool trojan = contains(listener.protocols, "trojan");
    if (trojan && !listener.tls) {
      out.add(l.key("tls"), "trojan protocol requires TLS configuration ([listeners.tls])");
    }
    if (trojan && !listener.trojan) {
      out.add(l.key("trojan"), "trojan protocol requires [listeners.trojan] section with password");
    }
    // The trojan section is checked whenever it is present, even if "trojan" is not among the
    // protocols.
    if (const auto& table = listener.trojan) {
      if (table->password.empty())
        out.add(l.key("trojan.password"), "trojan password must not be empty");
      if (table->fallback && !core::TargetAddr::from_str(*table->fallback)) {
        out.add(l.key("trojan.fallback"),
                fmt::format("invalid fallback address format: '{}' (expected host:port)",
                            *table->fallback));
      }
    }
    // As with trojan, naming the protocol without its section is one error, and the section's
    // contents are checked on their own below.
    if (contains(listener.protocols, "shadowsocks") && !listener.shadowsocks) {
      out.add(l.key("shadowsocks"),
              "shadowsocks protocol requires [listeners.shadowsocks] section with method and "
              "password");
    }
    if (const auto& table = listener.shadowsocks) {
      if (auto error = shadowsocks_method_error(table->method)) {
        out.add(l.key("shadowsocks.method"), std::move(*error));
      }
      if (table->password.empty()) {
        out.add(l.key("shadowsocks.password"), "shadowsocks password must not be empty");
      }
    }
  }
}

// The hops that the Shadowsocks handler serves (handlers are chosen in the
// order HTTP, SOCKS5, SOCKS4, Shadowsocks, ...) take their method and
// password from the user information; without this check every connection
// through such an upstream fails with nothing naming the cause.
void validate_shadowsocks_hops(const uri::ProxyChainSpec& chain, const ConfigSite& site,
                               Collector& out) {
  using uri::ProtocolSpec;
  // Skips a hop that lacks Shadowsocks or that also offers HTTP, SOCKS5 or SOCKS4.
  for (const auto& hop : chain.hops) {
    if (!hop.has_protocol(ProtocolSpec::Shadowsocks) || hop.has_protocol(ProtocolSpec::Http) ||
        hop.has_protocol(ProtocolSpec::Socks5) || hop.has_protocol(ProtocolSpec::Socks4)) {
      continue;
    }
    // The method comes from the username of the hop's credentials. With no credentials an empty
    // method is used, which gives the "must not be empty" message.
    const std::string method = hop.credentials ? hop.credentials->username : std::string();
    if (auto error = shadowsocks_method_error(method)) {
      out.add(site, *error);
    }
    // Both messages go to the same uri site, because a hop has no key of its own.
    if (!hop.credentials || hop.credentials->password.empty()) {
      out.add(site, "shadowsocks password must not be empty");
    }
  }
}

void validate_upstreams(const std::vector<model::UpstreamConfig>& upstreams, Collector& out) {
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    const auto& upstream = upstreams[i];
    const auto p = ConfigSite::named(fmt::format("upstreams[{}]", i), "upstream", upstream.id);
    if (!ids.insert(upstream.id).second) {
      out.add(p.key("id"), fmt::format("duplicate upstream ID: {}", upstream.id));
    }
    // A URI that fails to parse is reported once, and its hops are then not checked.
    if (auto chain = uri::parse_proxy_chain(upstream.uri)) {
      validate_shadowsocks_hops(*chain, p.key("uri"), out);
    } else {
      out.add(p.key("uri"), invalid_upstream_uri(upstream.uri, chain.error()));
    }
    if (const auto& health = upstream.health) {
      const auto h = p.key("health");
      if (health->mode && !one_of(*health->mode, kHealthModes)) {
        out.add(h.key("mode"), fmt::format("unknown health mode '{}', must be one of: {}",
                                           *health->mode, joined(kHealthModes)));
      }
      out.duration(health->interval, h.key("interval"));
      out.duration(health->timeout, h.key("timeout"));
      out.positive(health->failures_to_unhealthy, h.key("failures_to_unhealthy"));
      out.positive(health->successes_to_healthy, h.key("successes_to_healthy"));
      if (health->initial_state && !one_of(*health->initial_state, kHealthStates)) {
        out.add(h.key("initial_state"), fmt::format("unknown state '{}', must be one of: {}",
                                                    *health->initial_state, joined(kHealthStates)));
      }
    }
    if (const auto& h2 = upstream.h2) {
      const auto h = p.key("h2");
      out.positive(h2->max_concurrent_streams, h.key("max_concurrent_streams"));
      out.positive(h2->pool_size, h.key("pool_size"));
      out.duration(h2->idle_timeout, h.key("idle_timeout"));
      out.duration(h2->keepalive_interval, h.key("keepalive_interval"));
      out.duration(h2->keepalive_timeout, h.key("keepalive_timeout"));
      // With no time to answer, every PING counts as missed and each
      // connection leaves use at its first check.
      out.whole_millis(h2->keepalive_timeout, h.key("keepalive_timeout"));
      out.positive(h2->stream_receive_window, h.key("stream_receive_window"));
      out.positive(h2->connection_receive_window, h.key("connection_receive_window"));
      out.positive(h2->max_frame_size, h.key("max_frame_size"));
      out.positive(h2->max_header_list_size, h.key("max_header_list_size"));
    }
  }
}

// Dereferences upstream_groups without checking it, so the caller must call this only when that
// section is set. Member ids are taken from every upstream, even ones that have errors of their
// own.
void validate_groups(const ConfigFile& config, Collector& out) {
  std::unordered_set<std::string> upstream_ids;
  if (config.upstreams) {
    for (const auto& upstream : *config.upstreams) upstream_ids.insert(upstream.id);
  }
  std::unordered_set<std::string> seen;
  const auto& groups = *config.upstream_groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    const auto g = ConfigSite::named(fmt::format("upstream_groups[{}]", i), "group", group.id);
    if (!seen.insert(group.id).second) {
      out.add(g.key("id"), fmt::format("duplicate group ID: {}", group.id));
    }
    if (group.scheduler && !one_of(*group.scheduler, kSchedulers)) {
      out.add(g.key("scheduler"), fmt::format("unknown scheduler: {}", *group.scheduler));
    }
    if (group.fallback && !one_of(*group.fallback, kFallbacks)) {
      out.add(g.key("fallback"), fmt::format("unknown fallback: {}", *group.fallback));
    }
    // Scheduler and fallback are checked first, then continue skips the member loop for an empty
    // group.
    if (group.members.empty()) {
      out.add(g.key("members"), "upstream group must have at least one member");
      continue;
    }
    for (std::size_t j = 0; j < group.members.size(); ++j) {
      if (!upstream_ids.contains(group.members[j])) {
        out.add(g.key(fmt::format("members[{}]", j)),
                fmt::format("member {} references unknown upstream: {}", j, group.members[j]));
      }
    }
  }
}

// Takes the raw error vector because nested expressions go to validate_match_expr, which builds
// its own Collector over the same vector. config.rules must be set.
void validate_rules(const ConfigFile& config, std::vector<ConfigError>& errors,
                    HostRegexCache* regexes) {
  Collector out(errors);
  std::unordered_set<std::string> group_ids;
  if (config.upstream_groups) {
    for (const auto& group : *config.upstream_groups) group_ids.insert(group.id);
  }
  const auto& rules = *config.rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    const auto r = rule_site(i, rule);
    if (rule.match) {
      validate_match_expr(*rule.match, r, errors, regexes);
    } else {
      // Counts the flat matcher fields that are set, where any counts only when explicitly true.
      // Two or more is reported; zero passes this check.
      const int matchers = int(rule.host_exact.has_value()) + int(rule.host_suffix.has_value()) +
                           int(rule.host_regex.has_value()) +
                           int(rule.destination_port.has_value()) + int(rule.any == true);
      if (matchers > 1) out.add(r.key("matcher"), "rule must have exactly one matcher field");
      if (rule.host_regex && !compiles_as_regex(*rule.host_regex, regexes)) {
        out.add(r.key("host_regex"), fmt::format("invalid host regex: {}", *rule.host_regex));
      }
    }
    // Zero or several actions both fail. For example, direct plus reject gives 2 and is reported.
    const int actions = int(rule.direct.has_value()) + int(rule.upstream_group.has_value()) +
                        int(rule.reject.has_value());
    if (actions != 1) out.add(r.key("action"), "rule must have exactly one action field");
    // The group reference is checked even when the action count was wrong.
    if (rule.upstream_group && !group_ids.contains(*rule.upstream_group)) {
      out.add(r.key("upstream_group"),
              fmt::format("action references unknown upstream group: {}", *rule.upstream_group));
    }
    if (rule.reject && !one_of(*rule.reject, kRejectReasons)) {
      out.add(r.key("reject"), fmt::format("unknown reject reason: {}", *rule.reject));
    }
  }
}

void validate_admin(const model::AdminConfig& admin, Collector& out) {
  if (admin.bind && !parse_socket_address(*admin.bind)) {
    out.add("admin.bind", fmt::format("invalid bind address: {}", *admin.bind));
  }
  if (admin.pac && admin.pac->path && !admin.pac->path->starts_with('/')) {
    out.add("admin.pac.path", fmt::format("PAC path must start with '/': {}", *admin.pac->path));
  }
  // With no static content there is nothing more to check.
  if (!admin.static_content) return;
  std::unordered_set<std::string> paths;
  const auto& entries = *admin.static_content;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const ConfigSite s{fmt::format("admin.static_content[{}]", i), {}};
    if (!entry.path.starts_with('/')) {
      out.add(s.key("path"), fmt::format("static path must start with '/': {}", entry.path));
    }
    // Each entry runs every check, so a path that lacks '/' and is also a duplicate gets both
    // messages.
    if (!paths.insert(entry.path).second) {
      out.add(s.key("path"), fmt::format("duplicate static path: {}", entry.path));
    }
    // A static entry may not take the default PAC path or any built-in admin path.
    if (entry.path == kDefaultPacPath || one_of(entry.path, kBuiltinAdminPaths)) {
      out.add(s.key("path"),
              fmt::format("static path collides with reserved admin endpoint: {}", entry.path));
    }
    // An absent body passes; only a present empty string is rejected.
    if (entry.body && entry.body->empty()) {
      out.add(s.key("body"), "static body must be non-empty if provided");
    }
  }
}

void validate_leaf(const LeafMatcher& leaf, const ConfigSite& site, Collector& out,
                   HostRegexCache* regexes) {
  auto at = [&](std::string_view key) { return site.key(key); };
  if (leaf.host_regex && !compiles_as_regex(*leaf.host_regex, regexes)) {
    out.add(at("host_regex"), fmt::format("invalid regex: {}", *leaf.host_regex));
  }
  if (leaf.destination_cidr && !parse_cidr(*leaf.destination_cidr)) {
    out.add(at("destination_cidr"), fmt::format("invalid CIDR: {}", *leaf.destination_cidr));
  }
  if (leaf.source_cidr && !parse_cidr(*leaf.source_cidr)) {
    out.add(at("source_cidr"), fmt::format("invalid CIDR: {}", *leaf.source_cidr));
  }
  if (const auto& range = leaf.destination_port_range) {
    // The range must be exactly [start, end] with start <= end. An equal pair such as [443,443]
    // passes.
    if (range->size() == 2) {
      if ((*range)[0] > (*range)[1]) {
        out.add(at("destination_port_range"),
                fmt::format("start ({}) must be <= end ({})", (*range)[0], (*range)[1]));
      }
    } else {
      out.add(at("destination_port_range"), "must have exactly 2 elements [start, end]");
    }
  }
  if (leaf.destination_port_set && leaf.destination_port_set->empty()) {
    out.add(at("destination_port_set"), "must not be empty");
  }
  if (leaf.protocol && !one_of(*leaf.protocol, kListenerProtocols)) {
    out.add(at("protocol"), fmt::format("unknown protocol: {}", *leaf.protocol));
  }
}

// ---- UDP capability --------------------------------------------------------

bool listener_accepts_udp(const model::ListenerConfig& listener) {
  // An explicit udp_enabled of true wins. Otherwise a udp table counts unless its enabled is
  // explicitly false, so a table with enabled unset accepts UDP.
  if (listener.udp_enabled == true) return true;
  return listener.udp && listener.udp->enabled != false;
}

}  // namespace

// Checks a leaf field by field. A composite recurses into each child, and the site key gains
// "match", the list name and "[j]" at each level.
void validate_match_expr(const MatchExprConfig& expr, const ConfigSite& site,
                         std::vector<ConfigError>& errors, HostRegexCache* regexes) {
  Collector out(errors);
  if (const auto* leaf = expr.leaf()) {
    validate_leaf(*leaf, site, out, regexes);
    return;
  }
  const auto& composite = *expr.composite();
  auto members = [&](const std::vector<MatchExprConfig>& list, std::string_view key) {
    const auto base = site.key("match").key(key);
    if (list.empty()) {
      out.add(base, "must not be empty");
      return;
    }
    for (std::size_t j = 0; j < list.size(); ++j) {
      validate_match_expr(list[j], base.key(fmt::format("[{}]", j)), errors, regexes);
    }
  };
  if (composite.all) members(*composite.all, "all");
  if (composite.any_of) members(*composite.any_of, "any_of");
  // The negated expression is checked recursively under the key "match.not".
  if (composite.not_) validate_match_expr(**composite.not_, site.key("match.not"), errors, regexes);
}

std::string invalid_upstream_uri(std::string_view uri, const uri::UriParseError& error) {
  std::string reason = error.to_string();
  // A scheme piece is whatever stands before "://": credentials written in
  // front of the scheme ("user:pw@socks5://...") would show there.
  if (error.kind() == uri::UriParseError::Kind::UnsupportedProtocol &&
      !std::ranges::all_of(error.detail(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
      })) {
    reason = uri::UriParseError::unsupported_protocol("****").to_string();
  }
  return fmt::format("invalid upstream URI: {}: {}", base::mask_uri_credentials(uri), reason);
}

// Returns false only where UDP is ruled out. A leaf with no transport could match either kind, and
// all and any_of both count as possible if one member could match UDP. Not passes its child's
// answer through unchanged.
bool matcher_could_match_udp(const MatchExprConfig& expr) {
  if (const auto* leaf = expr.leaf()) return !leaf->transport || *leaf->transport == "udp";
  const auto& composite = *expr.composite();
  auto some = [](const std::vector<MatchExprConfig>& list) {
    return std::any_of(list.begin(), list.end(), [](const MatchExprConfig& member) {
      return matcher_could_match_udp(member);
    });
  };
  if (composite.all) return some(*composite.all);
  if (composite.any_of) return some(*composite.any_of);
  if (composite.not_) return matcher_could_match_udp(**composite.not_);
  // A composite with none of its lists set is treated as possibly matching UDP.
  return true;
}

void validate_upstream_transport(const ConfigFile& config, std::vector<ConfigError>& errors) {
  // Needs both upstreams and groups, and it also returns below when no listener accepts UDP.
  if (!config.upstreams || !config.upstream_groups) return;
  Collector out(errors);

  // Only upstreams whose URI parses are entered. A later duplicate id overwrites an earlier one
  // through insert_or_assign.
  std::unordered_map<std::string, uri::ProxyChainSpec> chains;
  for (const auto& upstream : *config.upstreams) {
    if (auto chain = uri::parse_proxy_chain(upstream.uri)) {
      chains.insert_or_assign(upstream.id, std::move(*chain));
    }
  }
  // A group is capable if at least one member's parsed chain is classified as UDP-capable. Members
  // with no parsed chain count as incapable.
  std::unordered_map<std::string, bool> capable;
  for (const auto& group : *config.upstream_groups) {
    bool flag = false;
    for (const auto& member : group.members) {
      const auto it = chains.find(member);
      if (it != chains.end() && core::classify_upstream_chain(it->second.hops).is_udp_supported()) {
        flag = true;
        break;
      }
    }
    capable.insert_or_assign(group.id, flag);
  }
  // An unknown group id counts as incapable. When UDP listeners exist, a rule naming a missing
  // group gets this message as well as the unknown-group one.
  auto is_capable = [&](const std::string& group) {
    const auto it = capable.find(group);
    return it != capable.end() && it->second;
  };
  const bool udp_listeners =
      config.listeners &&
      std::any_of(config.listeners->begin(), config.listeners->end(), listener_accepts_udp);
  if (!udp_listeners) return;

  if (config.rules) {
    for (std::size_t i = 0; i < config.rules->size(); ++i) {
      const auto& rule = (*config.rules)[i];
      if (!rule.upstream_group) continue;
      // A rule without a match expression is treated as able to match UDP.
      const bool could_match = !rule.match || matcher_could_match_udp(*rule.match);
      if (could_match && !is_capable(*rule.upstream_group)) {
        out.add(rule_site(i, rule).key("upstream_group"),
                fmt::format("upstream group '{}' contains no UDP-capable upstreams but is "
                            "referenced by a rule that could match UDP traffic",
                            *rule.upstream_group));
      }
    }
  }
  if (config.routing && config.routing->default_) {
    const std::string& target = *config.routing->default_;
    // direct and reject use no upstream, so they need no capability.
    if (target != "direct" && target != "reject" && !is_capable(target)) {
      out.add("routing.default",
              fmt::format("upstream group '{}' contains no UDP-capable upstreams but is the "
                          "default route while UDP listeners exist",
                          target));
    }
  }
}

// A client whose server is unreachable waits `reconnect_initial`, then
// doubles the wait up to `reconnect_max`: either at zero would reconnect in
// a tight loop.
void validate_reverse_clients(const std::vector<model::ReverseClientConfig>& clients,
                              Collector& out) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto c =
        ConfigSite::named(fmt::format("reverse_clients[{}]", i), "reverse client", clients[i].id);
    // whole_millis skips unreadable text, so a delay that does not parse is not reported here.
    out.whole_millis(clients[i].reconnect_initial, c.key("reconnect_initial"));
    out.whole_millis(clients[i].reconnect_max, c.key("reconnect_max"));
  }
}

// Runs the section checks in a fixed order, and errors come back in that order. Only version 1 is
// accepted, and an absent version passes.
std::vector<ConfigError> validate_config(const ConfigFile& config, HostRegexCache* regexes) {
  std::vector<ConfigError> errors;
  Collector out(errors);
  if (config.version && *config.version != 1) {
    errors.push_back(ConfigError::unsupported_version(*config.version));
  }
  if (config.listeners) validate_listeners(*config.listeners, out);
  if (config.upstreams) validate_upstreams(*config.upstreams, out);
  if (config.upstream_groups) validate_groups(config, out);
  if (config.rules) validate_rules(config, errors, regexes);
  if (const auto& timeouts = config.timeouts) {
    // Top-level keys use a site with no record name.
    out.duration(timeouts->handshake, {"timeouts.handshake", {}});
    out.duration(timeouts->connect, {"timeouts.connect", {}});
  }
  if (const auto& process = config.process) {
    if (process->log_level && !one_of(*process->log_level, kLogLevels)) {
      out.add("process.log_level", fmt::format("unknown log level: {}", *process->log_level));
    }
    out.duration(process->shutdown_grace, {"process.shutdown_grace", {}});
  }
  if (config.admin) validate_admin(*config.admin, out);
  if (config.reverse_clients) validate_reverse_clients(*config.reverse_clients, out);
  // The default route must be direct, reject or the id of an existing group.
  if (config.routing && config.routing->default_) {
    const std::string& target = *config.routing->default_;
    const bool known_group =
        config.upstream_groups &&
        std::any_of(config.upstream_groups->begin(), config.upstream_groups->end(),
                    [&](const model::UpstreamGroupConfig& group) { return group.id == target; });
    if (target != "direct" && target != "reject" && !known_group) {
      out.add("routing.default", fmt::format("unknown upstream group or action: {}", target));
    }
  }
  // Runs last, even when earlier checks found errors, and appends after them.
  validate_upstream_transport(config, errors);
  return errors;
}

// ---- security review -------------------------------------------------------

std::vector<ConfigWarning> validate_config_security(const ConfigFile& config) {
  std::vector<ConfigWarning> warnings;
  if (config.listeners) {
    const auto& listeners = *config.listeners;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      const auto& listener = listeners[i];
      // A listener counts as authenticated if it has an auth, shadowsocks or trojan section,
      // whatever protocols it lists.
      const bool authenticated = listener.auth || listener.shadowsocks || listener.trojan;
      if (!authenticated && !is_loopback_bind(listener.bind)) {
        warnings.push_back(ConfigWarning{
            fmt::format("listeners[{}].bind", i),
            fmt::format("listener '{}' binds to {} without authentication \u2014 this may expose "
                        "the proxy to untrusted networks",
                        listener.name, listener.bind)});
      }
      // SOCKS4 has no password: its clients are served without credentials.
      if (listener.auth &&
          std::ranges::find(listener.protocols, "socks4") != listener.protocols.end()) {
        warnings.push_back(ConfigWarning{
            fmt::format("listeners[{}].protocols", i),
            fmt::format("listener '{}' requires authentication but also accepts socks4, which "
                        "carries no password — SOCKS4 clients are served without "
                        "credentials",
                        listener.name)});
      }
    }
  }
  // Any admin bind off loopback gets a warning; an absent bind does not.
  if (config.admin && config.admin->bind && !is_loopback_bind(*config.admin->bind)) {
    warnings.push_back(ConfigWarning{
        "admin.bind",
        fmt::format("admin server binds to {} without authentication \u2014 this may expose "
                    "admin endpoints to untrusted networks",
                    *config.admin->bind)});
  }
  if (config.reverse_servers) {
    const auto& servers = *config.reverse_servers;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto& server = servers[i];
      // A reverse server needs a username plus either a password or password_env.
      const bool authenticated =
          server.auth_username && (server.auth_password || server.auth_password_env);
      if (!authenticated && !is_loopback_bind(server.control_bind)) {
        warnings.push_back(ConfigWarning{
            fmt::format("reverse_servers[{}].control_bind", i),
            fmt::format("reverse server '{}' control channel binds to {} without authentication "
                        "\u2014 any client can connect and request proxying",
                        server.id, server.control_bind)});
      }
    }
  }
  return warnings;
}

}  // namespace wayvane::config
