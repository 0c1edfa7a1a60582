/*
 * Tests the CPU-count helpers. It checks how a cgroup v2 cpu.max text becomes a whole number of
 * CPUs, and how the unified "0::" line is picked out of a cgroup membership text. It builds fake
 * cgroup trees where a quota on the path or on any ancestor bounds the result. It also checks the
 * final count against the scheduler's affinity mask. Tree cases work in a directory that SetUp
 * creates and TearDown removes.
 */
#include "wayvane/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wayvane::base {
namespace {

struct CpuMaxCase {
  std::string text;
  std::optional<unsigned> cpus;
};

// The quota is divided by the period and rounded up: 200000 over 50000 gives 4, and 50000 over
// 100000 gives 0.5, which becomes 1.
TEST(CpuMaxLimit, ReadsQuotaOverPeriodRoundedUp) {
  const std::vector<CpuMaxCase> cases = {
      {"max 100000\n", std::nullopt},    // no quota (the default)
      {"max\n", std::nullopt},           //
      {"100000 100000\n", 1u},           // one CPU
      {"150000 100000\n", 2u},           // 1.5 CPUs: a second thread still has work
      {"50000 100000\n", 1u},            // below one CPU: still one thread
      {"1 100000", 1u},                  //
      {"400000 100000", 4u},             //
      {"200000 50000\n", 4u},            // another period
      {"250000", 3u},                    // period left out: the kernel's 100000
      {"  300000   100000  \n", 3u},     // stray blanks
      {"", std::nullopt},                // unreadable texts set no limit
      {"abc 100000", std::nullopt},      //
      {"100000 0", std::nullopt},        //
      {"100000 x", std::nullopt},        //
      {"-100000 100000", std::nullopt},  //
  };
  for (const auto& c : cases) {
    // The input text is printed in quotes on failure, so blank or empty cases stay visible.
    EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << '"' << c.text << '"';
  }
}

TEST(CgroupV2Path, FindsTheUnifiedLine) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  // Only the line with hierarchy 0 and an empty controller list counts. The v1 lines before it are
  // skipped, and without that line there is no path.
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/docker/x\n1:name=systemd:/x\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/docker/x\n1:name=systemd:/x\n"), std::nullopt);
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel test processes and separate cases from sharing one
    // tree.
    root_ = std::filesystem::temp_directory_path() /
            ("wayvane-cpus-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "outer" / "inner");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& dir, const std::string& text) {
    // An empty dir writes cpu.max at the root itself.
    std::ofstream(root_ / dir / "cpu.max") << text;
  }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, NoQuotaAnywhere) {
  write("outer", "max 100000\n");
  write("outer/inner", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_, "/outer/inner"), std::nullopt);
}

TEST_F(CgroupTree, OwnQuota) {
  write("outer/inner", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_, "/outer/inner"), 2u);
}

TEST_F(CgroupTree, AncestorQuotaBoundsTheChild) {
  write("outer", "100000 100000\n");
  write("outer/inner", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_, "/outer/inner"), 1u);
  write("outer/inner", "300000 100000\n");
  // A larger quota on the child does not lift its ancestor's bound: the smaller of 3 and 1 gives
  // 1.
  EXPECT_EQ(cgroup_cpu_limit(root_, "/outer/inner"), 1u);
}

TEST_F(CgroupTree, QuotaAtTheMountRoot) {
  // A container's own cgroup, mounted as the root of its namespace.
  write("", "300000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_, "/"), 3u);
  // A quota at the mount root bounds "/" and every path below it.
  EXPECT_EQ(cgroup_cpu_limit(root_, "/outer/inner"), 3u);
}

TEST_F(CgroupTree, MissingPathSetsNoLimit) {
  // When no cpu.max can be read, the result is no limit rather than an error.
  EXPECT_EQ(cgroup_cpu_limit(root_ / "absent", "/nowhere"), std::nullopt);
}

TEST(UsableCpus, AtLeastOneAndWithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = usable_cpus();
  EXPECT_EQ(cpus, count_usable_cpus());
  EXPECT_GE(cpus, 1u);
  // A cgroup quota may lower the count further, but never below one.
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(UsableCpus, FollowsAnAffinityMaskOfOneCpu) {
  // In a child, so that the narrowed mask stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Exit codes 100 and 101 separate setup failures from the count that the child reports as its
    // status.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(100);
    // After a successful sched_getaffinity the mask has at least one CPU, so this scan stops.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(101);
    ::_exit(static_cast<int>(count_usable_cpus()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // With a mask of one CPU, the count can only be 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace wayvane::base
