// The tessal command line: argument strings (without the program name) read
// into locals, remotes and option strings, and their whole translation.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "wayvane/tessal_compat/error.h"
#include "wayvane/tessal_compat/uri.h"
#include "wayvane/tessal_compat/warnings.h"

namespace wayvane::tessal_compat {

struct TessalArgs {
  std::vector<std::string> locals;
  std::vector<std::string> remotes;
  // "key=value" for a flag with a value, a bare key for one without, or an
  // unrecognized argument beginning with "-" copied verbatim.
  std::vector<std::string> options;

  // Fails only for a value flag given as the last argument.
  static std::expected<TessalArgs, CompatError> parse(const std::vector<std::string>& args);

  // One "unknown-flag" warning per option whose key is not a known one.
  std::vector<CompatWarning> unknown_flag_warnings() const;

  // Every local parsed, in order, or the first failure.
  std::expected<std::vector<TessalUri>, CompatError> parse_local_uris() const;

  friend bool operator==(const TessalArgs&, const TessalArgs&) = default;
};

// Parses the URIs (locals first), records the chain hops that cannot be
// chained, requires a local or a UDP listen option, and runs the
// translation; the hop records and unknown-flag warnings go after the
// translation's own.
std::expected<TranslationOutput, CompatError> translate_tessal_args(const TessalArgs& args);

}  // namespace wayvane::tessal_compat
