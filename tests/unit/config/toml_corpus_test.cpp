// The TOML conformance corpus shipped by Debian's
// golang-github-burntsushi-toml-dev: every valid document must parse to the
// expected tagged JSON and every invalid one must be refused.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "wayvane/config/toml.h"
#include "wayvane/config/tools/dump.h"

namespace wayvane::config::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCorpus =
    "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests";

// Cases that test TOML 1.1 additions rather than TOML 1.0.
const std::set<std::string> kSkipped = {
    "valid/string/escape-esc.toml",
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<fs::path> cases(const char* dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus / dir)) {
    if (entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Date-times compare after the normalisations TOML permits: 't'/' ' for 'T',
// 'z' for 'Z', and trailing zeros of the fraction.
std::string normalise_datetime(std::string text) {
  for (char& c : text) {
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  const auto dot = text.find('.');
  if (dot != std::string::npos) {
    auto end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    auto last = end;
    while (last > dot + 1 && text[last - 1] == '0') --last;
    text.erase(last == dot + 1 ? dot : last, end - (last == dot + 1 ? dot : last));
  }
  return text;
}

double as_double(const std::string& text) {
  if (text == "inf" || text == "+inf") return HUGE_VAL;
  if (text == "-inf") return -HUGE_VAL;
  if (text == "nan" || text == "+nan" || text == "-nan") return std::nan("");
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Compares our tagged JSON with the corpus' expectation; returns a
// description of the first difference, or "".
std::string compare(const json& got, const json& want, const std::string& where) {
  if (want.is_object() && want.contains("type") && want.contains("value") && want.size() == 2 &&
      want["type"].is_string()) {
    if (!got.is_object() || !got.contains("type")) return where + ": expected a scalar";
    const std::string type = want["type"];
    if (got["type"] != type) return where + ": type " + got["type"].dump() + " vs " + type;
    const std::string a = got["value"], b = want["value"];
    if (type == "float") {
      const double x = as_double(a), y = as_double(b);
      if (std::isnan(x) && std::isnan(y)) return "";
      return x == y ? "" : where + ": " + a + " vs " + b;
    }
    if (type == "integer")
      return std::stoll(a) == std::stoll(b) ? "" : where + ": " + a + " vs " + b;
    if (type.starts_with("date") || type.starts_with("time")) {
      return normalise_datetime(a) == normalise_datetime(b) ? "" : where + ": " + a + " vs " + b;
    }
    return a == b ? "" : where + ": " + json(a).dump() + " vs " + json(b).dump();
  }
  if (want.is_object()) {
    if (!got.is_object() || got.size() != want.size()) return where + ": table differs";
    for (const auto& [key, value] : want.items()) {
      if (!got.contains(key)) return where + ": missing key " + key;
      auto diff = compare(got[key], value, where + "." + key);
      if (!diff.empty()) return diff;
    }
    return "";
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return where + ": array differs";
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto diff = compare(got[i], want[i], where + "[" + std::to_string(i) + "]");
      if (!diff.empty()) return diff;
    }
    return "";
  }
  return where + ": unexpected expectation";
}

TEST(TomlCorpus, ValidDocumentsParseToTheirExpectedValues) {
  if (!fs::exists(kCorpus)) FAIL() << "TOML corpus not installed at " << kCorpus;
  int checked = 0;
  for (const auto& path : cases("valid")) {
    const std::string rel = fs::relative(path, kCorpus).string();
    if (kSkipped.contains(rel)) continue;
    const std::string text = slurp(path);
    auto doc = parse(text);
    if (!doc) {
      ADD_FAILURE() << rel << " refused:\n" << doc.error().render();
      continue;
    }
    auto expected_path = path;
    expected_path.replace_extension(".json");
    const json want = json::parse(slurp(expected_path));
    const json got = json::parse(tools::to_tagged_json(*doc, text).dump());
    const std::string diff = compare(got, want, "");
    EXPECT_EQ(diff, "") << rel;
    ++checked;
  }
  EXPECT_GT(checked, 90);
}

TEST(TomlCorpus, InvalidDocumentsAreRefused) {
  if (!fs::exists(kCorpus)) FAIL() << "TOML corpus not installed at " << kCorpus;
  int checked = 0;
  for (const auto& path : cases("invalid")) {
    const std::string rel = fs::relative(path, kCorpus).string();
    if (kSkipped.contains(rel)) continue;
    const std::string text = slurp(path);
    auto doc = parse(text);
    EXPECT_FALSE(doc.has_value()) << rel << " was accepted";
    if (!doc) {
      const std::string rendered = doc.error().render();
      EXPECT_TRUE(rendered.starts_with("TOML parse error at line ")) << rel << "\n" << rendered;
      EXPECT_EQ(rendered.back(), '\n');
    }
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace wayvane::config::toml
