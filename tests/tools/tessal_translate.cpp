// Test-only: translates a tessal command line (the arguments) and prints the
// generated configuration on standard output, then each warning and
// unsupported feature on standard error as "<kind> <code>: <message>".
// Exit status 2 and the error's text when the translation fails.
#include <cstdio>
#include <string>
#include <vector>

#include "wayvane/tessal_compat/args.h"

int main(int argc, char** argv) {
  using namespace wayvane::tessal_compat;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = TessalArgs::parse(args);
  auto output =
      parsed ? translate_tessal_args(*parsed)
             : std::expected<TranslationOutput, CompatError>(std::unexpected(parsed.error()));
  if (!output) {
    std::fprintf(stderr, "%s\n", output.error().to_string().c_str());
    return 2;
  }
  std::fwrite(output->toml.data(), 1, output->toml.size(), stdout);
  for (const auto& w : output->warnings) {
    std::fprintf(stderr, "warning %s: %s\n", w.code.c_str(), w.message.c_str());
  }
  for (const auto& u : output->unsupported) {
    std::fprintf(stderr, "unsupported %s: %s\n", u.code.c_str(), u.message.c_str());
  }
  return 0;
}
