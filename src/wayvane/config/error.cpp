/*
 * Builds ConfigError values through one factory per kind, answers the per-kind accessors and
 * renders the display texts. ConfigSite carries a key path and an optional record label down the
 * document and turns a message into a located Validation error. Validation errors keep a list of
 * location and message pairs, so that combined() and join_errors can place many failures under a
 * single "configuration error at " prefix.
 */
#include "wayvane/config/error.h"

namespace wayvane::config {

ConfigError ConfigError::read(std::string text) {
  ConfigError error(Kind::Read);
  error.message_ = std::move(text);
  return error;
}

// The message is copied out before the error is moved into parse_, so message() still answers
// after the move.
ConfigError ConfigError::parse(toml::ReadError reader_error) {
  ConfigError error(Kind::Parse);
  error.message_ = reader_error.message();
  error.parse_.emplace(std::move(reader_error));
  return error;
}

// message_ stays empty here; message() and location() read the single located entry instead.
ConfigError ConfigError::validation(std::string location, std::string message) {
  ConfigError error(Kind::Validation);
  error.located_.push_back(Located{std::move(location), std::move(message)});
  return error;
}

// An empty list yields a Validation error with no entries. For [V(a, m1), V(b, m2)] the result
// renders "configuration error at a: m1; b: m2".
ConfigError ConfigError::combined(std::vector<ConfigError> errors) {
  ConfigError error(Kind::Validation);
  for (auto& each : errors) {
    // A non-Validation error returns at once, and entries gathered from earlier errors are
    // dropped.
    if (each.kind() != Kind::Validation) return std::move(each);
    for (auto& located : each.located_) error.located_.push_back(std::move(located));
  }
  return error;
}

ConfigError ConfigError::unsupported_version(std::uint32_t version) {
  ConfigError error(Kind::UnsupportedVersion);
  error.version_ = version;
  return error;
}

ConfigError::Kind ConfigError::kind() const { return kind_; }
const std::string& ConfigError::message() const {
  return located_.empty() ? message_ : located_.front().message;
}
const std::string& ConfigError::location() const {
  // A function-local static, so the returned reference stays valid after the call.
  static const std::string kNone;
  return located_.empty() ? kNone : located_.front().location;
}
const toml::ReadError* ConfigError::parse_error() const { return parse_ ? &*parse_ : nullptr; }
std::uint32_t ConfigError::version() const { return version_; }

std::string ConfigError::to_string() const {
  switch (kind()) {
    case Kind::Read:
      return fmt::format("failed to read config file: {}", message_);
    case Kind::Parse:
      return fmt::format("failed to parse TOML: {}", parse_ ? parse_->render() : message_);
    case Kind::Validation:
      return fmt::format("configuration error at {}", located_text());
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported config version: {}", version_);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

std::string ConfigWarning::to_string() const {
  return fmt::format("warning at {}: {}", location, message);
}

std::string ConfigError::located_text() const {
  std::string text;
  for (const auto& [location, message] : located_) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", location, message);
  }
  return text;
}

ConfigSite ConfigSite::named(std::string path, std::string_view kind, std::string_view name) {
  // Example: named("listeners[1]", "listener", "u") gives the record label "listener 'u'".
  return ConfigSite{std::move(path), fmt::format("{} '{}'", kind, name)};
}

ConfigSite ConfigSite::key(std::string_view key) const {
  return ConfigSite{
      key.starts_with('[') ? fmt::format("{}{}", path, key) : fmt::format("{}.{}", path, key),
      record};
}

ConfigError ConfigSite::error(std::string message) const {
  if (record.empty()) return ConfigError::validation(path, std::move(message));
  return ConfigError::validation(path, fmt::format("{}: {}", record, message));
}

// Only the first Validation error renders with its prefix; each later one adds just its located
// text. Errors of other kinds keep their full display form wherever they fall in the list.
std::string join_errors(const std::vector<ConfigError>& errors) {
  std::string joined;
  bool prefixed = false;
  for (const auto& error : errors) {
    if (!joined.empty()) joined += "; ";
    if (error.kind() != ConfigError::Kind::Validation) {
      joined += error.to_string();
    } else if (!prefixed) {
      joined += error.to_string();
      prefixed = true;
    } else {
      joined += error.located_text();
    }
  }
  return joined;
}

}  // namespace wayvane::config
