/*
 * Maps each host pattern text to its compile result, either a compiled expression or an error, so
 * repeated requests within one load reuse the first compile.
 */
#include "wayvane/config/host_regex_cache.h"

namespace wayvane::config {

const std::expected<routing::HostRegex, std::string>& HostRegexCache::compile(
    const std::string& pattern) {
  // Failures are stored as well, so a bad pattern is compiled once and the same error text is
  // returned again. unordered_map keeps element references valid across rehashing, so the returned
  // reference survives later inserts.
  auto found = compiled_.find(pattern);
  if (found == compiled_.end()) {
    found = compiled_.emplace(pattern, routing::HostRegex::compile(pattern)).first;
  }
  return found->second;
}

std::expected<routing::HostRegex, std::string> compile_host_pattern(const std::string& pattern,
                                                                    HostRegexCache* cache) {
  if (cache == nullptr) return routing::HostRegex::compile(pattern);
  // The cached result is copied out, because this function returns by value.
  return cache->compile(pattern);
}

}  // namespace wayvane::config
