#include "wayvane/config/file.h"

#include <fmt/format.h>

#include "wayvane/base/file.h"
#include "wayvane/base/text.h"

namespace wayvane::config {

std::expected<std::string, ConfigError> load_bounded_text_file(const std::filesystem::path& path,
                                                               std::string_view label) {
  // A service reloads its file long after it started: the text names the
  // file, which may have been moved or deleted meanwhile.
  auto failed = [&](std::string_view reason) {
    return std::unexpected(ConfigError::read(fmt::format("{}: {}", path.string(), reason)));
  };
  auto data = base::read_bounded_file(path, kMaxConfigFileSize, label);
  if (!data) return failed(data.error());
  if (!base::is_valid_utf8(*data)) return failed("stream did not contain valid UTF-8");
  return std::move(*data);
}

std::optional<ConfigError> oversized_config_text(std::string_view text) {
  if (text.size() <= kMaxConfigFileSize) return std::nullopt;
  return ConfigError::read(base::file_size_error("config", kMaxConfigFileSize));
}

}  // namespace wayvane::config
