// The two result types every configuration step reports through: the error
// that stops a load (`ConfigError`) and the warning that does not
// (`ConfigWarning`). Their display forms are the texts users see.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/config/toml.h"

namespace wayvane::config {

class ConfigError {
 public:
  enum class Kind : std::uint8_t { Read, Parse, Validation, UnsupportedVersion };

  // "failed to read config file: {}" whichever file was read.
  static ConfigError read(std::string text);
  // "failed to parse TOML: {}" around the reader's own rendering.
  static ConfigError parse(toml::ReadError error);
  // "configuration error at {}: {}" (location, then message).
  static ConfigError validation(std::string location, std::string message);
  // "unsupported config version: {}".
  static ConfigError unsupported_version(std::uint32_t version);

  Kind kind() const;
  // Read: the text after the template; Validation: the message; Parse: the
  // reader's message.
  const std::string& message() const;
  // Validation: the dotted location path; empty otherwise.
  const std::string& location() const;
  // Parse: the reader's error; nullptr otherwise.
  const toml::ReadError* parse_error() const;
  // UnsupportedVersion: the version found; 0 otherwise.
  std::uint32_t version() const;

  // The display form.
  std::string to_string() const;

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string location_;  // Validation
  std::string message_;   // Read: the text; Validation: the message
  std::optional<toml::ReadError> parse_;
  std::uint32_t version_ = 0;
};

// Produced by the security review (and the TLS key check of compilation);
// never stops a load.
struct ConfigWarning {
  std::string location;
  std::string message;

  // "warning at {}: {}".
  std::string to_string() const;

  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

// Each error's display form, in order, joined with "; ". The one text of a
// failed validation.
std::string join_errors(const std::vector<ConfigError>& errors);

}  // namespace wayvane::config

template <>
struct fmt::formatter<wayvane::config::ConfigError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::config::ConfigError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<wayvane::config::ConfigWarning> : fmt::formatter<std::string_view> {
  auto format(const wayvane::config::ConfigWarning& warning, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(warning.to_string(), ctx);
  }
};
