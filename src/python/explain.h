// The configuration and route explainers (explain_config_toml,
// route_explain) and the upstream connect test (test_upstream_connect).
#pragma once

#include <string_view>

#include "pyutil.h"

namespace wayvane::python {

// The configuration explanation of a TOML text: a dict of seven lists in a
// fixed order. The text is parsed without the interpreter lock; null with
// ConfigError "failed to parse TOML: {}" set when it is not TOML.
Ref parse_toml_config(std::string_view text);

extern PyMethodDef explain_config_toml_def;
extern PyMethodDef route_explain_def;
extern PyMethodDef test_upstream_connect_def;

}  // namespace wayvane::python
