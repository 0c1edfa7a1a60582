// Test-only views of a configuration document: the records as JSON, and the
// parsed TOML tree in the tagged JSON form of the TOML conformance corpus.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "wayvane/config/model.h"
#include "wayvane/config/toml.h"

namespace wayvane::config {
struct RuntimeConfig;
}

namespace wayvane::config::tools {

// Every present field in declaration order; absent fields are left out. A
// match expression shows as {"composite": {...}} or {"leaf": {...}}.
nlohmann::ordered_json to_json(const model::ConfigFile& config);

// The JSON of the records followed by a line feed, or the rendered read error.
std::string dump_config(std::string_view text);

// {"type": ..., "value": ...} for scalars (date-times as written), objects
// for tables and arrays for arrays.
nlohmann::ordered_json to_tagged_json(const toml::Document& doc, std::string_view text);

// The compiled runtime configuration, every member in declaration order.
// Secrets never appear: passwords show as "<redacted>", TLS files by their
// byte counts, upstream chains in their redacted URI form.
nlohmann::ordered_json to_json(const RuntimeConfig& config);

// The start-up load of `path` (with the security review): {"config": ...,
// "warnings": [...]} followed by a line feed, or the rendered load error.
// `ok` tells which.
std::string dump_compiled(const std::filesystem::path& path, bool& ok);

}  // namespace wayvane::config::tools
