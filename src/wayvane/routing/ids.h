// Names that routing results carry: rule names and upstream group names.
// Both are immutable texts shared by reference count, so a decision copies a
// pointer, not the text.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wayvane::routing {

// The name of a routing rule; "default" names the router's default action.
class RuleId {
 public:
  explicit RuleId(std::string name) : name_(std::make_shared<const std::string>(std::move(name))) {}
  // The shared "default" name (one allocation per process).
  static RuleId default_rule();

  const std::string& str() const { return *name_; }
  bool is_default() const { return *name_ == "default"; }

  friend bool operator==(const RuleId& a, const RuleId& b) {
    return a.name_ == b.name_ || *a.name_ == *b.name_;
  }

 private:
  std::shared_ptr<const std::string> name_;
};

// The name of an upstream group.
class UpstreamGroupId {
 public:
  explicit UpstreamGroupId(std::string name)
      : name_(std::make_shared<const std::string>(std::move(name))) {}

  const std::string& str() const { return *name_; }
  // UpstreamGroupId("name"), the name quoted and escaped.
  std::string debug() const;

  friend bool operator==(const UpstreamGroupId& a, const UpstreamGroupId& b) {
    return a.name_ == b.name_ || *a.name_ == *b.name_;
  }

 private:
  std::shared_ptr<const std::string> name_;
};

}  // namespace wayvane::routing

template <>
struct std::hash<wayvane::routing::UpstreamGroupId> {
  std::size_t operator()(const wayvane::routing::UpstreamGroupId& id) const {
    return std::hash<std::string>()(id.str());
  }
};

template <>
struct fmt::formatter<wayvane::routing::RuleId> : fmt::formatter<std::string_view> {
  auto format(const wayvane::routing::RuleId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};

template <>
struct fmt::formatter<wayvane::routing::UpstreamGroupId> : fmt::formatter<std::string_view> {
  auto format(const wayvane::routing::UpstreamGroupId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
