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
  // The one error of a failed validation: every error's location and
  // message, in order, after a single "configuration error at " and joined
  // with "; ". `errors` holds Validation errors only; an error of another
  // case (an unsupported version) is returned alone instead.
  static ConfigError combined(std::vector<ConfigError> errors);
  // "unsupported config version: {}".
  static ConfigError unsupported_version(std::uint32_t version);

  Kind kind() const;
  // Read: the text after the template; Validation: the (first) message;
  // Parse: the reader's message.
  const std::string& message() const;
  // Validation: the (first) dotted location path; empty otherwise.
  const std::string& location() const;
  // Parse: the reader's error; nullptr otherwise.
  const toml::ReadError* parse_error() const;
  // UnsupportedVersion: the version found; 0 otherwise.
  std::uint32_t version() const;

  // The display form.
  std::string to_string() const;

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}

  struct Located {
    std::string location;
    std::string message;
  };
  // "{location}: {message}" of every entry, joined with "; ".
  std::string located_text() const;
  friend std::string join_errors(const std::vector<ConfigError>& errors);

  Kind kind_;
  std::vector<Located> located_;  // Validation: one entry, more when combined
  std::string message_;           // Read: the text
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

// Where in the document a check failed: the key path of a record
// ("listeners[1]") and, for a record that has a name or id, how its users
// know it ("listener 'u'"). An error at a site, or at a key below it,
// renders as "configuration error at listeners[1].unix.path: listener 'u':
// {message}".
struct ConfigSite {
  std::string path;
  std::string record;  // empty for a record without a name

  // `kind` and `name` written as "{kind} '{name}'".
  static ConfigSite named(std::string path, std::string_view kind, std::string_view name);
  // The site of a key (or an index written "[n]") below this one.
  ConfigSite key(std::string_view key) const;
  ConfigError error(std::string message) const;
};

// The display text of `errors` as one failed validation shows it: the
// Validation errors under a single "configuration error at ", each as
// "{location}: {message}", all joined with "; "
// ("configuration error at listeners[0].name: listener 'a': duplicate
// listener name: a; upstreams[1].uri: ..."). An error of another case keeps
// its own display form in its place.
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
