/*
 * Reads TOML text into a generic TomlValue tree, masks credentials in it, and writes it back as
 * TOML. convert copies the parser's node graph into owned values, keeping date-times as their
 * source text. redact_toml_value_inner walks tables, arrays and strings, masking values under
 * secret keys and passing every other string to redact_uri_userinfo, which decides by URI scheme.
 * The writer puts each table's plain entries first and then its sub-tables and arrays of tables
 * under dotted header paths, so the output can be read back into the same tree.
 */
#include "wayvane/embed/redact.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "wayvane/base/text.h"
#include "wayvane/config/toml.h"

namespace wayvane::embed {

namespace {

namespace toml = config::toml;

// Recursive over arrays and tables; since table is a std::map, source key order is lost and keys
// come out sorted.
TomlValue convert(const toml::Document& doc, toml::NodeId id, std::string_view text) {
  const toml::Node& node = doc.node(id);
  TomlValue value;
  switch (node.kind) {
    case toml::Kind::String:
      value.kind = TomlValue::Kind::String;
      value.text = node.text;
      break;
    case toml::Kind::Integer:
      value.kind = TomlValue::Kind::Integer;
      value.integer = node.integer;
      break;
    case toml::Kind::Float:
      value.kind = TomlValue::Kind::Float;
      value.number = node.number;
      break;
    case toml::Kind::Boolean:
      value.kind = TomlValue::Kind::Boolean;
      value.boolean = node.boolean;
      break;
    case toml::Kind::OffsetDateTime:
    case toml::Kind::LocalDateTime:
    case toml::Kind::LocalDate:
    case toml::Kind::LocalTime:
      value.kind = TomlValue::Kind::DateTime;
      // The span indexes the text that was parsed, so `text` must be that same text; the literal
      // is kept byte for byte.
      value.text = std::string(text.substr(node.span.start, node.span.end - node.span.start));
      break;
    case toml::Kind::Array:
      value.kind = TomlValue::Kind::Array;
      value.items.reserve(node.items.size());
      for (const toml::NodeId item : node.items) value.items.push_back(convert(doc, item, text));
      break;
    case toml::Kind::Table:
      value.kind = TomlValue::Kind::Table;
      for (const toml::Entry& entry : node.entries) {
        value.table.insert_or_assign(entry.key, convert(doc, entry.value, text));
      }
      break;
  }
  return value;
}

// Compared with the key after ascii_lower, so every entry must be lower-case.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "token",      "secret",      "apikey",       "api_key",       "password",
    "secret_ref", "credentials", "password_env", "auth_password", "auth_password_env",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matched as whole schemes; compound schemes go through kChainSchemeWords instead.
constexpr std::array<std::string_view, 13> kUriSchemes = {
    "ss",    "h2",    "ws",     "wss",    "raw",    "http",   "unix",
    "https", "redir", "socks5", "socks4", "trojan", "tunnel",
};

// The words a proxy-chain scheme is built from, '+'-joined.
constexpr std::array<std::string_view, 13> kChainSchemeWords = {
    "http", "socks4", "socks4a", "socks5", "ss",     "shadowsocks", "trojan",
    "h2",   "ws",     "wss",     "raw",    "tunnel", "tls",
};

bool is_chain_scheme_word(std::string_view word) {
  return std::find(kChainSchemeWords.begin(), kChainSchemeWords.end(), word) !=
         kChainSchemeWords.end();
}

bool is_redacted_scheme(std::string_view scheme) {
  if (std::find(kUriSchemes.begin(), kUriSchemes.end(), scheme) != kUriSchemes.end()) return true;
  // Each '+'-separated word must be a chain word: "socks5+tls" passes; "socks5+foo" and "socks5+"
  // (empty last word) fail.
  for (;;) {
    const std::size_t plus = scheme.find('+');
    if (!is_chain_scheme_word(scheme.substr(0, plus))) return false;
    if (plus == std::string_view::npos) return true;
    scheme.remove_prefix(plus + 1);
  }
}

// ---- writer -------------------------------------------------------------------

bool is_bare_key(std::string_view key) {
  // An empty key cannot be bare, so it is written quoted as "".
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void write_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    // Any other key is quoted, e.g. a.b becomes "a.b", so the dot is not read as a path separator.
    base::append_toml_basic_string(out, key);
  }
}

void write_float(std::string& out, double number) {
  if (std::isnan(number)) {
    // Keeps the sign of NaN, since TOML has both nan and -nan.
    out += std::signbit(number) ? "-nan" : "nan";
  } else if (std::isinf(number)) {
    out += number < 0 ? "-inf" : "inf";
  } else {
    out += toml::format_float(number);
  }
}

void write_inline(std::string& out, const TomlValue& value) {
  switch (value.kind) {
    case TomlValue::Kind::String:
      base::append_toml_basic_string(out, value.text);
      break;
    case TomlValue::Kind::Integer:
      out += fmt::to_string(value.integer);
      break;
    case TomlValue::Kind::Float:
      write_float(out, value.number);
      break;
    case TomlValue::Kind::Boolean:
      out += value.boolean ? "true" : "false";
      break;
    case TomlValue::Kind::DateTime:
      // Date-times are written back as their source text, unquoted.
      out += value.text;
      break;
    case TomlValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const TomlValue& item : value.items) {
        out += first ? "" : ", ";
        first = false;
        write_inline(out, item);
      }
      out += ']';
      break;
    }
    // Reached for tables inside arrays that are not arrays of tables, which are written inline.
    case TomlValue::Kind::Table: {
      if (value.table.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [key, item] : value.table) {
        out += first ? "" : ", ";
        first = false;
        write_key(out, key);
        out += " = ";
        write_inline(out, item);
      }
      out += " }";
      break;
    }
  }
}

// An empty array or one with any non-table item does not count, so it is written inline, e.g. [].
bool is_array_of_tables(const TomlValue& value) {
  return value.kind == TomlValue::Kind::Array && !value.items.empty() &&
         std::all_of(value.items.begin(), value.items.end(),
                     [](const TomlValue& item) { return item.kind == TomlValue::Kind::Table; });
}

bool is_section(const TomlValue& value) {
  return value.kind == TomlValue::Kind::Table || is_array_of_tables(value);
}

std::string path_with(const std::string& path, std::string_view key) {
  std::string out = path;
  // Example: path a and key "b c" give a."b c"; the root path is empty, so no leading dot.
  if (!out.empty()) out += '.';
  write_key(out, key);
  return out;
}

void write_body(std::string& out, const TomlValue& table, const std::string& path);

void write_section_header(std::string& out, std::string_view open, const std::string& path,
                          std::string_view close) {
  // Blank line before every header except at the very start of the document.
  if (!out.empty()) out += '\n';
  out += open;
  out += path;
  out += close;
  out += '\n';
}

// A table under `path`: its header when it has plain entries or nothing at
// all (a table holding only sub-tables is implied by their headers), then its
// body.
void write_table_section(std::string& out, const TomlValue& table, const std::string& path) {
  const bool has_plain = std::any_of(table.table.begin(), table.table.end(),
                                     [](const auto& entry) { return !is_section(entry.second); });
  // Example: {a = {b = {x = 1}}} writes only [a.b]; an empty table still gets its header so it
  // survives reading back.
  if (has_plain || table.table.empty()) write_section_header(out, "[", path, "]");
  write_body(out, table, path);
}

void write_body(std::string& out, const TomlValue& table, const std::string& path) {
  for (const auto& [key, value] : table.table) {
    // Plain entries must come first: after a header, every key = value line belongs to that
    // header's table.
    if (is_section(value)) continue;
    write_key(out, key);
    out += " = ";
    write_inline(out, value);
    out += '\n';
  }
  for (const auto& [key, value] : table.table) {
    if (!is_section(value)) continue;
    const std::string child = path_with(path, key);
    if (value.kind == TomlValue::Kind::Table) {
      write_table_section(out, value, child);
    } else {
      for (const TomlValue& element : value.items) {
        // Each element opens a new [[path]]; its own sub-sections reuse the same path prefix,
        // which TOML attaches to the latest element.
        write_section_header(out, "[[", child, "]]");
        write_body(out, element, child);
      }
    }
  }
}

}  // namespace

std::expected<TomlValue, std::string> read_toml_value(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(document.error().render());
  return convert(*document, toml::Document::kRoot, text);
}

void redact_toml_value_inner(TomlValue& value) {
  switch (value.kind) {
    case TomlValue::Kind::Table:
      for (auto& [key, item] : value.table) {
        // Matching ignores ASCII case, so Password and API_KEY count as secret.
        const std::string lowered = ascii_lower(key);
        const bool secret =
            std::find(kSecretKeys.begin(), kSecretKeys.end(), lowered) != kSecretKeys.end();
        // A secret key holding a table or array is not masked but walked like any other value.
        if (secret && item.kind == TomlValue::Kind::String) {
          item.text = "****";
        } else {
          redact_toml_value_inner(item);
        }
      }
      break;
    case TomlValue::Kind::Array:
      for (TomlValue& item : value.items) redact_toml_value_inner(item);
      break;
    case TomlValue::Kind::String:
      // Strings in arrays and under non-secret keys are masked too; keys themselves are never
      // changed.
      value.text = redact_uri_userinfo(value.text);
      break;
    default:
      break;
  }
}

std::string redact_uri_userinfo(std::string_view text) {
  const std::size_t separator = text.find("://");
  // A string starting with "://" has no scheme and is left alone.
  if (separator == std::string_view::npos || separator == 0) return std::string(text);
  const std::string_view scheme = text.substr(0, separator);
  if (!is_redacted_scheme(scheme)) return std::string(text);
  const std::string_view rest = text.substr(separator + 3);
  std::size_t depth = 0;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '[') {
      ++depth;
    } else if (rest[i] == ']') {
      if (depth > 0) --depth;
    } else if (rest[i] == '@' && depth == 0) {
      at = i;
    }
  }
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}://****:****@{}", scheme, rest.substr(at + 1));
}

std::expected<std::string, WayvaneError> render_toml_document(const TomlValue& value) {
  // Only a table can be a TOML document's root; anything else is an internal error.
  if (value.kind != TomlValue::Kind::Table) {
    return std::unexpected(WayvaneError::internal("a TOML document must be a table"));
  }
  std::string out;
  // Empty root path, so top-level headers have no prefix.
  write_body(out, value, "");
  return out;
}

}  // namespace wayvane::embed
