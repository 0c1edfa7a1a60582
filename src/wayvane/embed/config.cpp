#include "wayvane/embed/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "wayvane/base/text.h"
#include "wayvane/config/error.h"
#include "wayvane/config/model.h"
#include "wayvane/config/validate.h"
#include "wayvane/embed/redact.h"

namespace wayvane::embed {

std::expected<config::RuntimeConfig, WayvaneError> compile_toml_text(std::string_view text,
                                                                     WayvaneError::Kind kind) {
  auto document = config::model::ConfigFile::deserialize(text);
  if (!document) return std::unexpected(WayvaneError::of(kind, document.error().render()));
  if (document->version && *document->version != 1) {
    return std::unexpected(WayvaneError::of(
        kind, config::ConfigError::unsupported_version(*document->version).to_string()));
  }
  config::HostRegexCache regexes;
  const auto errors = config::validate_config(*document, &regexes);
  if (!errors.empty()) return std::unexpected(WayvaneError::of(kind, config::join_errors(errors)));
  auto compiled = config::compile_config(*document, nullptr, &regexes);
  if (!compiled) return std::unexpected(WayvaneError::of(kind, compiled.error().to_string()));
  return std::move(*compiled);
}

std::expected<WayvaneConfig, WayvaneError> WayvaneConfig::from_toml_str(std::string_view text) {
  auto compiled = compile_toml_text(text, WayvaneError::Kind::Config);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return WayvaneConfig(std::string(text));
}

namespace {

// The whole file, or the error text after "failed to read {}: ".
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::expected<WayvaneConfig, WayvaneError> WayvaneConfig::from_toml_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) {
    return std::unexpected(WayvaneError::config(
        fmt::format("failed to read {}: {}", base::debug_quote(path), text.error())));
  }
  auto config = from_toml_str(*text);
  if (!config) return config;
  // Absolute now: the program may change its directory before a SIGHUP.
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  config->source_path_ = absolute.empty() ? path : absolute.string();
  return config;
}

std::expected<std::string, WayvaneError> WayvaneConfig::to_redacted_toml() const {
  auto value = read_toml_value(text_);
  if (!value) return std::unexpected(WayvaneError::config(std::move(value.error())));
  redact_toml_value_inner(*value);
  return render_toml_document(*value);
}

}  // namespace wayvane::embed
