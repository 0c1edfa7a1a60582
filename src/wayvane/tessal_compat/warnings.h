// What a translation answers: the generated configuration text, the warnings
// (carried over with a caveat) and the unsupported features (not carried over
// at all), each list in the order its records were raised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wayvane::tessal_compat {

// `code` is a short kebab-case word naming the kind ("credential-in-toml");
// `message` is the sentence for the user.
struct CompatWarning {
  std::string code;
  std::string message;
  friend bool operator==(const CompatWarning&, const CompatWarning&) = default;
};

// Same shape as a warning; `code` names the feature ("ssh-listener").
struct UnsupportedFeature {
  std::string code;
  std::string message;
  friend bool operator==(const UnsupportedFeature&, const UnsupportedFeature&) = default;
};

struct TranslationOutput {
  std::string toml;
  std::vector<CompatWarning> warnings;
  std::vector<UnsupportedFeature> unsupported;

  // Everything was carried over (warnings do not change that).
  bool complete() const { return unsupported.empty(); }

  // Appends a record; the output is taken and given back so calls chain.
  friend TranslationOutput with_warning(TranslationOutput output, std::string_view code,
                                        std::string_view message) {
    output.warnings.push_back({std::string(code), std::string(message)});
    return output;
  }
  friend TranslationOutput with_unsupported(TranslationOutput output, std::string_view code,
                                            std::string_view message) {
    output.unsupported.push_back({std::string(code), std::string(message)});
    return output;
  }
};

}  // namespace wayvane::tessal_compat
