// Size-bounded reads of the files a configuration names: the configuration
// file itself, the rules file and the TLS certificate and key files.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/config/error.h"

namespace wayvane::config {

// The bound of every text file the loader reads (configuration, rules).
inline constexpr std::size_t kMaxConfigFileSize = 1048576;
// The bound of a TLS certificate or key file.
inline constexpr std::size_t kMaxTlsFileSize = 16 * 1024 * 1024;

// The whole file as UTF-8 text (through base::read_bounded_file, any kind of
// file). Always the Read case on failure, its text the path and the reason:
// "{path}: {description} (os error {n})", "{path}: {label} file exceeds
// maximum size of 1048576 bytes" or "{path}: stream did not contain valid
// UTF-8". Blocking I/O on the calling thread.
std::expected<std::string, ConfigError> load_bounded_text_file(const std::filesystem::path& path,
                                                               std::string_view label);

// The Read error that loading `text` from a configuration file would end in
// for its size alone ("config file exceeds maximum size of 1048576 bytes"),
// or nothing: text handed over in memory is held to the file's bound.
std::optional<ConfigError> oversized_config_text(std::string_view text);

}  // namespace wayvane::config
