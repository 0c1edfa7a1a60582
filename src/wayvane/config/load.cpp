/*
 * Runs the whole load in a fixed order: bounded read, TOML deserialisation, version check,
 * validation, an optional security review, then compilation. The first failing step ends the load
 * with its own error. The plain load and the load with warnings share one pipeline that differs
 * only in whether a warning list is passed.
 */
#include "wayvane/config/load.h"

#include "wayvane/config/file.h"
#include "wayvane/config/model.h"
#include "wayvane/config/validate.h"

namespace wayvane::config {

namespace {

std::expected<RuntimeConfig, ConfigError> run_pipeline(const std::filesystem::path& path,
                                                       std::vector<ConfigWarning>* warnings) {
  auto text = load_bounded_text_file(path, "config");
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = model::ConfigFile::deserialize(*text);
  if (!document) return std::unexpected(ConfigError::parse(std::move(document.error())));
  // An absent version passes; any present value other than 1 stops the load before validation.
  if (document->version && *document->version != 1) {
    return std::unexpected(ConfigError::unsupported_version(*document->version));
  }
  // One cache is shared by validation and compilation, so each host pattern is compiled at most
  // once per load.
  HostRegexCache regexes;
  auto errors = validate_config(*document, &regexes);
  if (!errors.empty()) return std::unexpected(ConfigError::combined(std::move(errors)));
  std::vector<ConfigWarning> collected;
  // The security review runs only when warnings are requested; compilation then appends its own
  // warnings to the same list.
  if (warnings != nullptr) collected = validate_config_security(*document);
  auto compiled = compile_config(*document, warnings != nullptr ? &collected : nullptr, &regexes);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // Assigned only on success, so a failed compilation leaves the caller's vector as it was.
  if (warnings != nullptr) *warnings = std::move(collected);
  return compiled;
}

}  // namespace

std::expected<RuntimeConfig, ConfigError> load_and_validate(const std::filesystem::path& path) {
  return run_pipeline(path, nullptr);
}

std::expected<LoadedConfig, ConfigError> load_and_validate_with_warnings(
    const std::filesystem::path& path) {
  std::vector<ConfigWarning> warnings;
  auto config = run_pipeline(path, &warnings);
  if (!config) return std::unexpected(std::move(config.error()));
  return LoadedConfig{std::move(*config), std::move(warnings)};
}

std::expected<RuntimeConfig, ConfigError> load_and_compile(const std::filesystem::path& path) {
  // Identical to load_and_validate.
  return load_and_validate(path);
}

}  // namespace wayvane::config
