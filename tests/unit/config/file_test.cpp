/*
 * Exercises load_bounded_text_file and base::read_bounded_file on real files created in a TempDir
 * and on special files. The tests cover these points: the 1048576-byte bound is inclusive; open
 * failures name the path and the OS error; content must be valid UTF-8 but may be empty; a FIFO
 * without a writer and an endless device neither hang nor read past the bound. The second argument
 * names the file kind used in the size message. to_string adds the "failed to read config file: "
 * prefix in front of message(), and message() begins with the path.
 */
#include "wayvane/config/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config_test_util.h"
#include "wayvane/base/file.h"

namespace wayvane::config {
namespace {

using testing::TempDir;

TEST(BoundedTextFile, SizeBoundIsInclusive) {
  TempDir dir;
  // 1048576 bytes (2^20) is exactly the bound and still loads; the next file has one byte more.
  const auto exact = dir.write("exact.toml", std::string(1048576, '#'));
  auto loaded = load_bounded_text_file(exact, "config");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->size(), 1048576u);

  const auto over = dir.write("over.toml", std::string(1048577, '#'));
  auto refused = load_bounded_text_file(over, "config");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ConfigError::Kind::Read);
  EXPECT_EQ(refused.error().to_string(), "failed to read config file: " + over.string() +
                                             ": config file exceeds maximum size of 1048576 bytes");

  // With "rules" as the kind, only the word in the size message changes. message() omits the read
  // prefix that to_string adds.
  auto rules = load_bounded_text_file(over, "rules");
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message(),
            over.string() + ": rules file exceeds maximum size of 1048576 bytes");
}

TEST(BoundedTextFile, ReadFailuresNameTheFileAndTheOsError) {
  TempDir dir;
  // This path is never created, so opening it fails.
  const auto path = dir.path() / "missing.toml";
  auto missing = load_bounded_text_file(path, "config");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "failed to read config file: " + path.string() +
                                             ": No such file or directory (os error 2)");

  // Reading a directory as a file is refused with its own OS error.
  auto directory = load_bounded_text_file(dir.path(), "config");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().to_string(), "failed to read config file: " + dir.path().string() +
                                               ": Is a directory (os error 21)");
}

TEST(BoundedTextFile, ContentMustBeUtf8AndMayBeEmpty) {
  TempDir dir;
  // Bytes 0xFF and 0xFE never occur in UTF-8, so the file is refused even though everything else
  // is ASCII.
  const auto bad_path = dir.write("bad.toml", "a = \"\xff\xfe\"\n");
  auto bad = load_bounded_text_file(bad_path, "config");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "failed to read config file: " + bad_path.string() +
                                         ": stream did not contain valid UTF-8");

  auto empty = load_bounded_text_file(dir.write("empty.toml", ""), "config");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // A two-byte UTF-8 character passes and comes back byte for byte.
  auto text = load_bounded_text_file(dir.write("ok.toml", "version = 1\n\u00e9\n"), "config");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "version = 1\n\u00e9\n");
}

// A FIFO without a writer must not hang the load: it reads as empty.
TEST(BoundedTextFile, FifoWithoutWriterDoesNotBlock) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loaded = load_bounded_text_file(fifo, "config");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, "");
}

// Special files with no reported length are still cut at the bound.
TEST(BoundedTextFile, EndlessSpecialFileIsCutAtTheBound) {
  // /dev/zero never ends, so the loader has to stop by counting the bytes it reads. The size error
  // shows that it stopped at the bound.
  auto zero = load_bounded_text_file("/dev/zero", "config");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(),
            "failed to read config file: /dev/zero: config file exceeds maximum size of 1048576 "
            "bytes");
  // With an explicit bound of 16, the error is a plain string without the path.
  auto bytes = base::read_bounded_file("/dev/zero", 16, "cert");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "cert file exceeds maximum size of 16 bytes");
}

}  // namespace
}  // namespace wayvane::config
