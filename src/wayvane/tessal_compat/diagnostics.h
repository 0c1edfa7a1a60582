// A warning in structured form for the Python tool functions: which tessal
// flag it stems from, its category, what to do instead, and a diagnostic code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/tessal_compat/warnings.h"

namespace wayvane::tessal_compat {

enum class DiagnosticCode : std::uint8_t {
  UnsupportedFlag,    // "unsupported_flag"
  MissingTarget,      // "missing_target"
  MissingCredential,  // "missing_credential"
  RulefileError,      // "rulefile_error"
};

// The display name of a code (snake_case).
std::string_view diagnostic_code_name(DiagnosticCode code);

struct StructuredDiagnostic {
  std::string message;
  // The flag without dashes ("get", "log", ...).
  std::optional<std::string> tessal_flag;
  // "unsupported", "native_equivalent", "compatible_with_warning" or
  // "intentional_non_parity".
  std::optional<std::string> category;
  std::optional<std::string> hint;
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;

  // Reads the warning's code against a fixed table; a code outside it gives
  // no flag, no category, no hint and "unsupported_flag". The message is
  // always copied.
  static StructuredDiagnostic from_warning(const CompatWarning& warning);

  friend bool operator==(const StructuredDiagnostic&, const StructuredDiagnostic&) = default;
};

}  // namespace wayvane::tessal_compat
