// The text of the first UTF-8 decoding error in a byte string, in the form the
// system shows it ("invalid utf-8 sequence of 1 bytes from index 0",
// "incomplete utf-8 byte sequence from index 3").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wayvane::protocol::socks {

// Nothing when `bytes` is valid UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace wayvane::protocol::socks
