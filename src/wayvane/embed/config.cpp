/*
 * Accepts a TOML configuration only after a size bound, deserialization, a version check,
 * validation and compilation all pass, with each failure turned into a WayvaneError of the
 * caller's kind. from_toml_str runs those checks and keeps only the text. from_toml_file first
 * reads a bounded, UTF-8-checked file, then records its absolute path. to_redacted_toml parses the
 * kept text again, because no parsed form is stored.
 */
#include "wayvane/embed/config.h"

#include <filesystem>

#include "wayvane/base/file.h"
#include "wayvane/base/text.h"
#include "wayvane/config/error.h"
#include "wayvane/config/file.h"
#include "wayvane/config/model.h"
#include "wayvane/config/validate.h"
#include "wayvane/embed/redact.h"

namespace wayvane::embed {

// Checks run in a fixed order, and the first failure ends the call, so a document that is both too
// large and invalid reports only its size.
std::expected<config::RuntimeConfig, WayvaneError> compile_toml_text(std::string_view text,
                                                                     WayvaneError::Kind kind) {
  // A start reads the text back from a file, within the file's bound.
  if (auto oversized = config::oversized_config_text(text)) {
    return std::unexpected(WayvaneError::of(kind, oversized->to_string()));
  }
  auto document = config::model::ConfigFile::deserialize(text);
  if (!document) return std::unexpected(WayvaneError::of(kind, document.error().render()));
  // A missing version passes; only an explicit value other than 1 is refused.
  if (document->version && *document->version != 1) {
    return std::unexpected(WayvaneError::of(
        kind, config::ConfigError::unsupported_version(*document->version).to_string()));
  }
  // One regex cache is shared by validation and compilation, so each host pattern that validation
  // compiled can be reused instead of built twice.
  config::HostRegexCache regexes;
  const auto errors = config::validate_config(*document, &regexes);
  if (!errors.empty()) return std::unexpected(WayvaneError::of(kind, config::join_errors(errors)));
  auto compiled = config::compile_config(*document, nullptr, &regexes);
  if (!compiled) return std::unexpected(WayvaneError::of(kind, compiled.error().to_string()));
  return std::move(*compiled);
}

std::expected<WayvaneConfig, WayvaneError> WayvaneConfig::from_toml_str(std::string_view text) {
  // The compiled result is thrown away; the call only proves that the text compiles before the
  // text is kept.
  auto compiled = compile_toml_text(text, WayvaneError::Kind::Config);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return WayvaneConfig(std::string(text));
}

namespace {

// The whole file, or the error text after "failed to read {}: ". Bounded as
// the start's own read of the file is, so what passes here also loads there.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto text = base::read_bounded_file(path, config::kMaxConfigFileSize, "config");
  // Read errors pass through unchanged so that from_toml_file can put its "failed to read" prefix
  // on them.
  if (!text) return text;
  if (!base::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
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
  // When absolute() fails it yields an empty path, and the path as given is kept instead.
  auto absolute = std::filesystem::absolute(path, ignored);
  config->source_path_ = absolute.empty() ? path : absolute.string();
  return config;
}

std::expected<std::string, WayvaneError> WayvaneConfig::to_redacted_toml() const {
  // The stored text is parsed again on each call; a parse failure here is reported as a Config
  // error.
  auto value = read_toml_value(text_);
  if (!value) return std::unexpected(WayvaneError::config(std::move(value.error())));
  redact_toml_value_inner(*value);
  return render_toml_document(*value);
}

}  // namespace wayvane::embed
