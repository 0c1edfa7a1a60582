/*
 * Parses the proxy-chain URI into a `ProxyChainSpec`. `parse_proxy_chain` splits the text into
 * hops, and `parse_hop` takes each hop in order: scheme, then optional userinfo, then host:port
 * and an optional query, filling one `ProxyHopSpec` through helper functions. The first error
 * stops the whole parse, so no partial chain is ever returned. `RedactedUri::to_string` writes
 * hops back in the same grammar with credentials masked, using `uri_name` for protocol words.
 */
#include "wayvane/uri/uri.h"

#include <algorithm>

#include "wayvane/base/text.h"

namespace wayvane::uri {

// The switch covers every enumerator. The trailing return is reached only by a value outside the
// enum, such as one cast from the integer 8.
std::string_view debug_name(ProtocolSpec protocol) {
  switch (protocol) {
    case ProtocolSpec::Http:
      return "Http";
    case ProtocolSpec::Socks4:
      return "Socks4";
    case ProtocolSpec::Socks5:
      return "Socks5";
    case ProtocolSpec::Shadowsocks:
      return "Shadowsocks";
    case ProtocolSpec::Trojan:
      return "Trojan";
    case ProtocolSpec::Http2:
      return "Http2";
    case ProtocolSpec::WebSocket:
      return "WebSocket";
    case ProtocolSpec::Raw:
      return "Raw";
  }
  return "Unknown";
}

// Aliases are not kept. "ss", "wss", "tunnel" and "socks4a" come back as "shadowsocks", "ws",
// "raw" and "socks4", so a redisplayed chain parses to the same protocols but not always the same
// text.
std::string_view uri_name(ProtocolSpec protocol) {
  switch (protocol) {
    case ProtocolSpec::Http:
      return "http";
    case ProtocolSpec::Socks4:
      return "socks4";
    case ProtocolSpec::Socks5:
      return "socks5";
    case ProtocolSpec::Shadowsocks:
      return "shadowsocks";
    case ProtocolSpec::Trojan:
      return "trojan";
    case ProtocolSpec::Http2:
      return "h2";
    case ProtocolSpec::WebSocket:
      return "ws";
    case ProtocolSpec::Raw:
      return "raw";
  }
  return "unknown";
}

bool ProxyHopSpec::has_protocol(ProtocolSpec protocol) const {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

// The fallback after the switch is reached only for a kind outside the enum.
std::string UriParseError::to_string() const {
  switch (kind_) {
    case Kind::InvalidFormat:
      return "invalid URI format: " + detail_;
    case Kind::UnsupportedProtocol:
      return "unsupported protocol: " + detail_;
    case Kind::MissingHost:
      return "missing host";
    case Kind::InvalidPort:
      return "invalid port: " + detail_;
    case Kind::EmptyHost:
      return "empty host not allowed";
    case Kind::DuplicateHopSeparator:
      return "duplicate hop separator";
  }
  return "invalid URI format: " + detail_;
}

namespace {

// One part of a scheme: a protocol, the TLS marker, or unknown.
struct SchemeWord {
  std::string_view word;
  std::optional<ProtocolSpec> protocol;  // absent for "tls"
};

// Several words map to one protocol, and "tls" sets the flag rather than adding a protocol. The
// words are distinct, so the order of entries does not matter.
constexpr SchemeWord kSchemeWords[] = {
    {"http", ProtocolSpec::Http},
    {"socks4", ProtocolSpec::Socks4},
    {"socks4a", ProtocolSpec::Socks4},
    {"socks5", ProtocolSpec::Socks5},
    {"ss", ProtocolSpec::Shadowsocks},
    {"shadowsocks", ProtocolSpec::Shadowsocks},
    {"trojan", ProtocolSpec::Trojan},
    {"h2", ProtocolSpec::Http2},
    {"ws", ProtocolSpec::WebSocket},
    {"wss", ProtocolSpec::WebSocket},
    {"raw", ProtocolSpec::Raw},
    {"tunnel", ProtocolSpec::Raw},
    {"tls", std::nullopt},
};

// Splits at every `sep`, keeping empty parts.
template <class F>
void for_each_part(std::string_view text, char sep, F&& f) {
  // Every part is passed, even an empty one. For example, "a++b" yields "a", "", "b", and an empty
  // text yields one empty part.
  for (;;) {
    const std::size_t at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Parts are handled left to right. Repeats are appended again, and the first unknown part stops
// the rest. An empty part, as in "http++tls", matches no word and is reported as an unsupported
// protocol with an empty detail. A scheme of "tls" alone adds no protocol and fails as "no
// protocol specified".
std::optional<UriParseError> parse_scheme(std::string_view scheme, ProxyHopSpec& hop) {
  std::optional<UriParseError> error;
  for_each_part(scheme, '+', [&](std::string_view part) {
    if (error) return;
    const auto* word = std::find_if(std::begin(kSchemeWords), std::end(kSchemeWords),
                                    [&](const SchemeWord& w) { return w.word == part; });
    if (word == std::end(kSchemeWords)) {
      error = UriParseError::unsupported_protocol(std::string(part));
    } else if (word->protocol) {
      hop.protocols.push_back(*word->protocol);
    } else {
      hop.tls = true;
    }
  });
  if (error) return error;
  if (hop.protocols.empty()) return UriParseError::invalid_format("no protocol specified");
  return std::nullopt;
}

// The last '@' outside square brackets (the depth saturates at zero).
std::size_t find_userinfo_end(std::string_view rest) {
  // Taking the last '@' lets an unencoded '@' stay in the password. For example, "u:a@b@h:1" gives
  // the userinfo "u:a@b". An '@' inside brackets is ignored.
  std::size_t depth = 0;
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    switch (rest[i]) {
      case '[':
        ++depth;
        break;
      case ']':
        if (depth > 0) --depth;
        break;
      case '@':
        if (depth == 0) found = i;
        break;
      default:
        break;
    }
  }
  return found;
}

std::optional<UriParseError> parse_credentials(std::string_view userinfo, ProxyHopSpec& hop) {
  // The split is at the first ':', so the password may itself contain ':'. For example, "u:" gives
  // the user "u" with an empty password and is accepted, while ":" alone is refused.
  const std::size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) {
    CredentialSpec credentials{percent_decode(userinfo.substr(0, colon)),
                               percent_decode(userinfo.substr(colon + 1))};
    if (credentials.username.empty() && credentials.password.empty()) {
      return UriParseError::invalid_format("empty credentials");
    }
    hop.credentials = std::move(credentials);
    return std::nullopt;
  }
  // Trojan authenticates with a password alone.
  if (!userinfo.empty() && hop.has_protocol(ProtocolSpec::Trojan)) {
    hop.credentials = CredentialSpec{std::string(), percent_decode(userinfo)};
    return std::nullopt;
  }
  return UriParseError::invalid_format("missing ':' in credentials");
}

std::optional<UriParseError> parse_endpoint(std::string_view host_port, ProxyHopSpec& hop) {
  if (host_port.empty()) return UriParseError::missing_host();
  std::string_view host;
  std::string_view port_text;
  // For example, "[::1]:80" gives the host "::1" and the port text "80". An empty pair of
  // brackets, "[]:80", leaves an empty host, which this function does not refuse.
  if (host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return UriParseError::invalid_format("unterminated IPv6 bracket");
    }
    host = host_port.substr(1, close - 1);
    if (close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return UriParseError::invalid_format("expected ':' after IPv6 bracket");
    }
    port_text = host_port.substr(close + 2);
  } else {
    // The split is at the last ':', so "a:b:80" leaves "a:b" as the host and is refused. The
    // message masks any credentials in the echoed text.
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return UriParseError::invalid_format("missing port");
    host = host_port.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      // An '@' inside brackets leaves user information here.
      return UriParseError::invalid_format(
          fmt::format("endpoint '{}' contains multiple ':' separators; use [ipv6]:port form "
                      "for IPv6 literals",
                      base::mask_uri_credentials(host_port)));
    }
    port_text = host_port.substr(colon + 1);
  }
  // A port of 0 passes here. `parse_hop` refuses it only after the endpoint has parsed.
  auto port = parse_port(port_text);
  if (!port) return port.error();
  hop.host = std::string(host);
  hop.port = *port;
  return std::nullopt;
}

// Parts without '=' are skipped, and so is a "rule=" with an empty value. For example,
// "rule=&rule=x" yields "x", and later rules after the first non-empty one are ignored.
std::optional<std::string> find_rule(std::string_view query) {
  std::optional<std::string> rule;
  for_each_part(query, '&', [&](std::string_view part) {
    if (rule) return;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return;
    if (part.substr(0, eq) == "rule" && eq + 1 < part.size()) {
      // Decoded, so that a value may hold '@', '&' or "__" (as "%40", "%26",
      // "%5F%5F") without changing how the rest of the hop reads.
      rule = percent_decode(part.substr(eq + 1));
    }
  });
  return rule;
}

// Returns -1 for any non-hex character, which makes `percent_decode` copy the '%' as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The empty case is caught first so that it gets its own message instead of `parse_uint`'s.
std::expected<std::uint16_t, UriParseError> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(UriParseError::invalid_port("empty port"));
  auto port = base::parse_uint<std::uint16_t>(text);
  if (!port) {
    // A port with anything but digits may be a password whose "@host" was
    // left out ("socks5://user:secret"): it is not shown.
    return std::unexpected(UriParseError::invalid_port(
        fmt::format("{}: {}", base::port_text_for_display(text), port.error().message())));
  }
  return *port;
}

std::string percent_decode(std::string_view text) {
  // Decoded octets stay raw bytes, so a UTF-8 user name percent-encoded in
  // the URI comes out as the same UTF-8 text.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check `i + 2 < size` makes sure both digits exist. A trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%40" gives hi 4 and lo 0, and 4 << 4 | 0 is 0x40, the byte '@'.
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<ProxyHopSpec, UriParseError> parse_hop(std::string_view text) {
  // The scheme ends at the first "://", and everything after the three characters is the endpoint
  // part.
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(UriParseError::invalid_format("missing scheme (expected protocol://)"));
  }
  ProxyHopSpec hop;
  if (auto error = parse_scheme(text.substr(0, scheme_end), hop)) {
    return std::unexpected(std::move(*error));
  }

  std::string_view endpoint = text.substr(scheme_end + 3);
  // The userinfo is removed before the query split, so a '?' inside the credentials cannot start a
  // query.
  if (const std::size_t at = find_userinfo_end(endpoint); at != std::string_view::npos) {
    if (auto error = parse_credentials(endpoint.substr(0, at), hop)) {
      return std::unexpected(std::move(*error));
    }
    endpoint.remove_prefix(at + 1);
  }

  std::optional<std::string_view> query;
  if (const std::size_t q = endpoint.find('?'); q != std::string_view::npos) {
    query = endpoint.substr(q + 1);
    endpoint = endpoint.substr(0, q);
  }
  if (auto error = parse_endpoint(endpoint, hop)) return std::unexpected(std::move(*error));
  // The rule is set only from a query. A query without a usable rule leaves it absent.
  if (query) hop.rule = find_rule(*query);
  // This check runs after `parse_endpoint`, so a malformed endpoint is reported before a zero
  // port.
  if (hop.port == 0) return std::unexpected(UriParseError::invalid_port("port cannot be 0"));
  return hop;
}

std::expected<ProxyChainSpec, UriParseError> parse_proxy_chain(std::string_view text) {
  if (text.empty()) return std::unexpected(UriParseError::invalid_format("empty URI"));

  // "__" separates hops only outside square brackets. The depth is not
  // clamped: after an unmatched ']' no separator is seen until a '[' brings
  // it back to zero.
  std::vector<std::string_view> hop_texts;
  long depth = 0;
  std::size_t start = 0;
  // For example, "a__b" pushes "a" at i=1 and then continues at index 3. A leading "__" pushes an
  // empty first hop, which `parse_hop` then refuses for its missing scheme.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '_' && depth == 0 && i + 1 < text.size() && text[i + 1] == '_') {
      hop_texts.push_back(text.substr(start, i - start));
      ++i;
      start = i + 1;
      depth = 0;
    }
  }
  // A trailing separator does not open an empty last hop.
  if (start < text.size()) hop_texts.push_back(text.substr(start));
  if (hop_texts.empty()) return std::unexpected(UriParseError::invalid_format("no hops found"));

  ProxyChainSpec chain;
  chain.hops.reserve(hop_texts.size());
  // The hop index is zero-based. Only InvalidFormat errors gain the "hop i:" prefix; an
  // unsupported protocol or a bad port is returned without it.
  for (std::size_t i = 0; i < hop_texts.size(); ++i) {
    auto hop = parse_hop(hop_texts[i]);
    if (!hop) {
      if (hop.error().kind() == UriParseError::Kind::InvalidFormat) {
        return std::unexpected(
            UriParseError::invalid_format(fmt::format("hop {}: {}", i, hop.error().detail())));
      }
      return std::unexpected(std::move(hop.error()));
    }
    chain.hops.push_back(std::move(*hop));
  }
  return chain;
}

// "+tls" is always written after all protocols, so "tls+http" redisplays as "http+tls". Any
// credentials, a Trojan password alone included, show as "****:****@". A host containing ':' is
// bracketed again. The rule is printed decoded, not re-encoded, and `sni` is not shown.
std::string RedactedUri::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < hops_.size(); ++i) {
    const ProxyHopSpec& hop = hops_[i];
    if (i != 0) out += "__";
    for (std::size_t p = 0; p < hop.protocols.size(); ++p) {
      if (p != 0) out.push_back('+');
      out += uri_name(hop.protocols[p]);
    }
    if (hop.tls) out += hop.protocols.empty() ? "tls" : "+tls";
    out += "://";
    if (hop.credentials) out += "****:****@";
    if (hop.host.find(':') != std::string::npos) {
      fmt::format_to(std::back_inserter(out), "[{}]:{}", hop.host, hop.port);
    } else {
      fmt::format_to(std::back_inserter(out), "{}:{}", hop.host, hop.port);
    }
    if (hop.rule) fmt::format_to(std::back_inserter(out), "?rule={}", *hop.rule);
  }
  return out;
}

}  // namespace wayvane::uri
