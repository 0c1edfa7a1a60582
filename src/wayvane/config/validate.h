// Checks of a parsed configuration document that report every problem at
// once (`validate_config`), the review of endpoints open to other hosts
// without authentication (`validate_config_security`), and the duration
// syntax both of them and compilation share. None of them logs; none of them
// changes the document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wayvane/config/duration.h"
#include "wayvane/config/error.h"
#include "wayvane/config/host_regex_cache.h"
#include "wayvane/config/model.h"
#include "wayvane/uri/uri.h"

namespace wayvane::config {

// Every problem of the document, in a fixed order (version; listeners;
// upstreams; groups; rules; timeouts; process; admin; routing; UDP
// capability), each at the location path of the offending key, followed by
// the name of its record where it has one ("listener 'a': ..."). Empty when
// the document is valid. Never stops early, never fails otherwise. Host
// patterns are compiled through `regexes` when given, so that compilation
// can take them from there.
std::vector<ConfigError> validate_config(const model::ConfigFile& config,
                                         HostRegexCache* regexes = nullptr);

// Checks one match expression whose owner is at `site` (a rule); appends to
// `errors`.
void validate_match_expr(const model::MatchExprConfig& expr, const ConfigSite& site,
                         std::vector<ConfigError>& errors, HostRegexCache* regexes = nullptr);

// "invalid upstream URI: {uri}: {reason}": the URI as written with its
// credentials masked, then the parser's text for why it refused it ("invalid
// port: port cannot be 0").
std::string invalid_upstream_uri(std::string_view uri, const uri::UriParseError& error);

// Refuses routes that may carry UDP while some listener accepts UDP, to
// groups without a UDP-capable member. The last step of validate_config.
void validate_upstream_transport(const model::ConfigFile& config, std::vector<ConfigError>& errors);

// Whether an expression could match UDP traffic (a structural estimate: a
// negation is not applied).
bool matcher_could_match_udp(const model::MatchExprConfig& expr);

// One warning per listener, admin endpoint and reverse-tunnel server that
// binds to a non-loopback address without authentication, and one per
// listener that requires authentication but also accepts SOCKS4 (which
// cannot carry it); listeners first, then admin, then reverse servers.
std::vector<ConfigWarning> validate_config_security(const model::ConfigFile& config);

}  // namespace wayvane::config
