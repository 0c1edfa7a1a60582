/*
 * Renders an `HttpError` two ways: `to_string` gives a readable message and `debug` gives the case
 * name with its payload. Both switch on `kind_`. The text kinds read `text_`, UnexpectedStatus
 * reads `status_`, and Io reads the `io_` that the `io()` factory sets.
 */
#include "wayvane/protocol/http/error.h"

#include "wayvane/base/text.h"

namespace wayvane::protocol::http {

std::string HttpError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // `io_` holds the cause set by `HttpError::io`.
      return fmt::format("IO error: {}", io_->to_string());
    case Kind::MalformedRequest:
      return fmt::format("malformed request: {}", text_);
    case Kind::MalformedResponse:
      return fmt::format("malformed response: {}", text_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported HTTP version: {}", text_);
    case Kind::MissingHeader:
      return fmt::format("missing required header: {}", text_);
    case Kind::InvalidHeaderValue:
      return fmt::format("invalid header value: {}", text_);
    case Kind::HeaderTooLarge:
      return "header too large";
    case Kind::TooManyHeaders:
      return "too many header lines";
    case Kind::TargetParseError:
      return fmt::format("target address parse error: {}", text_);
    case Kind::AuthRequired:
      return "authentication required (407 Proxy Authentication Required)";
    case Kind::AuthFailed:
      return "authentication failed (403 Forbidden)";
    case Kind::ConnectionRefused:
      return "connection refused by upstream";
    case Kind::GatewayTimeout:
      return "gateway timeout (504)";
    case Kind::BadGateway:
      return "bad gateway (502)";
    case Kind::UnexpectedStatus:
      return fmt::format("unexpected status code: {}", status_);
    case Kind::Upstream:
      return fmt::format("upstream error: {}", text_);
    case Kind::InvalidContentLength:
      return "invalid Content-Length header";
    case Kind::ConflictingContentLength:
      return "conflicting Content-Length values";
    case Kind::TransferEncodingWithContentLength:
      return "Transfer-Encoding with Content-Length is not allowed";
    case Kind::UnsupportedTransferEncoding:
      return fmt::format("unsupported transfer encoding: {}", text_);
    case Kind::ChunkedNotFinal:
      return "chunked transfer encoding must be the final coding";
    case Kind::InvalidCredentials:
      return "invalid credentials: control characters not allowed";
  }
  // Reached only for a kind value outside the listed enumerators; it yields an empty string.
  return {};
}

std::string HttpError::debug() const {
  // Indexed by the numeric kind, so the order must match Kind's numbering from 0 to 21. A new kind
  // needs its name added here at the same position.
  static constexpr const char* kNames[] = {"Io",
                                           "MalformedRequest",
                                           "MalformedResponse",
                                           "UnsupportedVersion",
                                           "MissingHeader",
                                           "InvalidHeaderValue",
                                           "HeaderTooLarge",
                                           "TooManyHeaders",
                                           "TargetParseError",
                                           "AuthRequired",
                                           "AuthFailed",
                                           "ConnectionRefused",
                                           "GatewayTimeout",
                                           "BadGateway",
                                           "UnexpectedStatus",
                                           "Upstream",
                                           "InvalidContentLength",
                                           "ConflictingContentLength",
                                           "TransferEncodingWithContentLength",
                                           "UnsupportedTransferEncoding",
                                           "ChunkedNotFinal",
                                           "InvalidCredentials"};
  const char* name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_->to_string());
    case Kind::MalformedRequest:
    case Kind::MalformedResponse:
    case Kind::UnsupportedVersion:
    case Kind::MissingHeader:
    case Kind::InvalidHeaderValue:
    case Kind::TargetParseError:
    case Kind::Upstream:
    case Kind::UnsupportedTransferEncoding:
      // The eight kinds that carry text show it quoted by `debug_quote` inside the parentheses.
      return fmt::format("{}({})", name, base::debug_quote(text_));
    case Kind::UnexpectedStatus:
      // For example, UnexpectedStatus(418).
      return fmt::format("UnexpectedStatus({})", status_);
    default:
      // Kinds with no payload print their bare name, such as HeaderTooLarge.
      return name;
  }
}

}  // namespace wayvane::protocol::http
