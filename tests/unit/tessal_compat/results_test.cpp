// Warnings into structured diagnostics, the error displays and the order
// kept by the output builders.
#include <gtest/gtest.h>

#include "wayvane/tessal_compat/diagnostics.h"
#include "wayvane/tessal_compat/error.h"
#include "wayvane/tessal_compat/warnings.h"

namespace wayvane::tessal_compat {
namespace {

TEST(StructuredDiagnostic, FromWarning) {
  const struct {
    const char* code;
    std::optional<std::string> flag;
    std::optional<std::string> category;
    std::optional<std::string> hint;
    const char* name;
  } cases[] = {
      {"get-url", "get", "unsupported", "use curl --proxy <proxy-uri> <url>", "unsupported_flag"},
      {"direct-mode", std::nullopt, "compatible_with_warning",
       "add -r <upstream-uri> for proxied connections", "missing_target"},
      {"credential-in-toml", std::nullopt, "compatible_with_warning",
       "use secret sources or environment variables for credentials", "missing_credential"},
      {"rulefile-partial", "rulefile", "compatible_with_warning",
       "configure rules in wayvane TOML [[rules]] with structured matchers", "rulefile_error"},
      {"reuse-connection", "reuse", "intentional_non_parity", std::nullopt, "unsupported_flag"},
      {"ul-no-listener", std::nullopt, "compatible_with_warning", std::nullopt, "missing_target"},
      {"trojan-auto-tls", std::nullopt, std::nullopt, std::nullopt, "unsupported_flag"},
      {"anything-else", std::nullopt, std::nullopt, std::nullopt, "unsupported_flag"},
  };
  for (const auto& c : cases) {
    const CompatWarning warning{c.code, std::string("message of ") + c.code};
    const auto d = StructuredDiagnostic::from_warning(warning);
    EXPECT_EQ(d.message, warning.message) << c.code;
    EXPECT_EQ(d.tessal_flag, c.flag) << c.code;
    EXPECT_EQ(d.category, c.category) << c.code;
    EXPECT_EQ(d.hint, c.hint) << c.code;
    EXPECT_EQ(diagnostic_code_name(d.code), c.name) << c.code;
  }
  // The verbose hint names what this build really reads.
  const auto verbose = StructuredDiagnostic::from_warning({"verbose-mode", "m"});
  ASSERT_TRUE(verbose.hint);
  EXPECT_NE(verbose.hint->find("WAYVANE_LOG=debug"), std::string::npos);
}

TEST(CompatError, Displays) {
  EXPECT_EQ(
      CompatError::invalid_arguments("no local listener specified (use -l or positional args)")
          .to_string(),
      "invalid tessal arguments: no local listener specified (use -l or positional args)");
  EXPECT_EQ(CompatError::missing_argument("-r requires a value").to_string(),
            "missing required argument: -r requires a value");
  EXPECT_EQ(CompatError::unsupported_protocol("ftp").to_string(), "unsupported protocol: ftp");
  EXPECT_EQ(CompatError::invalid_uri("x").to_string(), "invalid URI: x");
}

TEST(TranslationOutput, BuildersKeepOrderAndCopy) {
  TranslationOutput out;
  {
    std::string message = "first";
    out = with_warning(std::move(out), "a", message);
    message = "changed";
  }
  out = with_unsupported(with_warning(std::move(out), "b", "second"), "c", "gone");
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_EQ(out.warnings[0], (CompatWarning{"a", "first"}));
  EXPECT_EQ(out.warnings[1], (CompatWarning{"b", "second"}));
  EXPECT_EQ(out.unsupported, (std::vector<UnsupportedFeature>{{"c", "gone"}}));
  EXPECT_FALSE(out.complete());
}

}  // namespace
}  // namespace wayvane::tessal_compat
