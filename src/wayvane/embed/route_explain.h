// The side-effect-free routing answer for one target under a configuration
// text, and the masking of an upstream URI's user information, both for the
// Python explainers. Nothing here starts a service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wayvane/core/types.h"
#include "wayvane/routing/router.h"

namespace wayvane::embed {

// Reads `toml` with the configuration reader (undeclared and missing keys
// refused; no version check, no validation pass), compiles it, and asks a
// router built from the compiled rules and default route, without upstream
// groups, how a SOCKS5 TCP request to `target` from listener "" with no
// client address and no identity would be routed, at generation 0. The error
// is the full text: "failed to parse TOML: {}" or "failed to compile config:
// {}". Reads only the files that compiling reads; any thread.
std::expected<routing::RouteExplanation, std::string> explain_route(std::string_view toml,
                                                                    const core::TargetAddr& target);

// "scheme://****@rest" when the text after the first "://" has an "@" outside
// square brackets (the last such "@" ends the hidden part); the text unchanged
// otherwise.
std::string mask_uri_userinfo(std::string_view uri);

}  // namespace wayvane::embed
