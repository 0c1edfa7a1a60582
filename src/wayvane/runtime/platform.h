// Probes that say, without privileges and leaving nothing behind, whether a
// platform capability that transparent and Unix-socket listeners depend on
// looks usable. Every probe is synchronous and blocking (file reads, a socket
// bind) and never fails: each error becomes a status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace wayvane::runtime {

enum class PlatformCapability : std::uint8_t {
  LinuxOriginalDstIpv4 = 0,
  LinuxOriginalDstIpv6 = 1,
  LinuxTransparentBind = 2,
  MacosPfOriginalDst = 3,
  UnixDomainSockets = 4,
};
// The variant name, e.g. "LinuxOriginalDstIpv4".
std::string_view capability_name(PlatformCapability capability);

enum class CapabilityStatus : std::uint8_t {
  Available = 0,
  MissingPrivilege = 1,
  UnsupportedPlatform = 2,
  KernelUnsupported = 3,
  // Shown, never returned by a probe.
  DisabledAtCompileTime = 4,
};
// "available", "missing privilege", "unsupported platform", "kernel
// unsupported", "disabled at compile time".
std::string_view status_text(CapabilityStatus status);

CapabilityStatus check_capability(PlatformCapability capability);

// A netfilter /proc table list: available when it holds anything but white
// space; a permission error is MissingPrivilege, any other read error
// (missing file, not UTF-8, ...) KernelUnsupported.
CapabilityStatus check_linux_netfilter_proc(std::string_view path);

// A /proc/sys switch such as ip_nonlocal_bind: available when its trimmed
// text is exactly "1".
CapabilityStatus check_linux_sysctl_enabled(std::string_view path);

// Binds (and removes again) a Unix-domain listening socket named
// "wayvane_cap_test_<random>.sock" in `directory`.
CapabilityStatus check_unix_domain_sockets(const std::filesystem::path& directory);

}  // namespace wayvane::runtime
