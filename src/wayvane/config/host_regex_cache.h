// Host patterns compiled once for one load of a document: validation proves
// that each pattern compiles, compilation needs the compiled expression, and
// compiling a long pattern takes milliseconds.
#pragma once

#include <expected>
#include <string>
#include <unordered_map>

#include "wayvane/routing/match.h"

namespace wayvane::config {

class HostRegexCache {
 public:
  // The compiled pattern or the engine's error text, compiled on the first
  // request for that pattern.
  const std::expected<routing::HostRegex, std::string>& compile(const std::string& pattern);

 private:
  std::unordered_map<std::string, std::expected<routing::HostRegex, std::string>> compiled_;
};

// Through `cache` when there is one; else compiled on the spot.
std::expected<routing::HostRegex, std::string> compile_host_pattern(const std::string& pattern,
                                                                    HostRegexCache* cache);

}  // namespace wayvane::config
