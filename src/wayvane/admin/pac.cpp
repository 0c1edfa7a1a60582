/*
 * Builds the proxy auto-config script as one string by appending its parts in order: a fixed
 * header, a loop over the direct hosts when there are any, a loop over the direct suffixes when
 * there are any, and the final proxy return. The helpers write straight into the caller's output
 * buffer, sorting list copies and escaping every string literal.
 */
#include "wayvane/admin/pac.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace wayvane::admin {

namespace {

// Escapes only what would end or break a double-quoted literal on one line;
// every other byte (other controls, quotes, UTF-8) passes unchanged.
void append_js_escaped(std::string& out, std::string_view text) {
  // This reserves only the unescaped size; each escape adds one more byte and may grow the buffer
  // again.
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
}

// `["a", "b"]`, sorted by unsigned bytes (std::string compares as unsigned
// char), duplicates kept.
void append_array(std::string& out, const std::vector<std::string>& entries) {
  // The views point into `entries`, so sorting copies no strings and leaves the caller's order
  // unchanged.
  std::vector<std::string_view> sorted(entries.begin(), entries.end());
  std::ranges::sort(sorted);
  out += '[';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    append_js_escaped(out, sorted[i]);
    out += '"';
  }
  out += ']';
}

}  // namespace

std::string generate_pac(const config::PacConfig& pac) {
  std::string out;
  out += "function FindProxyForURL(url, host) {\n";
  out += "  if (isPlainHostName(host)) return \"DIRECT\";\n";
  if (!pac.direct_hosts.empty()) {
    out += "  var directHosts = ";
    append_array(out, pac.direct_hosts);
    out += ";\n";
    out += "  for (var i = 0; i < directHosts.length; i++) {\n";
    // A host matches itself and any name below it: "example.org" matches "a.example.org" through
    // "*.example.org", but not "badexample.org".
    out += "    if (host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i]))\n";
    out += "      return \"DIRECT\";\n";
    out += "  }\n";
  }
  if (!pac.direct_suffixes.empty()) {
    out += "  var directSuffixes = ";
    append_array(out, pac.direct_suffixes);
    out += ";\n";
    out += "  for (var i = 0; i < directSuffixes.length; i++) {\n";
    // A suffix matches only names below it, never the bare suffix itself.
    out += "    if (shExpMatch(host, \"*.\" + directSuffixes[i]))\n";
    out += "      return \"DIRECT\";\n";
    out += "  }\n";
  }
  out += "  return \"PROXY ";
  append_js_escaped(out, pac.proxy);
  if (pac.direct_fallback) out += "; DIRECT";
  out += "\";\n";
  out += "}\n";
  return out;
}

}  // namespace wayvane::admin
