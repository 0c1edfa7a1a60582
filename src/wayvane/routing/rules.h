// Compiled routing rules, the actions they name, and the reader of rules
// files (one host regular expression per line).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/routing/ids.h"
#include "wayvane/routing/match.h"

namespace wayvane::routing {

// What a rule, or the router's default, says to do with a request.
class RouteActionSpec {
 public:
  struct Direct {};
  struct UpstreamGroup {
    UpstreamGroupId group;
  };
  struct Reject {
    core::RejectReason reason;
  };

  static RouteActionSpec direct() { return RouteActionSpec(Direct{}); }
  static RouteActionSpec upstream_group(UpstreamGroupId group) {
    return RouteActionSpec(UpstreamGroup{std::move(group)});
  }
  static RouteActionSpec reject(core::RejectReason reason) {
    return RouteActionSpec(Reject{reason});
  }

  bool is_direct() const { return std::holds_alternative<Direct>(value_); }
  // nullptr unless the action names a group / rejects.
  const UpstreamGroup* as_group() const { return std::get_if<UpstreamGroup>(&value_); }
  const Reject* as_reject() const { return std::get_if<Reject>(&value_); }
  const std::variant<Direct, UpstreamGroup, Reject>& value() const { return value_; }

  // Direct, UpstreamGroup(UpstreamGroupId("g")), Reject(Blocked).
  std::string debug() const;

 private:
  template <class T>
  explicit RouteActionSpec(T v) : value_(std::move(v)) {}
  std::variant<Direct, UpstreamGroup, Reject> value_;
};

// One routing rule. The router keeps rules in configuration order.
struct CompiledRule {
  RuleId id;
  MatchExpr expression;
  RouteActionSpec action;
};

// Why a rules file was refused: the 1-based line and the engine's message.
struct RegexError {
  std::size_t line = 0;
  std::string message;

  // "invalid regex at line {}: {}"
  std::string to_string() const;
};

// One rule of a rules file: a compiled host regular expression.
struct CompatRegexRule {
  HostRegex regex;

  // Splits `text` at LF (dropping a CR before it), numbers every line from 1,
  // trims Unicode white space, skips blank lines and lines starting with '#',
  // and compiles each other line. Returns the rules in file order, or the
  // error of the first line that does not compile (and no rules).
  static std::expected<std::vector<CompatRegexRule>, RegexError> parse_file(std::string_view text);
};

}  // namespace wayvane::routing

template <>
struct fmt::formatter<wayvane::routing::RegexError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::routing::RegexError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
