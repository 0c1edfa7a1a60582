// The proxy auto-config script served at the configured PAC path.
#pragma once

#include <string>

#include "wayvane/config/compile.h"

namespace wayvane::admin {

// The whole script for `pac`: a `FindProxyForURL(url, host)` that sends
// plain host names, the `direct_hosts` (and every name below them) and the
// names below `direct_suffixes` direct and everything else to "PROXY
// <proxy>", then DIRECT when `direct_fallback` is set. Lines end with a line
// feed. The lists are written sorted by their bytes; every string is escaped
// for a double-quoted JavaScript literal. Pure: nothing is cached or checked.
std::string generate_pac(const config::PacConfig& pac);

}  // namespace wayvane::admin
