// The error of the HTTP proxy protocol module: CONNECT client, forward-proxy
// messages and the inbound HTTP handshake.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"

namespace wayvane::protocol::http {

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    MalformedRequest = 1,    // text
    MalformedResponse = 2,   // text
    UnsupportedVersion = 3,  // text
    MissingHeader = 4,       // text
    InvalidHeaderValue = 5,  // text
    HeaderTooLarge = 6,
    TooManyHeaders = 7,
    TargetParseError = 8,  // text
    AuthRequired = 9,
    AuthFailed = 10,
    ConnectionRefused = 11,
    GatewayTimeout = 12,
    BadGateway = 13,
    UnexpectedStatus = 14,  // status code
    Upstream = 15,          // text
    InvalidContentLength = 16,
    ConflictingContentLength = 17,
    TransferEncodingWithContentLength = 18,
    UnsupportedTransferEncoding = 19,  // text
    ChunkedNotFinal = 20,
    InvalidCredentials = 21,
  };

  explicit HttpError(Kind kind) : kind_(kind) {}
  HttpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static HttpError io(base::IoError error) {
    HttpError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }
  static HttpError unexpected_status(std::uint16_t status) {
    HttpError e(Kind::UnexpectedStatus);
    e.status_ = status;
    return e;
  }
  static HttpError malformed_request(std::string text) {
    return HttpError(Kind::MalformedRequest, std::move(text));
  }
  static HttpError malformed_response(std::string text) {
    return HttpError(Kind::MalformedResponse, std::move(text));
  }
  static HttpError target_parse(std::string text) {
    return HttpError(Kind::TargetParseError, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  // The underlying cause: the I/O error of `Io`, nothing otherwise.
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "IO error: {}", "malformed request: {}", "header too large", ...
  std::string to_string() const;
  // The case name, with the payload in parentheses: MalformedRequest("...").
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<base::IoError> io_;
};

}  // namespace wayvane::protocol::http

template <>
struct fmt::formatter<wayvane::protocol::http::HttpError> : fmt::formatter<std::string_view> {
  auto format(const wayvane::protocol::http::HttpError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
