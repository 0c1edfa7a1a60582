// The tessal grammars: the URI and chain grammar, the command line with its
// translation, and the rule-file reader. The first byte picks the grammar.
// Properties: redacted displays do not depend on the credentials, a
// translation that succeeds is readable TOML, and an upstream the translator
// writes reads back through the chain grammar as the hop it translated.
#include "fuzz_support.h"
#include "wayvane/config/model.h"
#include "wayvane/config/toml.h"
#include "wayvane/tessal_compat/args.h"
#include "wayvane/tessal_compat/regex_compat.h"
#include "wayvane/tessal_compat/translate.h"
#include "wayvane/tessal_compat/uri.h"
#include "wayvane/uri/uri.h"

namespace tessal = wayvane::tessal_compat;
using wayvane::fuzz::check;

namespace {

tessal::TessalUri masked(tessal::TessalUri uri) {
  if (uri.username) uri.username = "user";
  if (uri.password) uri.password = "secret";
  return uri;
}

// A one-hop remote, translated as the outbound connector does it.
void upstream_round_trip(const tessal::TessalUri& hop) {
  auto out = tessal::translate_from_uris({}, {tessal::TessalChain{{hop}}}, {});
  if (!out || !out->unsupported.empty()) return;
  auto document = wayvane::config::model::ConfigFile::deserialize(out->toml);
  check(document.has_value(), "a translation does not read back as a document");
  if (!document->upstreams) return;  // a direct or backward remote
  const auto chain = wayvane::uri::parse_proxy_chain(document->upstreams->front().uri);
  check(chain.has_value() && chain->hops.size() == 1, "a written upstream does not parse");
  const auto& back = chain->hops.front();
  check(back.host == hop.host && back.port == hop.port, "a written upstream moved");
  check(back.rule == hop.rule, "a written rule reads back changed");
  const std::string user = hop.username.value_or("");
  const std::string password = hop.password.value_or("");
  const bool none = user.empty() && password.empty();
  check(none ? !back.credentials : back.credentials == wayvane::uri::CredentialSpec{user, password},
        "written credentials read back changed");
}

void uris(std::string_view text) {
  if (auto uri = tessal::parse_tessal_uri(text)) {
    check(uri->redacted_display() == masked(*uri).redacted_display(),
          "a URI's redacted display depends on its credentials");
    (void)uri->endpoint_display();
    (void)tessal::build_config_uri(*uri);
    upstream_round_trip(*uri);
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
