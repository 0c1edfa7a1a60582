// The tessal URI and chain grammar: "scheme[+tls|+ssl|+in...]://[user:pass@]
// host[:port][?rule=..&rules_file=..]" and hops joined by "__". Nothing is
// percent-decoded; scheme names and modifiers are compared byte for byte.
// Every function is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wayvane/tessal_compat/error.h"

namespace wayvane::tessal_compat {

struct TessalUri {
  // One of the 22 scheme names, modifiers removed.
  std::string scheme;
  // As written, without IPv6 brackets; empty for "unix" and when no host is named.
  std::string host;
  // The explicit port; else the scheme's default when `host` is not empty; else 0.
  std::uint16_t port = 0;
  // Present exactly when the authority has an "@" outside brackets (then
  // both are present, possibly empty).
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> rule;
  std::optional<std::string> rules_file;
  // "unix" only: the socket path, always beginning with "/".
  std::optional<std::string> unix_path;
  bool tls = false;  // "+tls" or "+ssl"
  bool ssl = false;  // "+ssl" only
  bool inbound = false;
  std::uint32_t backward_num = 0;  // number of "+in"

  // "host:port", the host in brackets when it contains ':'.
  std::string endpoint_display() const;
  // The URI without user name, password or the way TLS was asked for.
  std::string redacted_display() const;

  friend bool operator==(const TessalUri&, const TessalUri&) = default;
};

struct TessalChain {
  std::vector<TessalUri> hops;  // never empty

  // The hops' redacted displays joined with "__".
  std::string redacted_display() const;

  friend bool operator==(const TessalChain&, const TessalChain&) = default;
};

struct Endpoint {
  std::string host;
  std::optional<std::uint16_t> port;
};

struct UserInfo {
  std::string username;
  std::string password;
};

struct QueryParams {
  std::optional<std::string> rule;
  std::optional<std::string> rules_file;
};

std::expected<TessalUri, CompatError> parse_tessal_uri(std::string_view text);
std::expected<TessalChain, CompatError> parse_tessal_chain(std::string_view text);
// The host-and-port part of an authority.
std::expected<Endpoint, CompatError> parse_endpoint(std::string_view text);
// The first ':' splits; without one the whole text is the password.
UserInfo parse_userinfo(std::string_view text);
QueryParams extract_query_params(std::string_view query);
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);
// Whether a Shadowsocks method is a legacy stream cipher (ASCII case ignored).
bool is_legacy_ss_method(std::string_view method);
// (0-based hop index, scheme) of every hop that cannot stand in a chain.
std::vector<std::pair<std::size_t, std::string>> validate_chain_hops(const TessalChain& chain);

}  // namespace wayvane::tessal_compat
