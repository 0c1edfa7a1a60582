/*
 * Implements the platform capability probes and their display names. Each Linux probe reads one
 * /proc file in full and judges its text, the Unix-socket probe binds a throwaway socket in the
 * temporary directory, and the macOS probe always reports an unsupported platform. All OS errors
 * pass through status_of_error, so a permission error is always MissingPrivilege and every other
 * failure KernelUnsupported.
 */
#include "wayvane/runtime/platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <random>
#include <string>

#include <fmt/format.h>

#include "wayvane/base/io.h"
#include "wayvane/base/text.h"

namespace wayvane::runtime {

namespace {

// Classifies through base::IoError so that EACCES and the like map the same way as elsewhere in
// the program; any non-permission errno, ENOENT included, counts as KernelUnsupported.
CapabilityStatus status_of_error(int errnum) {
  return base::IoError::from_os(errnum).kind() == base::IoError::Kind::PermissionDenied
             ? CapabilityStatus::MissingPrivilege
             : CapabilityStatus::KernelUnsupported;
}

// The whole file as UTF-8 text, or the status its failure stands for.
std::expected<std::string, CapabilityStatus> read_text(std::string_view path) {
  const std::string p(path);
  // O_CLOEXEC keeps the descriptor from leaking into a child started while the probe runs.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(status_of_error(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    // errno is copied before close, which may overwrite it.
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(status_of_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Text that is not valid UTF-8 is treated like an unreadable file, never as content.
  if (!base::is_valid_utf8(text)) return std::unexpected(CapabilityStatus::KernelUnsupported);
  return text;
}

// Seeded once per thread from std::random_device; it only has to make probe file names unlikely to
// collide, not unpredictable.
std::uint64_t fast_random_u64() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::filesystem::path temp_directory() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::path("/tmp");
}

}  // namespace

std::string_view capability_name(PlatformCapability capability) {
  switch (capability) {
    case PlatformCapability::LinuxOriginalDstIpv4:
      return "LinuxOriginalDstIpv4";
    case PlatformCapability::LinuxOriginalDstIpv6:
      return "LinuxOriginalDstIpv6";
    case PlatformCapability::LinuxTransparentBind:
      return "LinuxTransparentBind";
    case PlatformCapability::MacosPfOriginalDst:
      return "MacosPfOriginalDst";
    case PlatformCapability::UnixDomainSockets:
      return "UnixDomainSockets";
  }
  return "?";
}

std::string_view status_text(CapabilityStatus status) {
  switch (status) {
    case CapabilityStatus::Available:
      return "available";
    case CapabilityStatus::MissingPrivilege:
      return "missing privilege";
    case CapabilityStatus::UnsupportedPlatform:
      return "unsupported platform";
    case CapabilityStatus::KernelUnsupported:
      return "kernel unsupported";
    case CapabilityStatus::DisabledAtCompileTime:
      return "disabled at compile time";
  }
  return "?";
}

CapabilityStatus check_linux_netfilter_proc(std::string_view path) {
  auto text = read_text(path);
  if (!text) return text.error();
  // For example "filter\nnat\n" is Available, while an empty or whitespace-only list is
  // KernelUnsupported.
  return base::trim_unicode_whitespace(*text).empty() ? CapabilityStatus::KernelUnsupported
                                                      : CapabilityStatus::Available;
}

CapabilityStatus check_linux_sysctl_enabled(std::string_view path) {
  auto text = read_text(path);
  if (!text) return text.error();
  // For example "1\n" trims to "1" and is Available; "0\n", "2" or "01" are KernelUnsupported.
  return base::trim_unicode_whitespace(*text) == "1" ? CapabilityStatus::Available
                                                     : CapabilityStatus::KernelUnsupported;
}

CapabilityStatus check_unix_domain_sockets(const std::filesystem::path& directory) {
  const std::string path =
      (directory / fmt::format("wayvane_cap_test_{}.sock", fast_random_u64())).string();
  // Zero-initialising the address together with the size check leaves at least one trailing NUL,
  // so the copied path is terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path the socket address cannot hold fails like any other bind.
  if (path.size() >= sizeof(addr.sun_path)) return CapabilityStatus::KernelUnsupported;
  // The copy omits the terminator; the zeroed tail of sun_path supplies it.
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return status_of_error(errno);
  CapabilityStatus status = CapabilityStatus::Available;
  // A successful bind creates the socket file, so only that branch has something to remove.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    status = status_of_error(errno);
  } else {
    // The file is unlinked whether or not listen succeeds, so the probe leaves nothing behind once
    // bind worked.
    if (::listen(fd, 1) != 0) status = status_of_error(errno);
    ::unlink(path.c_str());  // a failure to remove is ignored
  }
  ::close(fd);
  return status;
}

// Dispatches each capability to its probe; the IPv4 and IPv6 original-destination checks differ
// only in the table list they read.
CapabilityStatus check_capability(PlatformCapability capability) {
  switch (capability) {
    case PlatformCapability::LinuxOriginalDstIpv4:
      return check_linux_netfilter_proc("/proc/net/ip_tables_names");
    case PlatformCapability::LinuxOriginalDstIpv6:
      return check_linux_netfilter_proc("/proc/net/ip6_tables_names");
    case PlatformCapability::LinuxTransparentBind:
      return check_linux_sysctl_enabled("/proc/sys/net/ipv4/ip_nonlocal_bind");
    case PlatformCapability::MacosPfOriginalDst:
      // No probe exists for this capability in this code, so it is reported as unsupported without
      // any check.
      return CapabilityStatus::UnsupportedPlatform;
    case PlatformCapability::UnixDomainSockets:
      return check_unix_domain_sockets(temp_directory());
  }
  // Reached only for a value outside the enumeration.
  return CapabilityStatus::UnsupportedPlatform;
}

}  // namespace wayvane::runtime
