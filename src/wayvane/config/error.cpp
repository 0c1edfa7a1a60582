#include "wayvane/config/error.h"

namespace wayvane::config {

ConfigError ConfigError::read(std::string text) {
  ConfigError error(Kind::Read);
  error.message_ = std::move(text);
  return error;
}

ConfigError ConfigError::parse(toml::ReadError reader_error) {
  ConfigError error(Kind::Parse);
  error.message_ = reader_error.message();
  error.parse_.emplace(std::move(reader_error));
  return error;
}

ConfigError ConfigError::validation(std::string location, std::string message) {
  ConfigError error(Kind::Validation);
  error.location_ = std::move(location);
  error.message_ = std::move(message);
  return error;
}

ConfigError ConfigError::unsupported_version(std::uint32_t version) {
  ConfigError error(Kind::UnsupportedVersion);
  error.version_ = version;
  return error;
}

ConfigError::Kind ConfigError::kind() const { return kind_; }
const std::string& ConfigError::message() const { return message_; }
const std::string& ConfigError::location() const { return location_; }
const toml::ReadError* ConfigError::parse_error() const { return parse_ ? &*parse_ : nullptr; }
std::uint32_t ConfigError::version() const { return version_; }

std::string ConfigError::to_string() const {
  switch (kind()) {
    case Kind::Read:
      return fmt::format("failed to read config file: {}", message_);
    case Kind::Parse:
      return fmt::format("failed to parse TOML: {}", parse_ ? parse_->render() : message_);
    case Kind::Validation:
      return fmt::format("configuration error at {}: {}", location_, message_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported config version: {}", version_);
  }
  return {};
}

std::string ConfigWarning::to_string() const {
  return fmt::format("warning at {}: {}", location, message);
}

std::string join_errors(const std::vector<ConfigError>& errors) {
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i != 0) joined += "; ";
    joined += errors[i].to_string();
  }
  return joined;
}

}  // namespace wayvane::config
