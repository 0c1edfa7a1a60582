/*
 * Turns a TrojanError into user-facing text (to_string) or a debug form naming its kind (debug).
 * The Io kind keeps its base::IoError in io_ and leaves text_ empty; Tls and Protocol carry their
 * message in text_; AuthFailed and ConnectionRefused carry nothing.
 */
#include "wayvane/protocol/trojan/error.h"

#include <fmt/format.h>

namespace wayvane::protocol::trojan {

// The private constructor takes only text, so the IoError is stored after construction with an
// empty text_.
TrojanError TrojanError::io(base::IoError error) {
  TrojanError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string TrojanError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // io_ is set only by io(), which is the only shown way to build Kind::Io.
      return fmt::format("IO error: {}", io_ ? io_->to_string() : std::string());
    case Kind::Tls:
      return fmt::format("TLS error: {}", text_);
    case Kind::AuthFailed:
      return "authentication failed";
    case Kind::ConnectionRefused:
      return "connection refused by server";
    case Kind::Protocol:
      return fmt::format("protocol error: {}", text_);
  }
  // Reached only for a kind_ value outside the enumerators; it then falls back to the raw text.
  return text_;
}

std::string TrojanError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_ ? io_->to_string() : std::string());
    case Kind::Tls:
      return fmt::format("Tls(\"{}\")", text_);
    case Kind::AuthFailed:
      return "AuthFailed";
    case Kind::ConnectionRefused:
      return "ConnectionRefused";
    case Kind::Protocol:
      return fmt::format("Protocol(\"{}\")", text_);
  }
  return text_;
}

}  // namespace wayvane::protocol::trojan
