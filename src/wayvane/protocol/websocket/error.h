// The error of the WebSocket tunnel module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::protocol::websocket {

class WebSocketError {
 public:
  enum class Kind : std::uint8_t { Handshake, Connect, Protocol, MessageTooLarge, Io };

  static WebSocketError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static WebSocketError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static WebSocketError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static WebSocketError message_too_large(std::size_t size, std::size_t max);
  static WebSocketError io(base::IoError error);

  Kind kind() const { return kind_; }
  // Handshake, Connect, Protocol: the text.
  const std::string& text() const { return text_; }
  std::size_t size() const { return size_; }
  std::size_t max() const { return max_; }
  const std::optional<base::IoError>& io_error() const { return io_; }

  // "WebSocket handshake failed: {}", "connection failed: {}", "protocol
  // error: {}", "message too large: {} > {}", "IO error: {}".
  std::string to_string() const;
  // The case name with its payload: Connect("..."),
  // MessageTooLarge { size: 17, max: 16 }.
  std::string debug_string() const;

  // How a failure after the handshake reaches a byte-stream caller:
  // MessageTooLarge as kind InvalidData, everything else as kind Other,
  // carrying this error's display text.
  base::IoError to_io_error() const;

 private:
  WebSocketError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::size_t size_ = 0;
  std::size_t max_ = 0;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::protocol::websocket
