/*
 * Parses tessal proxy URIs and "__"-separated chains into TessalUri and TessalChain records, and
 * renders them back for messages with user information replaced by "****". A fixed scheme table
 * supplies default ports and marks the schemes a chain refuses. parse_tessal_uri strips the
 * "+tls", "+ssl" and "+in" suffixes, looks up the scheme, then splits user information, endpoint
 * and query in that order, with userinfo_end deciding which '@' ends the user information.
 * parse_tessal_chain checks the separators, parses each hop with parse_tessal_uri, and
 * validate_chain_hops then lists the refused hops by index.
 */
#include "wayvane/tessal_compat/uri.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "wayvane/base/text.h"

namespace wayvane::tessal_compat {

namespace {

// One accepted scheme; refused_in_chain marks schemes that validate_chain_hops reports when they
// appear as a hop.
struct SchemeRow {
  std::string_view name;
  std::uint16_t default_port;  // 0: none
  bool refused_in_chain;
};

// Matching is exact and case-sensitive; a name missing here makes parse_tessal_uri fail with
// unsupported_protocol after the suffixes are stripped.
constexpr std::array<SchemeRow, 22> kSchemes{{
    {"ss", 8388, false},     {"shadowsocks", 8388, false},
    {"h2", 80, false},       {"ws", 443, false},
    {"wss", 443, false},     {"http", 80, false},
    {"https", 443, false},   {"trojan", 443, false},
    {"socks4", 1080, false}, {"socks4a", 1080, false},
    {"socks5", 1080, false}, {"ssh", 22, true},
    {"ssr", 0, true},        {"unix", 0, true},
    {"redir", 0, true},      {"direct", 0, true},
    {"raw", 0, false},       {"tunnel", 0, false},
    {"bind", 0, false},      {"listen", 0, false},
    {"rebind", 0, false},    {"backward", 0, false},
}};

// A linear scan; the pointer refers into the constexpr table and so stays valid for the life of
// the program.
const SchemeRow* find_scheme(std::string_view scheme) {
  for (const auto& row : kSchemes) {
    if (row.name == scheme) return &row;
  }
  return nullptr;
}

// Lowercase entries; is_legacy_ss_method lowercases its input before comparing.
constexpr std::array<std::string_view, 9> kLegacyMethods{
    "rc4",         "rc4-md5",     "chacha20-ietf", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",   "aes-256-cfb",
};

// Where the user information ends: the '@' of "user:password@host". The
// host part after it holds no '@' and no '?', so the last '@' is the one,
// whatever comes before it ('[' and '?' belong to a password as much as
// any other character). The exception is a query value written with an '@'
// ("h:1?rule=a@b"): when the last '@' lies inside a "rule" or "rules_file"
// value of a query that follows an endpoint standing on its own, it is part
// of the query, and the user information (if any) ends before that endpoint.
// An endpoint without a host ("://?rule=user:pw@h:1", "://:0?rule=...") does
// not stand on its own: the '@' then ends user information as everywhere
// else, so that a password there is found and never shown.
std::optional<std::size_t> userinfo_end(std::string_view rest) {
  // Example "user:pw@h:1?rule=a@b": the last '@' is inside the rule value, the first '?' follows
  // "h:1", so the loop returns 7, the '@' after "pw".
  const auto last = rest.rfind('@');
  if (last == std::string_view::npos) return std::nullopt;
  // Visits each '?' that stands before the last '@', testing whether that '@' belongs to a query
  // starting there.
  for (auto query = rest.find('?'); query < last; query = rest.find('?', query + 1)) {
    const auto before = rest.substr(0, query);
    const auto inner = before.rfind('@');
    const auto host_part = inner == std::string_view::npos ? before : before.substr(inner + 1);
    // A '?' between the nearer '@' and this one means this '?' lies inside an earlier query value
    // rather than right after an endpoint.
    if (host_part.find('?') != std::string_view::npos) continue;
    // The piece holding the last '@' begins after the last '&' before it, or after this '?' when
    // that '&' belongs to an earlier part of the text.
    const auto amp = rest.substr(0, last).rfind('&');
    const auto piece_start = amp == std::string_view::npos || amp < query ? query + 1 : amp + 1;
    const auto piece = rest.substr(piece_start, last - piece_start);
    const auto key = piece.substr(0, piece.find('='));
    const auto endpoint = parse_endpoint(host_part);
    // key.size() < piece.size() requires an '=' in the piece, so a bare "rule" key without a value
    // does not count.
    if (key.size() < piece.size() && (key == "rule" || key == "rules_file") && endpoint &&
        !endpoint->host.empty()) {
      // No '@' before the endpoint means the URI has no user information at all.
      return inner == std::string_view::npos ? std::nullopt : std::optional(inner);
    }
  }
  return last;
}

}  // namespace

// Unknown schemes and schemes with a zero default port both give nullopt.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  const auto* row = find_scheme(scheme);
  if (row == nullptr || row->default_port == 0) return std::nullopt;
  return row->default_port;
}

// ASCII-only lowercasing, independent of locale, so "AES-128-CFB" matches "aes-128-cfb".
bool is_legacy_ss_method(std::string_view method) {
  std::string lower(method);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::ranges::find(kLegacyMethods, lower) != kLegacyMethods.end();
}

// Splits at the first ':', so a password may hold further colons; with no colon the whole text is
// the password and the username is empty ("tok" gives "" and "tok").
UserInfo parse_userinfo(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Pieces without '=' or with an empty value are skipped, other keys are ignored, and a repeated
// key keeps its last value ("rule=a&rule=b" gives "b").
QueryParams extract_query_params(std::string_view query) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 < piece.size()) {
      const auto key = piece.substr(0, eq);
      const auto value = piece.substr(eq + 1);
      if (key == "rule") params.rule = std::string(value);
      if (key == "rules_file") params.rules_file = std::string(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

// Empty text gives an Endpoint with no host and no port, which parse_tessal_uri treats as an
// endpoint without a default port.
std::expected<Endpoint, CompatError> parse_endpoint(std::string_view text) {
  if (text.empty()) return Endpoint{};
  // A bracketed host requires a port: "[::1]:443" gives host "::1", port 443, while "[::1]" is an
  // error.
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(CompatError::invalid_uri("unterminated IPv6 bracket"));
    }
    const auto after = text.substr(close + 1);
    if (after.empty() || after.front() != ':') {
      return std::unexpected(CompatError::invalid_uri("expected ':' after IPv6 bracket"));
    }
    auto port = base::parse_uint<std::uint16_t>(after.substr(1));
    if (!port) {
      return std::unexpected(
          CompatError::invalid_uri(fmt::format("invalid port: {}", port.error().message())));
    }
    return Endpoint{std::string(text.substr(1, close - 1)), *port};
  }
  // The last ':' separates the port, and text with no ':' has a host but no port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Endpoint{std::string(text), std::nullopt};
  const auto port_text = text.substr(colon + 1);
  auto port = base::parse_uint<std::uint16_t>(port_text);
  if (!port) {
    // A port with anything but digits may be a password whose "@host" was
    // left out ("socks5://user:secret"): it is not shown.
    return std::unexpected(CompatError::invalid_uri(fmt::format(
        "invalid port '{}': {}", base::port_text_for_display(port_text), port.error().message())));
  }
  return Endpoint{std::string(text.substr(0, colon)), *port};
}

// The text after the first '?', if any, and the text before it.
std::pair<std::string_view, std::optional<std::string_view>> cut_query(std::string_view text) {
  // An empty query after a trailing '?' ("h:1?") is present but empty, unlike a URI without any
  // '?'.
  const auto q = text.find('?');
  if (q == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, q), text.substr(q + 1)};
}

std::expected<TessalUri, CompatError> parse_tessal_uri(std::string_view text) {
  // The scheme stands before any '?'.
  const auto sep = cut_query(text).first.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(CompatError::invalid_uri(
        fmt::format("missing scheme in URI: {}", base::mask_uri_credentials(text))));
  }
  TessalUri uri;
  std::string_view scheme = text.substr(0, sep);
  // User information, then host and port up to the query.
  std::string_view rest = text.substr(sep + 3);
  // Suffixes come off the end one at a time, in any order: "socks5+tls+in" gives socks5 with tls
  // and inbound set; each "+in" raises backward_num, and "+ssl" sets both tls and ssl.
  for (;;) {
    if (scheme.ends_with("+tls")) {
      uri.tls = true;
      scheme.remove_suffix(4);
    } else if (scheme.ends_with("+ssl")) {
      uri.tls = true;
      uri.ssl = true;
      scheme.remove_suffix(4);
    } else if (scheme.ends_with("+in")) {
      uri.inbound = true;
      ++uri.backward_num;
      scheme.remove_suffix(3);
    } else {
      break;
    }
  }
  const auto* row = find_scheme(scheme);
  if (row == nullptr)
    return std::unexpected(CompatError::unsupported_protocol(std::string(scheme)));
  uri.scheme = std::string(scheme);

  std::optional<std::string_view> query;
  // Relative paths gain a leading '/' ("tmp/s" becomes "/tmp/s"); a query after the path is still
  // read.
  if (uri.scheme == "unix") {
    // A socket path holds no user information: '@' and ':' are its own.
    std::string_view path;
    std::tie(path, query) = cut_query(rest);
    if (path.empty()) {
      return std::unexpected(
          CompatError::invalid_uri("unix:// URI requires a path (e.g. unix:///tmp/socket)"));
    }
    uri.unix_path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  } else {
    // The user information and its '@' are removed before the endpoint is parsed.
    if (const auto at = userinfo_end(rest)) {
      auto info = parse_userinfo(rest.substr(0, *at));
      uri.username = std::move(info.username);
      uri.password = std::move(info.password);
      rest.remove_prefix(*at + 1);
    }
    std::string_view host_part;
    std::tie(host_part, query) = cut_query(rest);
    auto endpoint = parse_endpoint(host_part);
    if (!endpoint) return std::unexpected(endpoint.error());
    uri.host = std::move(endpoint->host);
    // A default port is applied only when there is a host; schemes with no default get 0.
    if (endpoint->port) {
      uri.port = *endpoint->port;
    } else if (!uri.host.empty()) {
      uri.port = row->default_port;
    }
  }
  if (query) {
    auto params = extract_query_params(*query);
    uri.rule = std::move(params.rule);
    uri.rules_file = std::move(params.rules_file);
  }
  return uri;
}

std::expected<TessalChain, CompatError> parse_tessal_chain(std::string_view text) {
  // Every chain error message carries the whole input passed through base::mask_uri_credentials.
  const auto fail = [&](std::string_view what) {
    return std::unexpected(
        CompatError::invalid_uri(fmt::format("{}: {}", what, base::mask_uri_credentials(text))));
  };
  // Rejected anywhere in the text, including inside passwords and rule values.
  if (text.find_first_of(";,") != std::string_view::npos) {
    return fail(
        "semicolon and comma are not chain separators in tessal; use '__' (double underscore) "
        "to separate hops");
  }
  if (text.size() >= 2 && (text.starts_with("__") || text.ends_with("__"))) {
    return fail("chain URI has leading or trailing '__' separator");
  }
  // Text of exactly "____" is already caught by the leading and trailing check above.
  if (text.size() > 4 && text.find("____") != std::string_view::npos) {
    return fail("chain URI has doubled '____' separator");
  }
  TessalChain chain;
  std::size_t start = 0;
  for (;;) {
    // Any "__" splits, so no hop, password included, can contain a double underscore.
    const auto sep = text.find("__", start);
    const auto piece = text.substr(start, sep == std::string_view::npos ? text.npos : sep - start);
    // An empty input reaches here as an empty first piece.
    if (piece.empty()) return fail("chain URI has empty hop segment");
    auto hop = parse_tessal_uri(piece);
    if (!hop) return std::unexpected(hop.error());
    chain.hops.push_back(std::move(*hop));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return chain;
}

// Each refused hop as its index and scheme, in chain order; an empty result means no hop is
// refused.
std::vector<std::pair<std::size_t, std::string>> validate_chain_hops(const TessalChain& chain) {
  std::vector<std::pair<std::size_t, std::string>> refused;
  for (std::size_t i = 0; i < chain.hops.size(); ++i) {
    const auto* row = find_scheme(chain.hops[i].scheme);
    if (row != nullptr && row->refused_in_chain) refused.emplace_back(i, chain.hops[i].scheme);
  }
  return refused;
}

std::string TessalUri::endpoint_display() const {
  // A host containing ':' is taken as IPv6 and bracketed.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string TessalUri::redacted_display() const {
  if (scheme == "unix") {
    const std::string_view path = unix_path ? std::string_view(*unix_path) : std::string_view("/");
    const auto slash = path.rfind('/');
    const auto dir =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    return fmt::format("unix://{}****", dir);
  }
  // "+ssl" shows as "+tls" and any number of "+in" as one; rule values are shown unmasked.
  std::string out = scheme;
  if (tls) out += "+tls";
  if (inbound) out += "+in";
  out += "://";
  if (username) out += "****:****@";
  out += endpoint_display();
  // Each parameter brings its own '?'.
  if (rule) out += fmt::format("?rule={}", *rule);
  if (rules_file) out += fmt::format("?rules_file={}", *rules_file);
  return out;
}

// Hops are joined with "__", the separator parse_tessal_chain splits on.
std::string TessalChain::redacted_display() const {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += "__";
    out += hops[i].redacted_display();
  }
  return out;
}

}  // namespace wayvane::tessal_compat
