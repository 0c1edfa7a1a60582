#include "wayvane/config/file.h"

#include "wayvane/base/file.h"
#include "wayvane/base/text.h"

namespace wayvane::config {

std::expected<std::string, ConfigError> load_bounded_text_file(const std::filesystem::path& path,
                                                               std::string_view label) {
  auto data = base::read_bounded_file(path, kMaxConfigFileSize, label);
  if (!data) return std::unexpected(ConfigError::read(std::move(data.error())));
  if (!base::is_valid_utf8(*data)) {
    return std::unexpected(ConfigError::read("stream did not contain valid UTF-8"));
  }
  return std::move(*data);
}

std::optional<ConfigError> oversized_config_text(std::string_view text) {
  if (text.size() <= kMaxConfigFileSize) return std::nullopt;
  return ConfigError::read(base::file_size_error("config", kMaxConfigFileSize));
}

}  // namespace wayvane::config
