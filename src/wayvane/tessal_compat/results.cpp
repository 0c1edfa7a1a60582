/*
 * Turns compat errors and diagnostic codes into text, and maps a CompatWarning onto a
 * StructuredDiagnostic through a fixed table keyed by warning code. from_warning copies the
 * message, then fills flag, category, hint and code from the first row whose warning_code equals
 * the warning's code. A code with no row, such as trojan-auto-tls or rulefile-backtracking from
 * the translation, leaves those fields at their defaults.
 */
#include <fmt/format.h>

#include <array>

#include "wayvane/tessal_compat/diagnostics.h"
#include "wayvane/tessal_compat/error.h"

namespace wayvane::tessal_compat {

// Every Kind has a case; the return after the switch serves only a value outside the enumerators,
// which yields the bare detail.
std::string CompatError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedProtocol:
      return fmt::format("unsupported protocol: {}", detail_);
    case Kind::InvalidUri:
      return fmt::format("invalid URI: {}", detail_);
    case Kind::InvalidArguments:
      return fmt::format("invalid tessal arguments: {}", detail_);
    case Kind::MissingArgument:
      return fmt::format("missing required argument: {}", detail_);
  }
  return detail_;
}

// Every code has a case; a value outside the enumerators falls back to the first name.
std::string_view diagnostic_code_name(DiagnosticCode code) {
  switch (code) {
    case DiagnosticCode::UnsupportedFlag:
      return "unsupported_flag";
    case DiagnosticCode::MissingTarget:
      return "missing_target";
    case DiagnosticCode::MissingCredential:
      return "missing_credential";
    case DiagnosticCode::RulefileError:
      return "rulefile_error";
  }
  return "unsupported_flag";
}

namespace {

// One row per warning code; a null flag, category or hint becomes an empty optional in the
// diagnostic.
struct DiagnosticRow {
  std::string_view warning_code;
  const char* flag;  // nullptr: none
  const char* category;
  const char* hint;
  DiagnosticCode code;
};

constexpr const char* kRulefileHint =
    "configure rules in wayvane TOML [[rules]] with structured matchers";

// Warning codes are unique in this table, so the first match in from_warning is the only one; the
// two rulefile rows share a single hint.
constexpr std::array<DiagnosticRow, 15> kRows{{
    {"get-url", "get", "unsupported", "use curl --proxy <proxy-uri> <url>",
     DiagnosticCode::UnsupportedFlag},
    {"log-file", "log", "native_equivalent",
     "redirect stderr with shell redirection for file logging", DiagnosticCode::UnsupportedFlag},
    {"scheduler", "scheduler", "compatible_with_warning",
     "use first-available, round-robin, or least-connections", DiagnosticCode::UnsupportedFlag},
    {"test-mode", "test", "native_equivalent", "use 'wayvane upstream test -c <config>'",
     DiagnosticCode::UnsupportedFlag},
    {"direct-mode", nullptr, "compatible_with_warning",
     "add -r <upstream-uri> for proxied connections", DiagnosticCode::MissingTarget},
    {"alive-check", "alive", "native_equivalent", "configure health probes in wayvane TOML",
     DiagnosticCode::UnsupportedFlag},
    {"pac-serving", "pac", "native_equivalent",
     "configure PAC serving in wayvane TOML admin.pac block", DiagnosticCode::UnsupportedFlag},
    {"unknown-flag", nullptr, "unsupported", nullptr, DiagnosticCode::UnsupportedFlag},
    // Events of this build go to standard error when WAYVANE_LOG names a level.
    {"verbose-mode", "verbose", "native_equivalent",
     "set the environment variable WAYVANE_LOG=debug to write debug events to stderr",
     DiagnosticCode::UnsupportedFlag},
    {"system-proxy", "sys", "native_equivalent", "use 'wayvane system-proxy inspect'",
     DiagnosticCode::UnsupportedFlag},
    {"rulefile-read", "rulefile", "compatible_with_warning", kRulefileHint,
     DiagnosticCode::RulefileError},
    {"rulefile-partial", "rulefile", "compatible_with_warning", kRulefileHint,
     DiagnosticCode::RulefileError},
    {"ul-no-listener", nullptr, "compatible_with_warning", nullptr, DiagnosticCode::MissingTarget},
    {"reuse-connection", "reuse", "intentional_non_parity", nullptr,
     DiagnosticCode::UnsupportedFlag},
    {"credential-in-toml", nullptr, "compatible_with_warning",
     "use secret sources or environment variables for credentials",
     DiagnosticCode::MissingCredential},
}};

// nullptr marks a column that the row leaves empty.
std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

StructuredDiagnostic StructuredDiagnostic::from_warning(const CompatWarning& warning) {
  StructuredDiagnostic diagnostic;
  diagnostic.message = warning.message;
  // A linear scan over the fifteen rows, stopped by the break at the first match.
  for (const auto& row : kRows) {
    if (row.warning_code != warning.code) continue;
    diagnostic.tessal_flag = optional_text(row.flag);
    diagnostic.category = optional_text(row.category);
    diagnostic.hint = optional_text(row.hint);
    diagnostic.code = row.code;
    break;
  }
  return diagnostic;
}

}  // namespace wayvane::tessal_compat
