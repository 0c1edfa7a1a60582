// docs/configuration.md against the reader: every table the reader accepts
// has a section there, and each section's key table lists exactly the keys
// the reader declares for it.
//
// A section begins at a heading whose first code span is the table's TOML
// header ("`[listeners.udp]`", "`[[listeners]]`"); the heading "Top-level
// keys" begins the root's. Its keys are the first code spans of the rows of
// the tables below it, up to the next heading.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "wayvane/config/model.h"

namespace wayvane::config::model {
namespace {

using KeysByTable = std::map<std::string, std::set<std::string>>;

std::string read_reference() {
  std::ifstream in(WAYVANE_SOURCE_DIR "/docs/configuration.md");
  EXPECT_TRUE(in) << "cannot open docs/configuration.md";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of the first code span of `line`, or "".
std::string first_code_span(const std::string& line) {
  const auto open = line.find('`');
  if (open == std::string::npos) return {};
  const auto close = line.find('`', open + 1);
  if (close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

// "[a.b]" and "[[a.b]]" name table "a.b"; anything else no table.
std::optional<std::string> table_of_header(std::string span) {
  if (span.size() < 3 || span.front() != '[' || span.back() != ']') return std::nullopt;
  while (!span.empty() && span.front() == '[') span.erase(0, 1);
  while (!span.empty() && span.back() == ']') span.pop_back();
  return span;
}

KeysByTable documented_keys(const std::string& text) {
  KeysByTable tables;
  std::optional<std::string> current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('#')) {
      current = line.find("Top-level keys") != std::string::npos
                    ? std::optional<std::string>("")
                    : table_of_header(first_code_span(line));
      if (current) tables[*current];
      continue;
    }
    if (!current || !line.starts_with("| `")) continue;
    tables[*current].insert(first_code_span(line));
  }
  return tables;
}

TEST(ConfigurationReference, ListsEveryTableWithExactlyTheKeysTheReaderAccepts) {
  const KeysByTable documented = documented_keys(read_reference());
  std::set<std::string> declared_paths;
  for (const auto& table : declared_tables()) {
    declared_paths.insert(table.path);
    const std::string shown = table.path.empty() ? "the top level" : "[" + table.path + "]";
    const auto found = documented.find(table.path);
    if (found == documented.end()) {
      ADD_FAILURE() << "docs/configuration.md has no section for " << shown;
      continue;
    }
    std::set<std::string> declared(table.keys.begin(), table.keys.end());
    for (const auto& key : declared) {
      EXPECT_TRUE(found->second.contains(key))
          << "docs/configuration.md does not describe key `" << key << "` of " << shown;
    }
    for (const auto& key : found->second) {
      EXPECT_TRUE(declared.contains(key))
          << "docs/configuration.md describes key `" << key << "` of " << shown
          << ", which the reader does not accept";
    }
  }
  for (const auto& [path, keys] : documented) {
    EXPECT_TRUE(declared_paths.contains(path)) << "docs/configuration.md has a section for ["
                                               << path << "], a table the reader does not accept";
  }
}

}  // namespace
}  // namespace wayvane::config::model
