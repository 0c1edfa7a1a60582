// Size-bounded reads of whole files named by users (configurations, rule
// files, certificates): a name can point at anything, such as /dev/zero, a
// FIFO nobody writes to or a file far larger than any sane input, and none of
// them may exhaust memory or block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wayvane::base {

enum class FileKinds : std::uint8_t {
  // Whatever the name opens: a FIFO or a device reads like a file (a FIFO
  // without a writer reads as empty).
  Any,
  // Only a regular file; anything else is refused before a byte is read.
  RegularOnly,
};

// The whole file as bytes, or the error text:
// - "file name contained an unexpected NUL byte";
// - the OS error as "{description} (os error {n})" (never the path);
// - "not a regular file" (RegularOnly);
// - "{label} file exceeds maximum size of {limit} bytes".
// Never holds more than `limit` + 1 bytes, and never blocks on opening a
// FIFO. Blocking I/O on the calling thread.
// "{label} file exceeds maximum size of {limit} bytes": what a read of more
// than `limit` bytes fails with.
std::string file_size_error(std::string_view label, std::size_t limit);

std::expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                          std::size_t limit, std::string_view label,
                                                          FileKinds kinds = FileKinds::Any);

}  // namespace wayvane::base
