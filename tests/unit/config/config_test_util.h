// Helpers of the loading, validation and compilation tests: documents from
// text, a scratch directory, and the rendered texts of results.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/config/compile.h"
#include "wayvane/config/error.h"
#include "wayvane/config/model.h"

namespace wayvane::config::testing {

// Parses `text` into a ConfigFile. A refused document records a non-fatal failure showing the text
// and the reader's rendering, then returns a default ConfigFile. The test keeps running, and later
// expectations fail on the empty fields instead of dereferencing an error.
inline model::ConfigFile doc(std::string_view text) {
  auto config = model::ConfigFile::deserialize(text);
  if (!config) {
    ADD_FAILURE() << "document refused:\n" << text << "\n" << config.error().render();
    return {};
  }
  return std::move(*config);
}

// Renders each error with to_string, keeping input order, so whole lists compare with EXPECT_EQ or
// gmock matchers. An empty input gives an empty vector.
inline std::vector<std::string> rendered(const std::vector<ConfigError>& errors) {
  std::vector<std::string> out;
  for (const auto& error : errors) out.push_back(error.to_string());
  return out;
}

// Same as the error overload, applied to warnings.
inline std::vector<std::string> rendered(const std::vector<ConfigWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& warning : warnings) out.push_back(warning.to_string());
  return out;
}

// The rendered compile error of `text`, or "compiled" when it compiled.
inline std::string compile_error(std::string_view text) {
  // If `doc` refused the text, it has already recorded a failure, and this compiles the resulting
  // empty ConfigFile instead.
  auto compiled = compile_config(doc(text));
  return compiled ? std::string("compiled") : compiled.error().to_string();
}

// Returns the compiled RuntimeConfig. On failure it records a non-fatal failure with the error and
// the text, then returns a default RuntimeConfig.
inline RuntimeConfig compile_ok(std::string_view text) {
  auto compiled = compile_config(doc(text));
  if (!compiled) {
    ADD_FAILURE() << "compile failed: " << compiled.error().to_string() << "\n" << text;
    return {};
  }
  return std::move(*compiled);
}

// A fresh directory, removed with its contents at the end of the test.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so after the call `pattern` is the created
  // directory. If it fails, path_ keeps the raw pattern and a failure is recorded.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wayvane-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing out of a destructor. A removal failure
  // is silently dropped.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so that two objects never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes unchanged in binary mode, replacing any file of that name, and returns the
  // full path. A failed write is not reported.
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  // Saves the current value before changing it. A null `value` unsets the variable instead of
  // setting it.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Puts back the saved value, or unsets the name if it was unset when the object was built.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

}  // namespace wayvane::config::testing
