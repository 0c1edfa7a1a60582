// The tessal grammars: the URI and chain grammar, the command line with its
// translation, and the rule-file reader. The first byte picks the grammar.
// Properties: redacted displays do not depend on the credentials, and a
// translation that succeeds is readable TOML.
#include "fuzz_support.h"
#include "wayvane/config/toml.h"
#include "wayvane/tessal_compat/args.h"
#include "wayvane/tessal_compat/regex_compat.h"
#include "wayvane/tessal_compat/translate.h"
#include "wayvane/tessal_compat/uri.h"

namespace tessal = wayvane::tessal_compat;
using wayvane::fuzz::check;

namespace {

tessal::TessalUri masked(tessal::TessalUri uri) {
  if (uri.username) uri.username = "user";
  if (uri.password) uri.password = "secret";
  return uri;
}

void uris(std::string_view text) {
  if (auto uri = tessal::parse_tessal_uri(text)) {
    check(uri->redacted_display() == masked(*uri).redacted_display(),
          "a URI's redacted display depends on its credentials");
    (void)uri->endpoint_display();
    (void)tessal::build_config_uri(*uri);
  } else {
    (void)uri.error();
  }
  if (auto chain = tessal::parse_tessal_chain(text)) {
    check(!chain->hops.empty(), "a chain without hops");
    auto copy = *chain;
    for (auto& hop : copy.hops) hop = masked(std::move(hop));
    check(chain->redacted_display() == copy.redacted_display(),
          "a chain's redacted display depends on its credentials");
    (void)tessal::validate_chain_hops(*chain);
  }
}

void command_line(std::string_view text) {
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string arg(text.substr(at, end - at));
    // Paths would make the translation read arbitrary files of this host.
    if (arg.find('/') == std::string::npos || arg.find("://") != std::string::npos) {
      args.push_back(std::move(arg));
    }
    at = end + 1;
  }
  auto parsed = tessal::TessalArgs::parse(args);
  if (!parsed) return;
  (void)parsed->unknown_flag_warnings();
  auto output = tessal::translate_tessal_args(*parsed);
  if (!output) return;
  check(wayvane::config::toml::parse(output->toml).has_value(),
        "a translation is not readable TOML");
}

void rule_file(std::string_view text) {
  const auto file = tessal::TessalRuleFile::parse(text);
  for (const auto& entry : file.entries) {
    if (auto regex = tessal::CompatRegex::compile(entry.pattern)) {
      (void)regex->search("www.example.com:443");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = wayvane::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      uris(text);
      break;
    case 1:
      command_line(text);
      break;
    default:
      rule_file(text);
      break;
  }
  return 0;
}
