/*
 * Computes a CPU count from two Linux sources and takes the smaller: the scheduler affinity mask,
 * and the cgroup v2 cpu.max quotas from the process's cgroup up to the hierarchy root. The parsers
 * work on plain text, so cpu_max_limit and cgroup_v2_path can be given strings directly. A file
 * that cannot be read counts as no limit. usable_cpus keeps the first result in a function-local
 * static.
 */
#include "wayvane/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace wayvane::base {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Rejects empty text, trailing characters such as "12a", and values beyond the uint64_t range.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// CPUs in the affinity mask; the set grows for machines with more CPUs than
// a default cpu_set_t holds.
unsigned affinity_cpus() {
  // sched_getaffinity fails with EINVAL when the set is smaller than the kernel's mask. The size
  // therefore doubles from CPU_SETSIZE up to 65536 CPUs. Any other error, or running out of sizes,
  // gives 1.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    // errno is read before CPU_FREE, which may overwrite it.
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(1, count));
    if (error != EINVAL) break;
  }
  return 1;
}

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo
// (field 5 is the mount point; the file-system type follows the " - ").
std::filesystem::path cgroup_v2_root() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    if (line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    // The empty loop only advances the stream. Afterwards, field holds the fifth field, or the
    // last one read if the line has fewer.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!field.empty()) return field;
  }
  return "/sys/fs/cgroup";
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view text) {
  text = trim(text);
  const auto space = text.find(' ');
  const std::string_view quota_text = text.substr(0, space);
  const std::string_view period_text =
      space == std::string_view::npos ? std::string_view() : trim(text.substr(space + 1));
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_u64(quota_text);
  const auto period =
      period_text.empty() ? std::optional<std::uint64_t>(100000) : parse_u64(period_text);
  if (!quota || !period || *period == 0) return std::nullopt;
  // This is ceiling division: quota 150000 with period 100000 gives 1 + 1 = 2, and quota 50000
  // gives 0 + 1 = 1.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string_view> cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (line.starts_with("0::")) return trim(line.substr(3));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view path) {
  std::optional<unsigned> limit;
  // relative_path drops the leading '/', so root / relative stays under root instead of replacing
  // it.
  std::filesystem::path relative = std::filesystem::path(path).relative_path();
  // From the process's own cgroup up to the root: a quota anywhere above
  // bounds everything below it.
  for (;;) {
    if (auto text = read_small_file(root / relative / "cpu.max")) {
      // The first limit found seeds the minimum, and each later one can only lower it.
      if (auto cpus = cpu_max_limit(*text)) limit = std::min(limit.value_or(*cpus), *cpus);
    }
    // The empty relative path is the cgroup root itself, which is read last.
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return limit;
}

unsigned count_usable_cpus() {
  unsigned count = affinity_cpus();
  if (auto cgroup = read_small_file("/proc/self/cgroup")) {
    if (auto path = cgroup_v2_path(*cgroup)) {
      if (auto limit = cgroup_cpu_limit(cgroup_v2_root(), *path)) count = std::min(count, *limit);
    }
  }
  return std::max(1u, count);
}

unsigned usable_cpus() {
  static const unsigned cpus = count_usable_cpus();
  return cpus;
}

}  // namespace wayvane::base
