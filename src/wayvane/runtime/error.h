// Why a service could not start or stopped with a failure.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::runtime {

class RuntimeError {
 public:
  enum class Kind : std::uint8_t { Config, ListenerBind, AdminBind, RuntimeInit, Runtime };

  static RuntimeError config(std::string text) {
    return RuntimeError(Kind::Config, std::move(text), std::nullopt);
  }
  static RuntimeError listener_bind(std::string address, base::IoError error) {
    return RuntimeError(Kind::ListenerBind, std::move(address), std::move(error));
  }
  static RuntimeError admin_bind(std::string address, base::IoError error) {
    return RuntimeError(Kind::AdminBind, std::move(address), std::move(error));
  }
  static RuntimeError runtime_init(base::IoError error) {
    return RuntimeError(Kind::RuntimeInit, {}, std::move(error));
  }
  static RuntimeError runtime(std::string text) {
    return RuntimeError(Kind::Runtime, std::move(text), std::nullopt);
  }

  Kind kind() const { return kind_; }
  // Config and Runtime: the text; ListenerBind and AdminBind: the address.
  const std::string& text() const { return text_; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "configuration error: {}", "listener bind error on {}: {}", "admin bind
  // error on {}: {}", "failed to initialise the asynchronous runtime: {}",
  // "runtime error: {}".
  std::string to_string() const;

 private:
  RuntimeError(Kind kind, std::string text, std::optional<base::IoError> io)
      : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::runtime

template <>
struct fmt::formatter<wayvane::runtime::RuntimeError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::runtime::RuntimeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
