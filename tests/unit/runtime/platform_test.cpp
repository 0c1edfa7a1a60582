// Platform capability probes against files and directories of the test's own,
// plus the real system probes (whose answers depend on the machine: the tests
// only require them to be one of the statuses a probe can give).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wayvane/runtime/platform.h"

namespace wayvane::runtime {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh directory from mkdtemp under the system temp path and
// removes it with all its contents afterwards, so every probe reads only files whose content the
// test wrote itself.
class PlatformProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wayvane_platform_XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the string's own buffer, so pattern holds the real directory
    // name afterwards; a null result fails SetUp fatally and the test body does not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the content byte for byte in binary mode and returns the path; the stream is a
  // temporary, so the file is closed before the probe opens it.
  std::string file_with(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(PlatformProbe, NetfilterTableList) {
  struct Case {
    std::string content;
    CapabilityStatus expected;
  };
  // Content that is empty, white space only, or not valid UTF-8 reads as KernelUnsupported; any
  // listed table name gives Available.
  const Case cases[] = {
      {"", CapabilityStatus::KernelUnsupported},
      {" \t\n", CapabilityStatus::KernelUnsupported},
      {"\u00a0\u2028\n", CapabilityStatus::KernelUnsupported},  // Unicode white space
      {"nat\n", CapabilityStatus::Available},
      {"filter\nnat\nmangle\n", CapabilityStatus::Available},
      {"\xff\xfe", CapabilityStatus::KernelUnsupported},  // not UTF-8
  };
  // The counter gives each case its own file (tables0, tables1, ...), so no case reads an earlier
  // case's content.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(check_linux_netfilter_proc(file_with("tables" + std::to_string(i++), c.content)),
              c.expected);
  }
  // A missing path and a path that is a directory both count as KernelUnsupported, not as
  // MissingPrivilege.
  EXPECT_EQ(check_linux_netfilter_proc((dir_ / "absent").string()),
            CapabilityStatus::KernelUnsupported);
  EXPECT_EQ(check_linux_netfilter_proc(dir_.string()), CapabilityStatus::KernelUnsupported);
}

TEST_F(PlatformProbe, UnreadableFileIsMissingPrivilege) {
  const std::string path = file_with("locked", "nat\n");
  // Mode 0 clears every permission bit, so the open fails for any user that cannot override file
  // modes, and both probes must tell that apart from an absent file.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto refused = [&] {
    return check_linux_netfilter_proc(path) == CapabilityStatus::MissingPrivilege &&
           check_linux_sysctl_enabled(path) == CapabilityStatus::MissingPrivilege;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
    return;
  }
  // Root reads any file: probe as an unprivileged user in a child.
  const pid_t pid = ::fork();
  // The group is dropped before the user because setgid is no longer permitted once the user id is
  // unprivileged; exit code 2 marks a failed drop, 1 a wrong probe answer.
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(refused() ? 0 : 1);
  }
  int status = 0;
  // The parent reaps the child and accepts only a normal exit with code 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PlatformProbe, SysctlSwitch) {
  struct Case {
    std::string content;
    CapabilityStatus expected;
  };
  // "11" being KernelUnsupported shows the value must be exactly 1 after trimming white space, not
  // merely start with 1.
  const Case cases[] = {
      {"1\n", CapabilityStatus::Available},         {" 1 ", CapabilityStatus::Available},
      {"0\n", CapabilityStatus::KernelUnsupported}, {"11", CapabilityStatus::KernelUnsupported},
      {"", CapabilityStatus::KernelUnsupported},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(check_linux_sysctl_enabled(file_with("switch" + std::to_string(i++), c.content)),
              c.expected);
  }
  EXPECT_EQ(check_linux_sysctl_enabled((dir_ / "absent").string()),
            CapabilityStatus::KernelUnsupported);
}

TEST_F(PlatformProbe, UnixSocketProbeLeavesNothingBehind) {
  // The probe must work inside an existing directory and leave it empty, so whatever socket file
  // it creates is removed again.
  EXPECT_EQ(check_unix_domain_sockets(dir_), CapabilityStatus::Available);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(check_unix_domain_sockets(dir_ / "absent"), CapabilityStatus::KernelUnsupported);
  // Longer than a socket address can hold.
  const fs::path deep = dir_ / std::string(120, 'd');
  // The over-long path is never created, so the probe must fail on the address length or the
  // missing directory, both giving KernelUnsupported.
  EXPECT_EQ(check_unix_domain_sockets(deep), CapabilityStatus::KernelUnsupported);

  // The system probe uses TMPDIR.
  const char* old = std::getenv("TMPDIR");
  // An unset TMPDIR is told apart from an empty one, so restoring does not leave an empty TMPDIR
  // defined for later tests.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(check_capability(PlatformCapability::UnixDomainSockets), CapabilityStatus::Available);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(Platform, SystemProbesGiveAProbeStatus) {
  // The macOS probe is expected to answer UnsupportedPlatform wherever this suite runs.
  EXPECT_EQ(check_capability(PlatformCapability::MacosPfOriginalDst),
            CapabilityStatus::UnsupportedPlatform);
  // Debian often has no /proc/net/ip_tables_names: any answer but the two
  // that only a platform or the build gives is fine.
  for (auto capability :
       {PlatformCapability::LinuxOriginalDstIpv4, PlatformCapability::LinuxOriginalDstIpv6,
        PlatformCapability::LinuxTransparentBind}) {
    SCOPED_TRACE(capability_name(capability));
    const CapabilityStatus status = check_capability(capability);
    EXPECT_TRUE(status == CapabilityStatus::Available ||
                status == CapabilityStatus::MissingPrivilege ||
                status == CapabilityStatus::KernelUnsupported);
  }
  // Ties the system IPv4 probe to the file probe: both must read the same proc file and give the
  // same status.
  EXPECT_EQ(check_capability(PlatformCapability::LinuxOriginalDstIpv4),
            check_linux_netfilter_proc("/proc/net/ip_tables_names"));
}

// Pins the exact display strings; capability_name returns each enumerator's own spelling.
TEST(Platform, DisplayTexts) {
  EXPECT_EQ(status_text(CapabilityStatus::Available), "available");
  EXPECT_EQ(status_text(CapabilityStatus::MissingPrivilege), "missing privilege");
  EXPECT_EQ(status_text(CapabilityStatus::UnsupportedPlatform), "unsupported platform");
  EXPECT_EQ(status_text(CapabilityStatus::KernelUnsupported), "kernel unsupported");
  EXPECT_EQ(status_text(CapabilityStatus::DisabledAtCompileTime), "disabled at compile time");
  EXPECT_EQ(capability_name(PlatformCapability::LinuxOriginalDstIpv4), "LinuxOriginalDstIpv4");
  EXPECT_EQ(capability_name(PlatformCapability::LinuxOriginalDstIpv6), "LinuxOriginalDstIpv6");
  EXPECT_EQ(capability_name(PlatformCapability::LinuxTransparentBind), "LinuxTransparentBind");
  EXPECT_EQ(capability_name(PlatformCapability::MacosPfOriginalDst), "MacosPfOriginalDst");
  EXPECT_EQ(capability_name(PlatformCapability::UnixDomainSockets), "UnixDomainSockets");
}

}  // namespace
}  // namespace wayvane::runtime
