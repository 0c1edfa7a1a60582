#include "explain.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "entry.h"
#include "errors.h"
#include "interrupt.h"
#include "wayvane/config/toml.h"
#include "wayvane/core/types.h"
#include "wayvane/embed/connect_probe.h"
#include "wayvane/embed/route_explain.h"

namespace wayvane::python {

namespace toml = config::toml;

namespace {

// ---- the configuration explanation -------------------------------------------------------

// Reads one parsed document; every lookup answers "absent" for a value of
// another type, so any TOML document can be explained.
class DocumentView {
 public:
  explicit DocumentView(const toml::Document& document) : document_(document) {}

  std::optional<toml::NodeId> find(toml::NodeId table, std::string_view key) const {
    const toml::Node& node = document_.node(table);
    if (!node.is_table()) return std::nullopt;
    for (const toml::Entry& entry : node.entries) {
      if (entry.key == key) return entry.value;
    }
    return std::nullopt;
  }
  bool has(toml::NodeId table, std::string_view key) const { return find(table, key).has_value(); }
  const std::string* text(toml::NodeId table, std::string_view key) const {
    auto id = find(table, key);
    if (!id || document_.node(*id).kind != toml::Kind::String) return nullptr;
    return &document_.node(*id).text;
  }
  bool is_true(toml::NodeId table, std::string_view key) const {
    auto id = find(table, key);
    return id && document_.node(*id).kind == toml::Kind::Boolean && document_.node(*id).boolean;
  }
  // The elements of a top-level array (none when it is absent or no array).
  std::vector<toml::NodeId> elements(std::string_view key) const {
    auto id = find(toml::Document::kRoot, key);
    if (!id || !document_.node(*id).is_array()) return {};
    return document_.node(*id).items;
  }
  // The string items of an array value; nothing when `key` is no array.
  std::optional<std::vector<std::string>> strings(toml::NodeId table, std::string_view key) const {
    auto id = find(table, key);
    if (!id || !document_.node(*id).is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (toml::NodeId item : document_.node(*id).items) {
      if (document_.node(item).kind == toml::Kind::String) out.push_back(document_.node(item).text);
    }
    return out;
  }

 private:
  const toml::Document& document_;
};

Ref string_list(const std::vector<std::string>& items) {
  ListBuilder list;
  for (const std::string& item : items) list.append(to_py(item));
  return list.finish();
}

void set_text(DictBuilder& dict, const DocumentView& view, toml::NodeId table,
              std::string_view key) {
  if (const std::string* value = view.text(table, key)) dict.set(key, to_py(*value));
}

Ref listener_entry(const DocumentView& view, toml::NodeId id) {
  DictBuilder dict;
  set_text(dict, view, id, "name");
  set_text(dict, view, id, "bind");
  if (auto protocols = view.strings(id, "protocols"))
    dict.set("protocols", string_list(*protocols));
  if (view.has(id, "udp")) dict.set("udp_enabled", to_py_bool(true));
  if (view.has(id, "tls")) dict.set("tls", to_py_bool(true));
  if (view.has(id, "transparent")) dict.set("transparent", to_py_bool(true));
  if (auto unix = view.find(id, "unix")) {
    dict.set("unix_socket", to_py_bool(true));
    if (const std::string* path = view.text(*unix, "path")) dict.set("unix_path", to_py(*path));
  }
  return dict.finish();
}

Ref upstream_entry(const DocumentView& view, toml::NodeId id) {
  DictBuilder dict;
  set_text(dict, view, id, "id");
  if (const std::string* uri = view.text(id, "uri")) {
    dict.set("uri", to_py(embed::mask_uri_userinfo(*uri)));
  }
  return dict.finish();
}

Ref group_entry(const DocumentView& view, toml::NodeId id) {
  DictBuilder dict;
  set_text(dict, view, id, "id");
  set_text(dict, view, id, "scheduler");
  if (auto members = view.strings(id, "members")) dict.set("members", string_list(*members));
  return dict.finish();
}

Ref rule_entry(const DocumentView& view, toml::NodeId id) {
  DictBuilder dict;
  set_text(dict, view, id, "id");
  set_text(dict, view, id, "upstream_group");
  if (view.is_true(id, "direct")) {
    dict.set("action", to_py("direct"));
  } else if (const std::string* reason = view.text(id, "reject")) {
    dict.set("action", to_py(fmt::format("reject({})", *reason)));
  } else if (view.has(id, "upstream_group")) {
    dict.set("action", to_py("upstream"));
  }
  if (view.has(id, "match")) {
    dict.set("has_match", to_py_bool(true));
  } else if (view.is_true(id, "any")) {
    dict.set("match_all", to_py_bool(true));
  }
  return dict.finish();
}

Ref pair_entry(const DocumentView& view, toml::NodeId id, std::string_view second) {
  DictBuilder dict;
  set_text(dict, view, id, "id");
  set_text(dict, view, id, second);
  return dict.finish();
}

Ref security_notes(const DocumentView& view) {
  ListBuilder notes;
  for (toml::NodeId id : view.elements("listeners")) {
    if (view.has(id, "auth"))
      notes.append(to_py("listener has plaintext auth credentials in TOML"));
    if (view.has(id, "shadowsocks")) {
      notes.append(to_py("listener has Shadowsocks credentials in TOML"));
    }
  }
  for (toml::NodeId id : view.elements("reverse_servers")) {
    if (view.has(id, "auth_password")) {
      notes.append(to_py("reverse server has plaintext credentials in TOML"));
    }
  }
  for (toml::NodeId id : view.elements("reverse_clients")) {
    if (view.has(id, "auth_password")) {
      notes.append(to_py("reverse client has plaintext credentials in TOML"));
    }
  }
  for (toml::NodeId id : view.elements("listeners")) {
    if (view.has(id, "transparent")) {
      notes.append(to_py("transparent proxy listener requires elevated privileges"));
    }
  }
  return notes.finish();
}

template <class Entry>
Ref entries(const DocumentView& view, std::string_view key, Entry&& entry) {
  ListBuilder list;
  for (toml::NodeId id : view.elements(key)) list.append(entry(view, id));
  return list.finish();
}

PyObject* explain_config_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgBinder binder("explain_config_toml", {"toml_str"}, 1);
  PyObject* bound[1];
  std::string text;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "toml_str", bound[0], text)) {
    return nullptr;
  }
  return parse_toml_config(text).release();
}

// ---- the route explanation ----------------------------------------------------------------

Ref optional_text(const std::optional<std::string>& value) {
  return value ? to_py(*value) : Ref::borrow(Py_None);
}

PyObject* route_explain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("route_explain", {"toml_str", "target"}, 2);
  PyObject* bound[2];
  std::string text;
  std::string target_text;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "toml_str", bound[0], text) ||
      !arg_text(binder, "target", bound[1], target_text)) {
    return nullptr;
  }
  auto target = core::TargetAddr::from_str(target_text);
  if (!target) {
    PyErr_SetString(PyExc_ValueError, fmt::format("invalid target: {}", target.error()).c_str());
    return nullptr;
  }
  auto explanation = without_gil([&] { return embed::explain_route(text, *target); });
  if (!explanation) return raise(config_error, explanation.error());
  // Built without groups: no scheduler, member, selection or chain to show.
  return DictBuilder()
      .set("target", to_py(explanation->target))
      .set("listener", to_py(explanation->listener))
      .set("protocol", to_py(explanation->protocol))
      .set("transport", to_py(explanation->transport))
      .set("matched_rule", to_py(explanation->matched_rule.value_or("default")))
      .set("action", to_py(explanation->action))
      .set("upstream_group", optional_text(explanation->upstream_group))
      .set("scheduler", Ref::borrow(Py_None))
      .set("eligible_upstreams", ListBuilder().finish())
      .set("selected_upstream", Ref::borrow(Py_None))
      .set("chain", Ref::borrow(Py_None))
      .set("generation", to_py_int(explanation->generation))
      .finish()
      .release();
}

// ---- the upstream connect test --------------------------------------------------------------

Ref optional_int(const std::optional<std::uint64_t>& value) {
  return value ? to_py_int(*value) : Ref::borrow(Py_None);
}

PyObject* test_upstream_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const ArgBinder binder("test_upstream_connect", {"uri", "timeout_secs"}, 2);
  PyObject* bound[2];
  std::string uri;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "uri", bound[0], uri)) {
    return nullptr;
  }
  const double seconds = PyFloat_AsDouble(bound[1]);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  auto target = embed::probe_target(uri);
  if (!target) {
    PyErr_SetString(PyExc_ValueError, target.error().c_str());
    return nullptr;
  }
  auto timeout = embed::probe_timeout(seconds);
  if (!timeout) {
    PyErr_SetString(PyExc_ValueError, timeout.error().c_str());
    return nullptr;
  }
  SignalWatch watch;
  embed::ProbeOutcome outcome;
  {
    GilRelease release;
    outcome = embed::probe_connect(*target, *timeout, watch.interrupt(release));
  }
  if (watch.raised()) return nullptr;
  return DictBuilder()
      .set("host", to_py(target->host))
      .set("port", to_py_int(target->port))
      .set("scheme", to_py(target->scheme))
      .set("has_auth", to_py_bool(target->has_auth))
      .set("redacted_uri", to_py(target->redacted_uri))
      .set("connected", to_py_bool(outcome.connected))
      .set("latency_us", optional_int(outcome.latency_us))
      .set("error", optional_text(outcome.error))
      .finish()
      .release();
}

}  // namespace

Ref parse_toml_config(std::string_view text) {
  auto document = without_gil([&] { return toml::parse(text); });
  if (!document) {
    raise(config_error, fmt::format("failed to parse TOML: {}", document.error().render()));
    return {};
  }
  const DocumentView view(*document);
  return DictBuilder()
      .set("listeners", entries(view, "listeners", listener_entry))
      .set("upstreams", entries(view, "upstreams", upstream_entry))
      .set("upstream_groups", entries(view, "upstream_groups", group_entry))
      .set("rules", entries(view, "rules", rule_entry))
      .set("reverse_servers", entries(view, "reverse_servers",
                                      [](const DocumentView& v, toml::NodeId id) {
                                        return pair_entry(v, id, "control_bind");
                                      }))
      .set("reverse_clients", entries(view, "reverse_clients",
                                      [](const DocumentView& v, toml::NodeId id) {
                                        return pair_entry(v, id, "server_addr");
                                      }))
      .set("security_notes", security_notes(view))
      .finish();
}

PyMethodDef explain_config_toml_def =
    method<"explain_config_toml", explain_config_toml>(kFastcall, R"(explain_config_toml(toml_str)
--

Summarise a configuration text without checking it: any TOML document
is read, and the keys known here are reported.

toml_str: a TOML text.

Returns a new dict of lists: "listeners", "upstreams" (user
information in URIs masked), "upstream_groups", "rules",
"reverse_servers", "reverse_clients" (one dict per element), and
"security_notes" (str). Raises ConfigError "failed to parse TOML: ..."
when the text is not TOML.)");
PyMethodDef route_explain_def =
    method<"route_explain", route_explain>(kFastcall, R"~(route_explain(toml_str, target)
--

Which route a configuration's rules give one SOCKS5 TCP connection.

toml_str: a configuration text, read and compiled as a service would
  (its version is not checked).
target: "host:port" (an IPv6 address in square brackets).

Returns a new dict: "target", "listener", "protocol", "transport",
"matched_rule" (a rule id or "default"), "action" ("direct",
"reject(...)" or "upstream group ..."), "upstream_group" (str or None),
"scheduler", "eligible_upstreams", "selected_upstream", "chain" (empty:
no upstream is picked) and "generation" (0). Raises ValueError
"invalid target: ...", ConfigError "failed to parse TOML: ..." or
"failed to compile config: ...".)~");
PyMethodDef test_upstream_connect_def = method<"test_upstream_connect", test_upstream_connect>(
    kFastcall, R"(test_upstream_connect(uri, timeout_secs)
--

Whether the endpoint an upstream URI names accepts a TCP connection,
and how long opening it takes. Only the first endpoint is tried; no
proxy protocol or TLS is spoken and nothing is sent.

uri: an absolute URL ("socks5://host:1080"); without a port the
  scheme's default is used (http 80, https and trojan 443, socks4,
  socks4a and socks5 1080, ss 8388, else 0).
timeout_secs: the time limit of each connection attempt, in seconds.

Returns a new dict: "host", "port", "scheme", "has_auth",
"redacted_uri" (no user information, path or query), "connected",
"latency_us" (int or None) and "error" (str or None). Failures to
resolve or connect are reported there. Raises ValueError "invalid URI:
..." or "URI has no host" (as for "file:///etc/passwd"), and for a
timeout that is negative, not finite or too large.

Blocks without the interpreter lock. On the main thread, Python's
signal handlers run at least every 100 ms meanwhile; when one raises
(KeyboardInterrupt on Ctrl-C) the test stops, its socket is closed, and
that exception propagates (a name lookup under way ends on its own in
the background).)");

}  // namespace wayvane::python
