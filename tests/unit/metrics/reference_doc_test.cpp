// The table of metric families in docs/guide/monitoring.md against the
// registry: every family the registry renders has a row there with its type,
// labels and the text of its "# HELP" line, and the table has no row for a
// family that is not rendered.
// A row is "| `name` | type | `label`, `label` (or —) | help | ... |".
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wayvane/metrics/registry.h"

namespace wayvane::metrics {
namespace {

struct Row {
  std::string type;
  std::string labels;
  std::string help;
};

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    cell.clear();
  }
  return out;
}

std::map<std::string, Row> documented_families() {
  std::ifstream in(WAYVANE_SOURCE_DIR "/docs/guide/monitoring.md");
  EXPECT_TRUE(in) << "cannot open docs/guide/monitoring.md";
  std::map<std::string, Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `wayvane_")) continue;
    const auto row = cells(line);
    if (row.size() < 4) continue;
    rows[row[0].substr(1, row[0].size() - 2)] = Row{row[1], row[2], row[3]};
  }
  return rows;
}

// The labels cell a family's row must hold.
std::string labels_cell(const FamilyInfo& info) {
  if (info.label_count == 0) return "—";
  std::string out;
  for (std::size_t i = 0; i < info.label_count; ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(info.labels[i]) + "`";
  }
  return out;
}

TEST(MetricsReference, DocumentsEveryRenderedFamilyWithItsTypeAndLabels) {
  const auto documented = documented_families();
  const MetricsRegistry registry;
  std::istringstream text(registry.render_prometheus());
  std::map<std::string, std::string> rendered;  // name -> type
  std::map<std::string, std::string> help;      // name -> text after "# HELP name "
  for (std::string line; std::getline(text, line);) {
    const bool is_type = line.starts_with("# TYPE ");
    if (!is_type && !line.starts_with("# HELP ")) continue;
    const auto name_end = line.find(' ', 7);
    (is_type ? rendered : help)[line.substr(7, name_end - 7)] = line.substr(name_end + 1);
  }
  ASSERT_EQ(rendered.size(), kFamilyCount);

  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const FamilyInfo& info = family_info(static_cast<Family>(i));
    const std::string name(info.name);
    ASSERT_TRUE(rendered.contains(name)) << name;
    const std::string expected_row = "| `" + name + "` | " + rendered[name] + " | " +
                                     labels_cell(info) + " | " + help[name] + " |";
    const auto found = documented.find(name);
    if (found == documented.end()) {
      ADD_FAILURE() << "docs/guide/monitoring.md has no row for " << name << "; add\n"
                    << expected_row;
      continue;
    }
    EXPECT_EQ(found->second.type, rendered[name]) << expected_row;
    EXPECT_EQ(found->second.labels, labels_cell(info)) << expected_row;
    EXPECT_EQ(found->second.help, help[name]) << expected_row;
  }
  for (const auto& [name, row] : documented) {
    EXPECT_TRUE(rendered.contains(name))
        << "docs/guide/monitoring.md lists " << name << ", which the registry does not render";
  }
}

}  // namespace
}  // namespace wayvane::metrics
