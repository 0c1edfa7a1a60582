// The load pipeline from a file path to the runtime configuration: bounded
// read, TOML, version check, validation with every error joined, optional
// security review, compilation. Synchronous; blocks on file I/O.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "wayvane/config/compile.h"
#include "wayvane/config/error.h"

namespace wayvane::config {

struct LoadedConfig {
  RuntimeConfig config;
  // The security review's warnings in its order, then those of compilation.
  std::vector<ConfigWarning> warnings;
};

// Read (label "config"), parse, version check (absent counts as 1),
// validate, compile. A failed validation is one Validation error holding
// every error found (`ConfigError::combined`).
std::expected<RuntimeConfig, ConfigError> load_and_validate(const std::filesystem::path& path);

// The same with the security review after validation, for a service start.
// A compilation failure discards the warnings.
std::expected<LoadedConfig, ConfigError> load_and_validate_with_warnings(
    const std::filesystem::path& path);

}  // namespace wayvane::config
