/*
 * Fills each error case's display template with its payload, so that formatting an error with fmt
 * yields this text; an UnsupportedFeature puts its feature before the detail.
 */
#include "wayvane/embed/error.h"

namespace wayvane::embed {

std::string WayvaneError::to_string() const {
  switch (kind_) {
    case Kind::Config:
      return fmt::format("config error: {}", message_);
    case Kind::Runtime:
      return fmt::format("runtime error: {}", message_);
    case Kind::Startup:
      return fmt::format("startup error: {}", message_);
    case Kind::Reload:
      return fmt::format("reload error: {}", message_);
    case Kind::Shutdown:
      return fmt::format("shutdown error: {}", message_);
    case Kind::UnsupportedFeature:
      return fmt::format("unsupported feature: {}: {}", feature_, message_);
    case Kind::Internal:
      return fmt::format("internal error: {}", message_);
  }
  // Reached only for a kind outside the listed cases (such as one cast from a number), which shows
  // the bare message.
  return message_;
}

}  // namespace wayvane::embed
