// The translation of tessal input into this system's configuration: local
// URIs become listeners or reverse-tunnel servers, remote chains upstreams or
// reverse-tunnel clients, option strings settings, warnings and block rules;
// groups and rules are derived, and the whole is written as TOML. Pure apart
// from reading a rule file that an option names; runs on the caller's thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/tessal_compat/error.h"
#include "wayvane/tessal_compat/uri.h"
#include "wayvane/tessal_compat/warnings.h"

namespace wayvane::tessal_compat {

// The only error is an unparsable UDP remote ("udp-remote=..." option);
// everything else that cannot be carried over is an unsupported record and
// the translation goes on. Warnings and records come in the order raised.
std::expected<TranslationOutput, CompatError> translate_from_uris(
    const std::vector<TessalUri>& locals, const std::vector<TessalChain>& remotes,
    const std::vector<std::string>& options);

// The bind address of a "udp-listen" value ("0.0.0.0:0" when nothing usable).
std::string parse_udp_listen_addr(std::string_view value);

// A hop as a URI of this system's proxy-chain grammar: "socks4a" becomes
// "socks4", "https" becomes "http+tls", credentials and the "rule" value
// percent-encoded (also '_'), so that the grammar reads back the same
// credentials and rule; "rules_file" is dropped. The endpoint is written as
// it is: hosts that would not read back are refused before this is called.
std::string build_config_uri(const TessalUri& uri);

// Every byte except ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace wayvane::tessal_compat
