/*
 * Converts route transports between the enum, their text names and numeric codes, gives out the
 * shared "default" rule id, formats ids and actions for logs, and reads rules files. The reader
 * walks the text line by line, keeps a 1-based line number, and compiles each non-blank,
 * non-comment line into a host regular expression. It stops at the first line that fails to
 * compile.
 */
#include "wayvane/routing/rules.h"

#include <fmt/format.h>

#include "wayvane/base/text.h"
#include "wayvane/routing/request.h"

namespace wayvane::routing {

std::string_view to_string(RouteTransport transport) {
  switch (transport) {
    case RouteTransport::Tcp:
      return "tcp";
    case RouteTransport::Udp:
      return "udp";
    case RouteTransport::ReverseTcp:
      return "reverse_tcp";
  }
  // Reached only by a value outside the three named enumerators, which the switch does not cover.
  return "tcp";
}

std::optional<RouteTransport> route_transport_from_text(std::string_view text) {
  if (text == "tcp") return RouteTransport::Tcp;
  if (text == "udp") return RouteTransport::Udp;
  if (text == "reverse_tcp") return RouteTransport::ReverseTcp;
  return std::nullopt;
}

std::optional<RouteTransport> route_transport_from_code(std::uint8_t code) {
  // Codes above 2 are refused. Codes 0 to 2 are cast straight to the enumerator with that
  // underlying value.
  if (code > 2) return std::nullopt;
  return static_cast<RouteTransport>(code);
}

RuleId RuleId::default_rule() {
  // Built once on first call; each call returns a copy of this instance.
  static const RuleId shared("default");
  return shared;
}

std::string UpstreamGroupId::debug() const {
  return fmt::format("UpstreamGroupId({})", base::debug_quote(*name_));
}

std::string RouteActionSpec::debug() const {
  if (is_direct()) return "Direct";
  if (const auto* g = as_group()) return fmt::format("UpstreamGroup({})", g->group.debug());
  return fmt::format("Reject({})", core::debug_name(as_reject()->reason));
}

std::string RegexError::to_string() const {
  return fmt::format("invalid regex at line {}: {}", line, message);
}

std::expected<std::vector<CompatRegexRule>, RegexError> CompatRegexRule::parse_file(
    std::string_view text) {
  std::vector<CompatRegexRule> rules;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_whitespace(line);
    // Skipped lines have already been counted, so error line numbers match the file.
    if (line.empty() || line.front() == '#') continue;
    auto regex = HostRegex::compile(line);
    // The first failure discards the rules compiled so far.
    if (!regex) return std::unexpected(RegexError{line_no, std::move(regex.error())});
    rules.push_back(CompatRegexRule{std::move(*regex)});
  }
  return rules;
}

}  // namespace wayvane::routing
