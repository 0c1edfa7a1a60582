// The proxy-chain URI grammar and TargetAddr parsing.
// Properties: a parsed target prints to a text that parses back to it; the
// redacted display of a chain does not depend on its credentials (so no
// secret can leak into it).
#include "fuzz_support.h"
#include "wayvane/core/types.h"
#include "wayvane/uri/uri.h"

namespace {

using wayvane::fuzz::check;

void target_round_trip(std::string_view text) {
  auto target = wayvane::core::TargetAddr::from_str(text);
  if (!target) {
    check(!target.error().empty(), "target error without a message");
    return;
  }
  (void)target->debug();
  auto again = wayvane::core::TargetAddr::from_str(target->to_string());
  check(again.has_value(), "a printed target does not parse");
  check(*again == *target, "a printed target parses to another target");
}

void chain(std::string_view text) {
  auto parsed = wayvane::uri::parse_proxy_chain(text);
  if (!parsed) {
    (void)parsed.error().to_string();
    return;
  }
  check(!parsed->hops.empty(), "a chain without hops");
  auto masked = *parsed;
  for (auto& hop : masked.hops) {
    check(!hop.protocols.empty() && hop.port != 0, "a hop without protocol or port");
    if (hop.credentials) hop.credentials = wayvane::uri::CredentialSpec{"user", "secret"};
  }
  check(wayvane::uri::RedactedUri(*parsed).to_string() ==
            wayvane::uri::RedactedUri(masked).to_string(),
        "the redacted display depends on the credentials");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wayvane::fuzz::as_text(data, size);
  target_round_trip(text);
  chain(text);
  (void)wayvane::uri::percent_decode(text);
  return 0;
}
