// Record readers driven by record definitions: one definition per record
// (name, keys in declaration order, kind, required, positional default), one
// generic reader for the keyed and positional forms, and the trial reading of
// the untagged match expression.
#include "wayvane/config/model.h"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace wayvane::config::model {
namespace {

using toml::Document;
using toml::Kind;
using toml::Node;
using toml::NodeId;
using toml::ReadError;
using toml::Span;

// Nested match expressions tried deeper than this do not fit. Compilation
// accepts depth 10; this only keeps recursion bounded.
constexpr int kMaxMatchTrialDepth = 64;

constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";
constexpr std::string_view kUntaggedMessage =
    "data did not match any variant of untagged enum MatchExprConfig";

// Reading state of one document: the tree and the first failure. Inside a
// match-expression trial failures only make a shape not fit, so no message
// or position is recorded there.
class Reader {
 public:
  // Keeps a reference to the document, so the Reader must not outlive it.
  explicit Reader(const Document& doc) : doc_(doc) {}

  const Node& node(NodeId id) const { return doc_.node(id); }
  const Document& document() const { return doc_; }
  bool in_trial() const { return trial_depth_ > 0; }
  int trial_depth() const { return trial_depth_; }
  void enter_trial() { ++trial_depth_; }
  void leave_trial() { --trial_depth_; }

  // Records a failure built by `make_message` (called only outside trials).
  template <class F>
  bool fail(F&& make_message) {
    if (!in_trial()) error_.emplace(std::forward<F>(make_message)());
    return false;
  }
  // Both position and add_key are no-ops when no error is recorded or a trial is running.
  void position(std::optional<Span> span) {
    if (error_ && !in_trial()) error_->set_position_if_unset(span);
  }
  void add_key(const std::string& key) {
    if (error_ && !in_trial()) error_->add_key(key);
  }
  bool invalid_type(NodeId value, std::string_view expected) {
    return fail([&] {
      return fmt::format("invalid type: {}, expected {}", toml::describe(doc_, value), expected);
    });
  }
  // Precondition: an error has been recorded. This holds because every false return outside a
  // trial passes through fail.
  ReadError take_error() { return std::move(*error_); }

 private:
  const Document& doc_;
  std::optional<ReadError> error_;
  int trial_depth_ = 0;
};

// ---- record definitions -------------------------------------------------

// Appends the declared tables at `path` and below to `out`.
using TableWalk = void (*)(const std::string& path, std::vector<DeclaredTable>& out);

// One key of record R: its name, the flags, a reader that stores the value into R's member, and
// the walk for nested tables.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  bool positional_default;
  // Bound by field<> to read_member for the concrete member pointer.
  bool (*read)(Reader&, NodeId, R&);
  TableWalk nested;  // null for a key whose value is not a record
};

template <class R>
struct Def {
  static constexpr bool defined = false;
};

// Only types with a Def specialisation that sets defined count as records and reach the generic
// keyed and positional reader.
template <class R>
concept Record = Def<R>::defined;

template <class M>
struct MemberOf;
// Extracts the record type R from a member pointer type T R::*.
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
};

// Flags can be combined; kOptional is the absence of both others.
enum : unsigned { kOptional = 0, kRequired = 1, kPositionalDefault = 2 };

// ---- value readers ------------------------------------------------------

bool read(Reader& r, NodeId v, std::string& out) {
  const Node& n = r.node(v);
  if (n.kind != Kind::String) return r.invalid_type(v, "a string");
  out = n.text;
  return true;
}

bool read(Reader& r, NodeId v, bool& out) {
  const Node& n = r.node(v);
  if (n.kind != Kind::Boolean) return r.invalid_type(v, "a boolean");
  out = n.boolean;
  return true;
}

template <class U>
bool read_unsigned(Reader& r, NodeId v, U& out, std::string_view expected) {
  const Node& n = r.node(v);
  if (n.kind != Kind::Integer) return r.invalid_type(v, expected);
  // Negative values and values above U's maximum both get "invalid value"; 70000 for a u16 field
  // reads "invalid value: ..., expected u16". A non-integer gets "invalid type" instead.
  if (n.integer < 0 || static_cast<std::uint64_t>(n.integer) > std::numeric_limits<U>::max()) {
    return r.fail([&] {
      return fmt::format("invalid value: {}, expected {}", toml::describe(r.document(), v),
                         expected);
    });
  }
  out = static_cast<U>(n.integer);
  return true;
}

bool read(Reader& r, NodeId v, std::uint16_t& out) { return read_unsigned(r, v, out, "u16"); }
bool read(Reader& r, NodeId v, std::uint32_t& out) { return read_unsigned(r, v, out, "u32"); }
// The 64-bit reader is labelled "usize" in its messages.
bool read(Reader& r, NodeId v, std::uint64_t& out) { return read_unsigned(r, v, out, "usize"); }

template <class T>
bool read(Reader& r, NodeId v, std::optional<T>& out) {
  // The value is read into a temporary, so out keeps any earlier content when reading fails.
  T value{};
  if (!read(r, v, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read(Reader& r, NodeId v, std::vector<T>& out) {
  const Node& n = r.node(v);
  if (!n.is_array()) return r.invalid_type(v, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const NodeId item : n.items) {
    // Each element is read in place at the back of the vector; on failure the element's own
    // position is offered before the caller's.
    if (!read(r, item, out.emplace_back())) {
      r.position(r.node(item).position());
      return false;
    }
  }
  return true;
}

bool read(Reader& r, NodeId v, std::optional<Box<MatchExprConfig>>& out);
bool read(Reader& r, NodeId v, MatchExprConfig& out);

// ---- the generic record reader ------------------------------------------

template <class R>
std::string unknown_field(std::string_view key) {
  const auto& fields = Def<R>::fields;
  // Example texts: "unknown field `x`, expected `a` or `b`" for two keys, and "expected one of
  // `a`, `b`, `c`" for more.
  switch (std::size(fields)) {
    case 0:
      return fmt::format("unknown field `{}`, there are no fields", key);
    case 1:
      return fmt::format("unknown field `{}`, expected `{}`", key, fields[0].key);
    case 2:
      return fmt::format("unknown field `{}`, expected `{}` or `{}`", key, fields[0].key,
                         fields[1].key);
    default: {
      std::string list;
      for (const auto& field : fields) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", field.key);
      }
      return fmt::format("unknown field `{}`, expected one of {}", key, list);
    }
  }
}

template <class R>
bool read_keyed(Reader& r, const Node& table, R& out) {
  const auto& fields = Def<R>::fields;
  // seen is a 32-bit mask with one bit per field index, so a record definition may hold at most 32
  // fields; LeafMatcher, the largest here, has 14.
  std::uint32_t seen = 0;
  for (const toml::Entry& entry : table.entries) {
    std::size_t index = 0;
    while (index < std::size(fields) && fields[index].key != entry.key) ++index;
    if (index == std::size(fields)) {
      r.fail([&] { return unknown_field<R>(entry.key); });
      r.position(entry.key_span);
      return false;
    }
    if (!fields[index].read(r, entry.value, out)) {
      // set_position_if_unset keeps the first position recorded, so the innermost failing value
      // wins over the value node, which wins over this key's span.
      r.position(r.node(entry.value).position());
      r.position(entry.key_span);
      // Each enclosing keyed read adds its key as the failure unwinds, so the error gathers the
      // key path.
      r.add_key(entry.key);
      return false;
    }
    seen |= 1u << index;
  }
  // Only the first missing required field, in declaration order, is reported.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (fields[i].required && (seen & (1u << i)) == 0) {
      return r.fail([&] { return fmt::format("missing field `{}`", fields[i].key); });
    }
  }
  return true;
}

template <class R>
std::string length_text() {
  const std::size_t count = std::size(Def<R>::fields);
  // Example: "struct ListenerTlsConfig with 3 elements".
  return fmt::format("struct {} with {} element{}", Def<R>::name, count, count == 1 ? "" : "s");
}

template <class R>
bool read_positional(Reader& r, const Node& array, R& out) {
  const auto& fields = Def<R>::fields;
  // Trials treat surplus elements as no fit; direct reading ignores them.
  if (r.in_trial() && array.items.size() > std::size(fields)) return false;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i >= array.items.size()) {
      // Only positional-default fields may be left out at the end. ["c.pem", "k.pem"] reads as
      // ListenerTlsConfig with alpn defaulted, but ["c.pem"] fails with "invalid length 1,
      // expected struct ListenerTlsConfig with 3 elements".
      if (fields[i].positional_default) continue;
      return r.fail(
          [&] { return fmt::format("invalid length {}, expected {}", i, length_text<R>()); });
    }
    const NodeId item = array.items[i];
    if (!fields[i].read(r, item, out)) {
      r.position(r.node(item).position());
      return false;
    }
  }
  return true;
}

template <Record R>
bool read(Reader& r, NodeId v, R& out) {
  const Node& n = r.node(v);
  bool ok;
  // A record may be written as a table, keyed by name, or as an array, by field order.
  if (n.is_table()) {
    ok = read_keyed(r, n, out);
  } else if (n.is_array()) {
    ok = read_positional(r, n, out);
  } else if (n.is_datetime()) {
    // A datetime value is reported as an unknown field named by kDatetimeKey.
    ok = r.fail([] { return unknown_field<R>(kDatetimeKey); });
  } else {
    ok = r.fail([&] {
      return fmt::format("invalid type: {}, expected struct {}", toml::describe(r.document(), v),
                         Def<R>::name);
    });
  }
  // The record's own position is offered last, so it applies only when no inner position was set.
  if (!ok) r.position(n.position());
  return ok;
}

template <auto Member>
bool read_member(Reader& r, NodeId v, typename MemberOf<decltype(Member)>::record& record) {
  // Dispatches through overload resolution on the member's type, which selects one of the readers
  // above.
  return read(r, v, record.*Member);
}

// The record a key's value is read as, through optional, list and box.
template <class T>
struct ValueRecord {
  using type = T;
};
// These specialisations peel wrappers recursively, so std::optional<std::vector<UpstreamConfig>>
// resolves to UpstreamConfig.
template <class T>
struct ValueRecord<std::optional<T>> : ValueRecord<T> {};
template <class T>
struct ValueRecord<std::vector<T>> : ValueRecord<T> {};
template <class T>
struct ValueRecord<Box<T>> : ValueRecord<T> {};

template <class R>
void walk_tables(const std::string& path, std::vector<DeclaredTable>& out);
void walk_match_tables(const std::string& path, std::vector<DeclaredTable>& out);

template <auto Member>
constexpr auto field(std::string_view key, unsigned flags = kOptional) {
  using R = typename MemberOf<decltype(Member)>::record;
  using Value =
      typename ValueRecord<std::remove_cvref_t<decltype(std::declval<R&>().*Member)>>::type;
  TableWalk nested = nullptr;
  // MatchExprConfig has no Def, so it is checked first and gets the match-table walk instead of a
  // record walk; a key whose value is no record gets no walk.
  if constexpr (std::is_same_v<Value, MatchExprConfig>) {
    nested = &walk_match_tables;
  } else if constexpr (Record<Value>) {
    nested = &walk_tables<Value>;
  }
  return Field<R>{key, (flags & kRequired) != 0, (flags & kPositionalDefault) != 0,
                  &read_member<Member>, nested};
}

}  // namespace

// Definitions are specialisations of Def<R>; the field order is the
// declaration order of the document's keys.
namespace {

template <>
struct Def<AuthConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "AuthConfig";
  // Only type is required, so a table holding just type = "..." reads.
  static constexpr Field<AuthConfig> fields[] = {
      field<&AuthConfig::type>("type", kRequired),
      field<&AuthConfig::username>("username"),
      field<&AuthConfig::password>("password"),
      field<&AuthConfig::password_env>("password_env"),
  };
};

template <>
struct Def<ListenerUdpConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ListenerUdpConfig";
  using R = ListenerUdpConfig;
  static constexpr Field<R> fields[] = {
      field<&R::enabled>("enabled"),
      field<&R::mode>("mode"),
      field<&R::bind>("bind"),
      field<&R::advertise>("advertise"),
      field<&R::idle_timeout>("idle_timeout"),
      field<&R::target_idle_timeout>("target_idle_timeout"),
      field<&R::max_associations>("max_associations"),
      field<&R::max_targets_per_association>("max_targets_per_association"),
      field<&R::max_datagram_size>("max_datagram_size"),
      field<&R::client_pin>("client_pin"),
      field<&R::allow_private_egress>("allow_private_egress"),
      field<&R::max_associations_global>("max_associations_global"),
  };
};

template <>
struct Def<ListenerTlsConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ListenerTlsConfig";
  using R = ListenerTlsConfig;
  static constexpr Field<R> fields[] = {
      field<&R::cert>("cert", kRequired),
      field<&R::key>("key", kRequired),
      field<&R::alpn>("alpn", kPositionalDefault),
  };
};

template <>
struct Def<ShadowsocksListenerConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ShadowsocksListenerConfig";
  using R = ShadowsocksListenerConfig;
  static constexpr Field<R> fields[] = {
      field<&R::method>("method", kRequired),
      field<&R::password>("password", kRequired),
  };
};

template <>
struct Def<ListenerTrojanConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ListenerTrojanConfig";
  using R = ListenerTrojanConfig;
  static constexpr Field<R> fields[] = {
      field<&R::password>("password", kRequired),
      field<&R::fallback>("fallback", kPositionalDefault),
  };
};

template <>
struct Def<TransparentConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "TransparentConfig";
  using R = TransparentConfig;
  static constexpr Field<R> fields[] = {
      field<&R::enabled>("enabled"),
      field<&R::protocol>("protocol"),
  };
};

template <>
struct Def<UnixListenerConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "UnixListenerConfig";
  using R = UnixListenerConfig;
  static constexpr Field<R> fields[] = {
      field<&R::path>("path", kRequired),
      field<&R::unlink_existing>("unlink_existing"),
      field<&R::mode>("mode"),
  };
};

template <>
struct Def<ListenerConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ListenerConfig";
  using R = ListenerConfig;
  // In positional form the first five elements must be present, because connection_limit and auth
  // have no positional default.
  static constexpr Field<R> fields[] = {
      field<&R::name>("name", kRequired),
      field<&R::bind>("bind", kRequired),
      field<&R::protocols>("protocols", kRequired),
      field<&R::connection_limit>("connection_limit"),
      field<&R::auth>("auth"),
      field<&R::udp_enabled>("udp_enabled", kPositionalDefault),
      field<&R::udp>("udp", kPositionalDefault),
      field<&R::tls>("tls", kPositionalDefault),
      field<&R::shadowsocks>("shadowsocks", kPositionalDefault),
      field<&R::trojan>("trojan", kPositionalDefault),
      field<&R::transparent>("transparent", kPositionalDefault),
      field<&R::unix>("unix", kPositionalDefault),
  };
};

template <>
struct Def<HealthConfigToml> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "HealthConfigToml";
  using R = HealthConfigToml;
  static constexpr Field<R> fields[] = {
      field<&R::mode>("mode"),
      field<&R::interval>("interval"),
      field<&R::timeout>("timeout"),
      field<&R::failures_to_unhealthy>("failures_to_unhealthy"),
      field<&R::successes_to_healthy>("successes_to_healthy"),
      field<&R::initial_state>("initial_state"),
  };
};

template <>
struct Def<H2UpstreamConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "H2UpstreamConfig";
  using R = H2UpstreamConfig;
  static constexpr Field<R> fields[] = {
      field<&R::max_concurrent_streams>("max_concurrent_streams"),
      field<&R::pool_size>("pool_size"),
      field<&R::idle_timeout>("idle_timeout"),
      field<&R::keepalive_interval>("keepalive_interval"),
      field<&R::keepalive_timeout>("keepalive_timeout"),
      field<&R::stream_receive_window>("stream_receive_window"),
      field<&R::connection_receive_window>("connection_receive_window"),
      field<&R::max_frame_size>("max_frame_size"),
      field<&R::max_header_list_size>("max_header_list_size"),
  };
};

template <>
struct Def<UpstreamConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "UpstreamConfig";
  using R = UpstreamConfig;
  static constexpr Field<R> fields[] = {
      field<&R::id>("id", kRequired),
      field<&R::uri>("uri", kRequired),
      field<&R::health>("health", kPositionalDefault),
      field<&R::h2>("h2", kPositionalDefault),
  };
};

template <>
struct Def<UpstreamGroupConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "UpstreamGroupConfig";
  using R = UpstreamGroupConfig;
  static constexpr Field<R> fields[] = {
      field<&R::id>("id", kRequired),
      field<&R::scheduler>("scheduler"),
      field<&R::members>("members", kRequired),
      field<&R::fallback>("fallback"),
  };
};

template <>
struct Def<PacConfigToml> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "PacConfigToml";
  using R = PacConfigToml;
  static constexpr Field<R> fields[] = {
      field<&R::path>("path"),
      field<&R::proxy>("proxy", kRequired),
      field<&R::direct_fallback>("direct_fallback"),
      field<&R::direct_hosts>("direct_hosts"),
      field<&R::direct_suffixes>("direct_suffixes"),
  };
};

template <>
struct Def<StaticContentToml> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "StaticContentToml";
  using R = StaticContentToml;
  static constexpr Field<R> fields[] = {
      field<&R::path>("path", kRequired),
      field<&R::content_type>("content_type"),
      field<&R::body>("body"),
  };
};

template <>
struct Def<AdminConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "AdminConfig";
  using R = AdminConfig;
  static constexpr Field<R> fields[] = {
      field<&R::bind>("bind"),
      field<&R::enabled>("enabled"),
      field<&R::metrics>("metrics"),
      field<&R::pac>("pac"),
      field<&R::static_content>("static_content"),
  };
};

template <>
struct Def<ReverseServerConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ReverseServerConfig";
  using R = ReverseServerConfig;
  static constexpr Field<R> fields[] = {
      field<&R::id>("id", kRequired),
      field<&R::control_bind>("control_bind", kRequired),
      field<&R::external_bind>("external_bind", kRequired),
      field<&R::auth_username>("auth_username"),
      field<&R::auth_password>("auth_password"),
      field<&R::auth_password_env>("auth_password_env"),
      field<&R::max_streams>("max_streams"),
      field<&R::heartbeat_interval>("heartbeat_interval"),
  };
};

template <>
struct Def<ReverseClientConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ReverseClientConfig";
  using R = ReverseClientConfig;
  static constexpr Field<R> fields[] = {
      field<&R::id>("id", kRequired),
      field<&R::server_addr>("server_addr", kRequired),
      field<&R::auth_username>("auth_username"),
      field<&R::auth_password>("auth_password"),
      field<&R::auth_password_env>("auth_password_env"),
      field<&R::reconnect_initial>("reconnect_initial"),
      field<&R::reconnect_max>("reconnect_max"),
      field<&R::heartbeat_interval>("heartbeat_interval"),
      field<&R::parallel_connections>("parallel_connections"),
      field<&R::default_target_host>("default_target_host"),
      field<&R::default_target_port>("default_target_port"),
  };
};

template <>
struct Def<ProcessConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ProcessConfig";
  using R = ProcessConfig;
  static constexpr Field<R> fields[] = {
      field<&R::log_format>("log_format"),
      field<&R::log_level>("log_level"),
      field<&R::shutdown_grace>("shutdown_grace"),
  };
};

template <>
struct Def<TimeoutConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "TimeoutConfig";
  using R = TimeoutConfig;
  static constexpr Field<R> fields[] = {
      field<&R::handshake>("handshake"),
      field<&R::connect>("connect"),
  };
};

template <>
struct Def<RoutingConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "RoutingConfig";
  using R = RoutingConfig;
  // The member default_ is read from the key "default", because the key text and the member name
  // are separate.
  static constexpr Field<R> fields[] = {
      field<&R::default_>("default"),
  };
};

template <>
struct Def<LeafMatcher> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "LeafMatcher";
  using R = LeafMatcher;
  static constexpr Field<R> fields[] = {
      field<&R::host_exact>("host_exact"),
      field<&R::host_suffix>("host_suffix"),
      field<&R::host_regex>("host_regex"),
      field<&R::destination_port>("destination_port"),
      field<&R::destination_port_range>("destination_port_range"),
      field<&R::destination_port_set>("destination_port_set"),
      field<&R::destination_cidr>("destination_cidr"),
      field<&R::source_cidr>("source_cidr"),
      field<&R::source_port>("source_port"),
      field<&R::listener>("listener"),
      field<&R::protocol>("protocol"),
      field<&R::identity>("identity"),
      field<&R::transport>("transport"),
      field<&R::reverse_listener>("reverse_listener"),
  };
};

template <>
struct Def<CompositeMatcher> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "CompositeMatcher";
  using R = CompositeMatcher;
  // Every key is optional and positional-default, so an empty table or empty array reads as a
  // composite with nothing set. Because the match trial tries composite first, an empty expression
  // always becomes a composite.
  static constexpr Field<R> fields[] = {
      field<&R::all>("all", kPositionalDefault),
      field<&R::any_of>("any_of", kPositionalDefault),
      field<&R::not_>("not", kPositionalDefault),
  };
};

template <>
struct Def<RuleConfig> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "RuleConfig";
  using R = RuleConfig;
  static constexpr Field<R> fields[] = {
      field<&R::id>("id", kRequired),
      field<&R::host_exact>("host_exact"),
      field<&R::host_suffix>("host_suffix"),
      field<&R::host_regex>("host_regex"),
      field<&R::destination_port>("destination_port"),
      field<&R::any>("any", kPositionalDefault),
      field<&R::match>("match", kPositionalDefault),
      field<&R::direct>("direct"),
      field<&R::upstream_group>("upstream_group"),
      field<&R::reject>("reject"),
  };
};

// ---- match expressions ----------------------------------------------------

// Tries the composite shape, then the leaf, on the same tree. Inner failures
// are never reported; only the outermost expression fails, with one message
// that its caller positions at the `match` value (or key).
bool read(Reader& r, NodeId v, MatchExprConfig& out) {
  const bool outermost = !r.in_trial();
  r.enter_trial();
  bool ok = false;
  // Beyond the depth bound neither shape is tried, so the nested expression simply does not fit
  // and the failure rises to the outermost call.
  if (r.trial_depth() <= kMaxMatchTrialDepth) {
    CompositeMatcher composite;
    // A table with leaf keys fails here on its first unknown field, and an array longer than three
    // elements fails in read_positional, and both then fall through to the leaf reading. The local
    // is discarded on failure, so out is assigned only by a shape that fits.
    if (read(r, v, composite)) {
      out.node = std::move(composite);
      ok = true;
    } else {
      LeafMatcher leaf;
      if (read(r, v, leaf)) {
        out.node = Box<LeafMatcher>(std::move(leaf));
        ok = true;
      }
    }
  }
  r.leave_trial();
  // The depth is decremented before this check, so for the outermost call in_trial is false again
  // and fail records the message.
  if (!ok && outermost) return r.fail([] { return std::string(kUntaggedMessage); });
  return ok;
}

bool read(Reader& r, NodeId v, std::optional<Box<MatchExprConfig>>& out) {
  MatchExprConfig value;
  if (!read(r, v, value)) return false;
  out.emplace(std::move(value));
  return true;
}

template <>
struct Def<ConfigFile> {
  static constexpr bool defined = true;
  static constexpr std::string_view name = "ConfigFile";
  using R = ConfigFile;
  // No key is required, so an empty document reads as a ConfigFile with every member at its
  // default.
  static constexpr Field<R> fields[] = {
      field<&R::version>("version"),
      field<&R::process>("process"),
      field<&R::timeouts>("timeouts"),
      field<&R::listeners>("listeners"),
      field<&R::upstreams>("upstreams"),
      field<&R::upstream_groups>("upstream_groups"),
      field<&R::rules>("rules"),
      field<&R::rules_file>("rules_file"),
      field<&R::routing>("routing"),
      field<&R::admin>("admin"),
      field<&R::reverse_servers>("reverse_servers"),
      field<&R::reverse_clients>("reverse_clients"),
  };
};

// ---- declared tables ------------------------------------------------------

template <class R>
void walk_tables(const std::string& path, std::vector<DeclaredTable>& out) {
  // Records R's keys at path, then descends into each key with a record value, giving paths such
  // as "listeners" and "listeners.udp". Paths carry no array indices, so all elements of a list
  // share one entry.
  DeclaredTable table{path, {}};
  for (const auto& field : Def<R>::fields) table.keys.push_back(field.key);
  out.push_back(std::move(table));
  for (const auto& field : Def<R>::fields) {
    if (field.nested == nullptr) continue;
    field.nested(path.empty() ? std::string(field.key) : fmt::format("{}.{}", path, field.key),
                 out);
  }
}

// The composite keys nest further expressions, which are this same table.
void walk_match_tables(const std::string& path, std::vector<DeclaredTable>& out) {
  // A single entry holds both the composite and the leaf keys. It does not recurse, since the
  // expressions nested under the composite keys are this same table.
  DeclaredTable table{path, {}};
  for (const auto& field : Def<CompositeMatcher>::fields) table.keys.push_back(field.key);
  for (const auto& field : Def<LeafMatcher>::fields) table.keys.push_back(field.key);
  out.push_back(std::move(table));
}

}  // namespace

std::vector<DeclaredTable> declared_tables() {
  std::vector<DeclaredTable> tables;
  // The walk starts at the empty path, which is the document root.
  walk_tables<ConfigFile>("", tables);
  return tables;
}

std::expected<ConfigFile, toml::ReadError> ConfigFile::deserialize(std::string_view text) {
  auto document = toml::parse(text);
  // Parse errors from the TOML layer are returned unchanged.
  if (!document) return std::unexpected(std::move(document.error()));
  Reader reader(*document);
  ConfigFile config;
  if (!read_keyed(reader, document->root(), config)) {
    ReadError error = reader.take_error();
    // Only errors from the record readers get the source text attached here.
    error.attach_document(text);
    return std::unexpected(std::move(error));
  }
  return config;
}

}  // namespace wayvane::config::model
