// A hand-written writer: the key order of the records and the layout of
// multi-line lists are part of the output, and a generic TOML writer sorts
// keys and chooses its own layout.
#include <fmt/format.h>

#include <string_view>

#include "wayvane/base/text.h"
#include "wayvane/tessal_compat/records.h"

namespace wayvane::tessal_compat {

namespace {

// Accumulates the whole document in `out`. Every call appends, so the order of the calls is the
// order of keys and tables in the output.
class Writer {
 public:
  std::string out;
  // The key of the first value that is not UTF-8 (TOML text must be).
  std::optional<std::string> bad_key;

  // Each table starts after a blank line: header("listeners", true) appends "\n[[listeners]]\n",
  // and header("listeners.auth", false) appends "\n[listeners.auth]\n".
  void header(std::string_view name, bool array) {
    out += array ? fmt::format("\n[[{}]]\n", name) : fmt::format("\n[{}]\n", name);
  }

  void text(std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    quoted(key, value);
    out += '\n';
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  // Booleans are written bare as true or false. Like optional_text and integer, the optional
  // overload writes nothing at all when the value is empty.
  void flag(std::string_view key, bool value) {
    out += fmt::format("{} = {}\n", key, value ? "true" : "false");
  }
  void flag(std::string_view key, const std::optional<bool>& value) {
    if (value) flag(key, *value);
  }
  template <class T>
  void integer(std::string_view key, const std::optional<T>& value) {
    if (value) out += fmt::format("{} = {}\n", key, *value);
  }

  // One item or none on the key's line; two or more over several lines,
  // each indented and followed by a comma.
  void list(std::string_view key, const std::vector<std::string>& items) {
    out += key;
    out += " = [";
    // {} gives `key = []` and {"a"} gives `key = ["a"]`. {"a", "b"} gives `key = [`, then one line
    // per item (4 spaces, the quoted item, a comma), then `]`.
    if (items.size() < 2) {
      if (!items.empty()) quoted(key, items.front());
      out += "]\n";
      return;
    }
    out += '\n';
    for (const auto& item : items) {
      out += "    ";
      quoted(key, item);
      out += ",\n";
    }
    out += "]\n";
  }

 private:
  // Only the first offending key is kept, and the value is still appended. write_config_toml then
  // throws the whole text away.
  void quoted(std::string_view key, std::string_view value) {
    if (!base::is_valid_utf8(value) && !bad_key) bad_key = std::string(key);
    base::append_toml_basic_string(out, value);
  }
};

// The element's plain keys come first, then each present sub-table in a fixed order. A header such
// as [listeners.auth] attaches to the [[listeners]] element opened just before it, so it must
// follow that header and come before the next listener.
void write_listener(Writer& w, const ListenerToml& listener) {
  w.header("listeners", true);
  w.text("name", listener.name);
  w.text("bind", listener.bind);
  w.list("protocols", listener.protocols);
  if (const auto& auth = listener.auth) {
    w.header("listeners.auth", false);
    w.text("type", auth->type);
    w.optional_text("username", auth->username);
    w.optional_text("password", auth->password);
  }
  if (const auto& udp = listener.udp) {
    w.header("listeners.udp", false);
    w.optional_text("mode", udp->mode);
    w.optional_text("bind", udp->bind);
  }
  if (const auto& ss = listener.shadowsocks) {
    w.header("listeners.shadowsocks", false);
    w.text("method", ss->method);
    w.text("password", ss->password);
  }
  if (const auto& trojan = listener.trojan) {
    w.header("listeners.trojan", false);
    w.text("password", trojan->password);
  }
  if (const auto& transparent = listener.transparent) {
    w.header("listeners.transparent", false);
    w.flag("enabled", transparent->enabled);
    w.text("protocol", transparent->protocol);
  }
  if (const auto& unix = listener.unix) {
    w.header("listeners.unix", false);
    w.text("path", unix->path);
    w.flag("unlink_existing", unix->unlink_existing);
  }
  if (const auto& tls = listener.tls) {
    w.header("listeners.tls", false);
    w.text("cert", tls->cert);
    w.optional_text("key", tls->key);
  }
}

void write_document(Writer& w, const ConfigToml& config) {
  w.out += fmt::format("version = {}\n", config.version);
  // With no listeners, an explicit empty array is written so the key is still present.
  if (config.listeners.empty()) w.out += "listeners = []\n";
  for (const auto& listener : config.listeners) write_listener(w, listener);
  for (const auto& upstream : config.upstreams) {
    w.header("upstreams", true);
    w.text("id", upstream.id);
    w.text("uri", upstream.uri);
    // The health sub-table follows id and uri for the same reason as the rules' sub-table: a plain
    // key written after it would land inside [upstreams.health].
    if (upstream.health) {
      w.header("upstreams.health", false);
      w.text("interval", upstream.health->interval);
    }
  }
  for (const auto& group : config.upstream_groups) {
    w.header("upstream_groups", true);
    w.text("id", group.id);
    w.text("scheduler", group.scheduler);
    w.list("members", group.members);
    w.text("fallback", group.fallback);
  }
  for (const auto& rule : config.rules) {
    w.header("rules", true);
    w.text("id", rule.id);
    w.flag("any", rule.any);
    // An empty upstream_group is left out rather than written as "".
    if (!rule.upstream_group.empty()) w.text("upstream_group", rule.upstream_group);
    w.flag("direct", rule.direct);
    // The sub-table goes after the rule's remaining plain keys: a key written
    // after a table header would belong to that table.
    w.optional_text("host_regex", rule.host_regex);
    w.optional_text("reject", rule.reject);
    if (rule.match) {
      w.header("rules.match", false);
      w.text("transport", rule.match->transport);
    }
  }
  for (const auto& server : config.reverse_servers) {
    w.header("reverse_servers", true);
    w.text("id", server.id);
    w.text("control_bind", server.control_bind);
    w.text("external_bind", server.external_bind);
    w.optional_text("auth_username", server.auth_username);
    w.optional_text("auth_password", server.auth_password);
  }
  for (const auto& client : config.reverse_clients) {
    w.header("reverse_clients", true);
    w.text("id", client.id);
    w.text("server_addr", client.server_addr);
    w.optional_text("auth_username", client.auth_username);
    w.optional_text("auth_password", client.auth_password);
    w.integer("parallel_connections", client.parallel_connections);
    w.optional_text("default_target_host", client.default_target_host);
    w.integer("default_target_port", client.default_target_port);
  }
  // Of admin, only the pac sub-table is written. Its header appears whenever admin is present,
  // even when path and proxy are absent.
  if (config.admin) {
    const auto& pac = config.admin->pac;
    w.header("admin.pac", false);
    w.optional_text("path", pac.path);
    w.optional_text("proxy", pac.proxy);
    w.flag("direct_fallback", pac.direct_fallback);
  }
}

}  // namespace

// Writes the whole document, then fails if any quoted value was not UTF-8. The error names only
// the first such key, and the text is dropped.
std::expected<std::string, std::string> write_config_toml(const ConfigToml& config) {
  Writer writer;
  write_document(writer, config);
  if (writer.bad_key) {
    return std::unexpected(fmt::format("the value of '{}' is not UTF-8 text", *writer.bad_key));
  }
  return std::move(writer.out);
}

// Never fails: when writing fails, the fixed text kSerializeFailedToml is returned in its place.
std::string render_config_toml(const ConfigToml& config) {
  auto text = write_config_toml(config);
  return text ? std::move(*text) : std::string(kSerializeFailedToml);
}

}  // namespace wayvane::tessal_compat
