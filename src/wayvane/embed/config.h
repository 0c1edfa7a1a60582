// The embedding layer's configuration: a TOML text proved to read, carry a
// supported version, validate and compile at the moment it was made. Nothing
// parsed is kept; every user (service start, reload) works from the text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/config/compile.h"
#include "wayvane/embed/error.h"

namespace wayvane::embed {

class WayvaneConfig {
 public:
  // Reads `text` as a configuration document, checks the version (absent or
  // 1), validates (every error, joined with "; ") and compiles it, then
  // keeps a copy of the text. Every failure is the Config case. No security
  // review runs here. Blocking: compilation reads the files the document
  // names.
  static std::expected<WayvaneConfig, WayvaneError> from_toml_str(std::string_view text);
  // The whole file, without a size bound, then from_toml_str. A file that
  // cannot be read fails with "failed to read {quoted path}: {OS error}".
  // The configuration remembers the file (made absolute against the current
  // directory), so that a service started from it reloads that file on
  // SIGHUP.
  static std::expected<WayvaneConfig, WayvaneError> from_toml_file(const std::string& path);

  // The text rendered anew as TOML with credentials masked (see redact.h):
  // keys sorted, comments gone.
  std::expected<std::string, WayvaneError> to_redacted_toml() const;

  const std::string& text() const { return text_; }
  // The file the text was read from (absolute, raw bytes); none for text.
  const std::optional<std::string>& source_path() const { return source_path_; }

 private:
  explicit WayvaneConfig(std::string text) : text_(std::move(text)) {}
  std::string text_;
  std::optional<std::string> source_path_;
};

// The checks of from_toml_str, reporting every failure as the case `kind`
// (Config for a new configuration, Reload for a reload), and returning the
// compiled configuration: reader text, "unsupported config version: {}",
// the joined validation text, the compiler's ConfigError text.
std::expected<config::RuntimeConfig, WayvaneError> compile_toml_text(std::string_view text,
                                                                     WayvaneError::Kind kind);

}  // namespace wayvane::embed
