// Golden cases: every golden/NAME.toml is read as a configuration document and
// the dump (records as JSON, or the rendered read error) must equal
// golden/NAME.out byte for byte. WAYVANE_UPDATE_GOLDEN=1 rewrites the .out
// files, which must then be reviewed by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wayvane/config/tools/dump.h"

namespace wayvane::config {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(ConfigGolden, DumpsMatchByteForByte) {
  const fs::path dir = WAYVANE_CONFIG_GOLDEN_DIR;
  const bool update = std::getenv("WAYVANE_UPDATE_GOLDEN") != nullptr;
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".toml") inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    auto expected_path = input;
    expected_path.replace_extension(".out");
    const std::string actual = tools::dump_config(slurp(input));
    if (update) {
      std::ofstream(expected_path, std::ios::binary) << actual;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
    EXPECT_EQ(actual, slurp(expected_path)) << input.filename();
  }
}

}  // namespace
}  // namespace wayvane::config
