/*
 * Renders a RuntimeError as its one-line message, choosing the template by kind; the bind and init
 * messages append the stored I/O error as the cause, the others the text.
 */
#include "wayvane/runtime/error.h"

namespace wayvane::runtime {

std::string RuntimeError::to_string() const {
  const std::string cause = io_ ? io_->to_string() : std::string();
  switch (kind_) {
    case Kind::Config:
      return fmt::format("configuration error: {}", text_);
    case Kind::ListenerBind:
      return fmt::format("listener bind error on {}: {}", text_, cause);
    case Kind::AdminBind:
      return fmt::format("admin bind error on {}: {}", text_, cause);
    case Kind::RuntimeInit:
      return fmt::format("failed to initialise the asynchronous runtime: {}", cause);
    case Kind::Runtime:
      return fmt::format("runtime error: {}", text_);
  }
  // Reached only for a kind value outside the enumeration, which yields an empty message.
  return {};
}

}  // namespace wayvane::runtime
