// How many CPUs this process may actually use, for sizing thread pools. The
// machine's CPU count overstates it under `taskset` or in a container with a
// CPU quota, and a pool with more busy threads than CPUs only adds switches
// and queueing delay.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wayvane::base {

// The CPUs this process may use: the CPUs of its affinity mask
// (sched_getaffinity), lowered by the cgroup v2 `cpu.max` quota of its cgroup
// or of any ancestor when one is set (quota / period, rounded up). At least 1.
// Read once and cached: pools are sized once, at start.
unsigned usable_cpus();

// The same count read afresh.
unsigned count_usable_cpus();

// The CPU limit that one `cpu.max` text sets: "max 100000" (no quota) and a
// text that does not parse give nullopt; "150000 100000" gives 2 (1.5 CPUs,
// rounded up); a quota below one period gives 1. The period may be absent
// ("50000"), meaning the kernel's default of 100000.
std::optional<unsigned> cpu_max_limit(std::string_view text);

// The cgroup v2 path of this process from the text of /proc/self/cgroup (the
// "0::<path>" line), or nullopt on a cgroup v1 only system.
std::optional<std::string_view> cgroup_v2_path(std::string_view proc_self_cgroup);

// The smallest `cpu.max` limit from the cgroup at `path` up to the root under
// the cgroup v2 mount `root`; nullopt when none sets a quota (or nothing can
// be read).
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view path);

}  // namespace wayvane::base
