/*
 * Builds WebSocketError values and renders them as display text, debug text or an IoError. Each
 * factory fills only the fields its kind uses, and the three renderers switch on the kind to pick
 * those fields. to_io_error reuses the to_string text, so a byte-stream caller sees the same
 * wording.
 */
#include "wayvane/protocol/websocket/error.h"

#include <fmt/format.h>

#include "wayvane/base/text.h"

namespace wayvane::protocol::websocket {

// The text stays empty, and only size and max are set, which to_string shows as "size > max".
WebSocketError WebSocketError::message_too_large(std::size_t size, std::size_t max) {
  WebSocketError e(Kind::MessageTooLarge, {});
  e.size_ = size;
  e.max_ = max;
  return e;
}

// Only this factory fills io_, so io_error() holds a value for kind Io alone.
WebSocketError WebSocketError::io(base::IoError error) {
  WebSocketError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string WebSocketError::to_string() const {
  switch (kind_) {
    case Kind::Handshake:
      return fmt::format("WebSocket handshake failed: {}", text_);
    case Kind::Connect:
      return fmt::format("connection failed: {}", text_);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", text_);
    case Kind::MessageTooLarge:
      return fmt::format("message too large: {} > {}", size_, max_);
    case Kind::Io:
      // io() always sets io_, but an empty text still covers a missing one.
      return fmt::format("IO error: {}", io_ ? io_->to_string() : std::string());
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

std::string WebSocketError::debug_string() const {
  switch (kind_) {
    case Kind::Handshake:
      return fmt::format("Handshake({})", base::debug_quote(text_));
    case Kind::Connect:
      return fmt::format("Connect({})", base::debug_quote(text_));
    case Kind::Protocol:
      return fmt::format("Protocol({})", base::debug_quote(text_));
    case Kind::MessageTooLarge:
      return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", size_, max_);
    case Kind::Io:
      return fmt::format("Io({})", io_ ? io_->to_string() : std::string());
  }
  return {};
}

// For example, size 17 and max 16 give kind InvalidData with text "message too large: 17 > 16";
// any other kind maps to Other.
base::IoError WebSocketError::to_io_error() const {
  const auto kind = kind_ == Kind::MessageTooLarge ? base::IoError::Kind::InvalidData
                                                   : base::IoError::Kind::Other;
  return base::IoError::with_kind(kind, to_string());
}

}  // namespace wayvane::protocol::websocket
