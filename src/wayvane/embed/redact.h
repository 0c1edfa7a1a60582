// The redacted rendering of a configuration text: the text read as a generic
// TOML value, credentials masked in place, and the value written back as a
// TOML document. Tables are sorted maps, so every table's keys come out in
// ascending byte order; comments and the original layout are gone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/embed/error.h"

namespace wayvane::embed {

struct TomlValue {
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

  Kind kind = Kind::Table;
  std::string text;  // String: the value; DateTime: the literal as written
  std::int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;
  std::vector<TomlValue> items;            // Array
  std::map<std::string, TomlValue> table;  // Table

  static TomlValue string(std::string text) {
    TomlValue value;
    value.kind = Kind::String;
    value.text = std::move(text);
    return value;
  }
};

// Reads `text` as a generic TOML document. On failure: the reader's text.
std::expected<TomlValue, std::string> read_toml_value(std::string_view text);

// Masks credentials in place, recursively. A table entry whose key,
// lower-cased in ASCII, is one of "token", "secret", "apikey", "api_key",
// "password", "secret_ref", "credentials", "password_env", "auth_password",
// "auth_password_env" and whose value is a string becomes "****"; any other
// value is redacted recursively. Every string goes through
// redact_uri_userinfo.
void redact_toml_value_inner(TomlValue& value);

// A proxy URI's user information masked: for a known scheme ("ss", "h2",
// "ws", "wss", "raw", "http", "unix", "https", "redir", "socks5", "socks4",
// "trojan", "tunnel", or any '+'-joined compound of the proxy-chain scheme
// words such as "socks5+tls", "socks4a", "shadowsocks"), everything between
// "://" and the last '@' outside square brackets becomes "****:****".
// Other strings come back unchanged.
std::string redact_uri_userinfo(std::string_view text);

// `value` (a table) written as a TOML document that reads back as the same
// value. Plain entries of a table come before its sub-tables and arrays of
// tables, each group in key order.
std::expected<std::string, WayvaneError> render_toml_document(const TomlValue& value);

}  // namespace wayvane::embed
