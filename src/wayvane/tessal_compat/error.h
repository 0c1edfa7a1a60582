// The translator's error: one of four cases, each carrying the detail text.
// Its display is the text users see, raised as an exception or returned as a
// result's error text by the Python layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace wayvane::tessal_compat {

class CompatError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedProtocol,  // "unsupported protocol: {}" (the scheme text)
    InvalidUri,           // "invalid URI: {}"
    InvalidArguments,     // "invalid tessal arguments: {}"
    MissingArgument,      // "missing required argument: {}"
  };

  static CompatError unsupported_protocol(std::string scheme) {
    return {Kind::UnsupportedProtocol, std::move(scheme)};
  }
  static CompatError invalid_uri(std::string detail) {
    return {Kind::InvalidUri, std::move(detail)};
  }
  static CompatError invalid_arguments(std::string detail) {
    return {Kind::InvalidArguments, std::move(detail)};
  }
  static CompatError missing_argument(std::string detail) {
    return {Kind::MissingArgument, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  // What the case carries, without the prefix of its display.
  const std::string& detail() const { return detail_; }
  // The display: the case's prefix and the detail.
  std::string to_string() const;

  friend bool operator==(const CompatError&, const CompatError&) = default;

 private:
  CompatError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace wayvane::tessal_compat
