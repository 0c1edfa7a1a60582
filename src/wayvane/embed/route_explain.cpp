/*
 * Answers, without running a service, which rule a TCP target would match under a given
 * configuration text, and masks the user information of a URI for display.
 */
#include "wayvane/embed/route_explain.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "wayvane/config/compile.h"
#include "wayvane/config/error.h"
#include "wayvane/config/model.h"

namespace wayvane::embed {

std::expected<routing::RouteExplanation, std::string> explain_route(
    std::string_view toml, const core::TargetAddr& target) {
  auto document = config::model::ConfigFile::deserialize(toml);
  // Parse errors are rendered alone, compile errors get a "failed to compile config" prefix.
  if (!document) return std::unexpected(config::ConfigError::parse(document.error()).to_string());
  auto compiled = config::compile_config(*document);
  if (!compiled) {
    return std::unexpected(
        fmt::format("failed to compile config: {}", compiled.error().to_string()));
  }
  // No groups: the answer names the group a rule points to, but selects
  // nothing and takes no lease.
  const routing::Router router =
      routing::Router::with_groups(std::move(compiled->rules), compiled->default_action, {});
  const core::ClientIdentity identity = core::ClientIdentity::anonymous();
  // A fixed request: anonymous client, SOCKS5 protocol, TCP transport.
  const routing::RouteRequest request{target,       "",       core::ProtocolId::Socks5,
                                      std::nullopt, identity, routing::RouteTransport::Tcp};
  return router.explain(request, 0);
}

std::string mask_uri_userinfo(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  // Left unchanged when there is no "://" or nothing after it.
  if (scheme_end == std::string_view::npos || scheme_end + 3 == uri.size()) {
    return std::string(uri);
  }
  const std::size_t rest = scheme_end + 3;
  std::size_t depth = 0;
  std::size_t last_at = std::string_view::npos;
  for (std::size_t i = rest; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '@' && depth == 0) {
      last_at = i;
    }
  }
  if (last_at == std::string_view::npos) return std::string(uri);
  return fmt::format("{}****@{}", uri.substr(0, rest), uri.substr(last_at + 1));
}

}  // namespace wayvane::embed
