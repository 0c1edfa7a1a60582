// Host patterns against the regex engine they must answer like: the input
// is a pattern and the texts to search it in, split at NUL bytes.
// Properties: the engine accepts every pattern taken as literal text (which
// is then matched without it), a host pattern is accepted or refused as the
// engine decides, with the engine's error text, and every search answers as
// the engine's own.
#include <re2/re2.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wayvane/base/literal_pattern.h"
#include "wayvane/routing/match.h"

using wayvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = wayvane::fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const std::string pattern(input.substr(0, nul));
  std::vector<std::string_view> texts;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    for (;;) {
      const auto end = rest.find('\0');
      texts.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 engine(pattern, options);
  const bool literal = wayvane::base::LiteralPattern::parse(pattern).has_value();
  check(!literal || engine.ok(), "the engine refuses a pattern taken as literal text");

  const auto compiled = wayvane::routing::HostRegex::compile(pattern);
  check(compiled.has_value() == engine.ok(), "a host pattern is not accepted as the engine does");
  if (!compiled) {
    check(compiled.error() == engine.error(), "a refused host pattern has another error text");
    return 0;
  }
  for (const auto text : texts) {
    const bool found = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), engine);
    check(compiled->is_match(text) == found, "a host pattern answers a search unlike the engine");
  }
  return 0;
}
