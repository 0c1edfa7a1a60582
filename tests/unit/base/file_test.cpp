// Bounded whole-file reads as the rule-file loader makes them: only regular
// files, and nothing a name may point at blocks or fills memory.
#include "wayvane/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace wayvane::base {
namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wayvane-file-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(BoundedFile, RegularOnlyRefusesEverythingElseWithoutBlocking) {
  ScratchDir dir;
  const auto file = dir.path() / "rules.txt";
  std::ofstream(file) << "a -> block\n";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that never writes: reading the FIFO would wait for it forever.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  const struct {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {file.string(), ""},
      {fifo.string(), "not a regular file"},
      {dir.path().string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {std::string("rules\0.txt", 10), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto read = read_bounded_file(c.path, 64, "rule", FileKinds::RegularOnly);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(*read, "a -> block\n");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
  ::close(writer);

  EXPECT_EQ(read_bounded_file(file, 4, "rule", FileKinds::RegularOnly).error(),
            "rule file exceeds maximum size of 4 bytes");
}

}  // namespace
}  // namespace wayvane::base
