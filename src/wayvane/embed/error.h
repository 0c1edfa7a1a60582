// The one error type of the embedding layer. Every operation that the Python
// classes call returns it; the module turns each case into its own exception
// class, carrying the display text below.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace wayvane::embed {

class WayvaneError {
 public:
  // Declared in this order; the Python exception mapping depends on it.
  enum class Kind : std::uint8_t {
    Config,              // "config error: {}"
    Runtime,             // "runtime error: {}"
    Startup,             // "startup error: {}"
    Reload,              // "reload error: {}"
    Shutdown,            // "shutdown error: {}"
    UnsupportedFeature,  // "unsupported feature: {}: {}" (feature, detail)
    Internal,            // "internal error: {}"
  };

  static WayvaneError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static WayvaneError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
  static WayvaneError startup(std::string text) { return {Kind::Startup, std::move(text)}; }
  static WayvaneError reload(std::string text) { return {Kind::Reload, std::move(text)}; }
  static WayvaneError shutdown(std::string text) { return {Kind::Shutdown, std::move(text)}; }
  static WayvaneError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static WayvaneError unsupported_feature(std::string feature, std::string detail) {
    WayvaneError error(Kind::UnsupportedFeature, std::move(detail));
    error.feature_ = std::move(feature);
    return error;
  }
  // The case `kind` with `text` (for UnsupportedFeature, `text` is the detail
  // and the feature is empty).
  static WayvaneError of(Kind kind, std::string text) { return {kind, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (UnsupportedFeature: the detail).
  const std::string& message() const { return message_; }
  // UnsupportedFeature: the feature; empty otherwise.
  const std::string& feature() const { return feature_; }

  // The display text: the case's template filled with the payload.
  std::string to_string() const;

  friend bool operator==(const WayvaneError&, const WayvaneError&) = default;

 private:
  WayvaneError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string feature_;
};

}  // namespace wayvane::embed

template <>
struct fmt::formatter<wayvane::embed::WayvaneError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::embed::WayvaneError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
