// Every simulated newer build, row-level and store-level, run through the
// executable: seed, upgrade, inspect, then the exact verdict, and proof that
// inspect changed nothing. Each simulated upgrade is a test of its own, so
// that a slow machine runs them side by side; each writes its row of the
// README's table of what inspect says, and a last test puts the rows
// together and fails when the committed table no longer matches them.

#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <map>
#include <set>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
namespace fs = std::filesystem;

struct Expected {
  int status;
  std::string out;        // exact standard output
  std::string last_line;  // the last line of standard error; "{folder}" stands for the data folder
};

std::string report(bool ok, int schema, bool history, bool profile) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  const auto n = std::to_string(schema);
  return std::string("{\"ok\":") + b(ok) + ",\"profiles\":[\"Upgrade check orders\"],\"schema\":{\"latest\":" + n +
         ",\"migrations\":" + n + "},\"seededHistory\":" + b(history) + ",\"seededProfile\":" + b(profile) + "}\n";
}

const std::string PREFIX = "upgrade-data-check: ";
const std::string UNLOCK = PREFIX + "the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";
const std::string UNVERIFIED = PREFIX + "the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified.";
const std::string SEPARATOR(fixtures::SEPARATOR);

const std::map<std::string, Expected, std::less<>> EXPECTED = {
    {"add-favourites", {0, report(true, 4, true, true), ""}},
    {"rebuild-history", {0, report(true, 4, true, true), ""}},
    {"lose-history", {1, report(false, 4, false, true), ""}},
    {"drop-history-table", {1, report(false, 4, false, true), ""}},
    {"fail-history", {1, report(false, 4, false, true), ""}},
    {"move-port", {1, report(false, 4, true, false), ""}},
    {"rename-environments", {1, report(false, 4, true, false), ""}},
    {"lose-environments", {1, "", PREFIX + "SQLite error: Query returned no rows"}},
    {"rekey", {0, report(true, 3, true, true), ""}},
    {"rekey-forgetting-key-file", {1, "", UNLOCK}},
    {"key-to-keychain",
     {1, "",
      PREFIX + "{folder}" + SEPARATOR +
          "metadata.bootstrap does not exist; the store is keychain-secured, and this check needs a data folder a fresh "
          "install created"}},
    {"other-cipher-settings", {1, "", UNLOCK}},
    {"decrypt", {1, "", UNLOCK}},
    {"wal", {0, report(true, 3, true, true), ""}},
    {"vacuum", {0, report(true, 3, true, true), ""}},
    {"torn-page", {1, "", UNVERIFIED}},
    {"cut-store", {1, "", UNVERIFIED}},
    {"crash-mid-commit", {1, "", UNLOCK}},
    {"still-running", {1, "", UNLOCK}},
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

struct Row {
  std::size_t index;  // its place in the table
  std::string name, effect;
  std::function<void(const DataFolder&)> upgrade;
};

std::vector<Row> rows() {
  std::vector<Row> rows;
  for (const auto& m : fixtures::newer_build_migrations()) {
    rows.push_back({rows.size(), std::string(m.name), std::string(m.effect), m.apply});
  }
  rows.push_back({rows.size(), "still-running", "is still running and holds the store (a lock past the 5 s busy timeout)", nullptr});
  return rows;
}

#ifndef _WIN32
// The README's copy is made from the POSIX run (its paths join with "/").
// Each test writes its own row; scripts/update-docs puts them together.
const fs::path ROWS = fs::path(UDC_GENERATED_DOCS) / "what-inspect-says";
const std::string TABLE_HEADER =
    "| simulated upgrade | what the new build did | what `inspect` prints | status |\n|---|---|---|---|\n";

// The lines of the README's table after its header, or nothing without the markers.
std::vector<std::string> readme_table_rows() {
  const std::string readme = fixtures::read_file(UDC_README);
  const std::string begin = "<!-- what-inspect-says: begin -->\n" + TABLE_HEADER;
  const auto from = readme.find(begin);
  const auto to = readme.find("<!-- what-inspect-says: end -->");
  std::vector<std::string> lines;
  if (from == std::string::npos || to == std::string::npos || to < from) return lines;
  for (auto at = from + begin.size(); at < to;) {
    const auto end = readme.find('\n', at);
    lines.push_back(readme.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

// One table cell: the verdict and findings of a report, or the error line.
std::string what_it_prints(const fixtures::ProcessResult& r, const std::string& folder) {
  if (!r.out.empty()) {
    const auto member = [&](const std::string& name) {
      const auto at = r.out.find("\"" + name + "\":");
      return r.out.substr(at + name.size() + 3, r.out.compare(at + name.size() + 3, 4, "true") == 0 ? 4 : 5);
    };
    return "report: `ok` " + member("ok") + " (`seededProfile` " + member("seededProfile") + ", `seededHistory` " +
           member("seededHistory") + ")";
  }
  std::string line = replace_all(r.last_error_line(), folder, "<app-data-dir>");
  const bool after_log = r.err.size() > r.last_error_line().size() + 1;
  return "`" + line + "`" + (after_log ? ", after the store library's log lines" : "");
}
#endif

TEST(WhatInspectSays, EverySimulatedUpgradeHasItsVerdictAndItsReadmeRow) {
  std::set<std::string, std::less<>> names;
  for (const auto& row : rows()) names.insert(row.name);
  std::set<std::string, std::less<>> expected;
  for (const auto& [name, verdict] : EXPECTED) expected.insert(name);
  EXPECT_EQ(names, expected);
#ifndef _WIN32
  const auto lines = readme_table_rows();
  ASSERT_EQ(lines.size(), rows().size()) << "README.md's table of what inspect says is out of date: run scripts/update-docs";
  for (const auto& row : rows()) {
    EXPECT_TRUE(lines[row.index].starts_with("| `" + row.name + "` |")) << lines[row.index];
  }
  fs::create_directories(ROWS);
  std::ofstream(ROWS / "header.md", std::ios::binary) << TABLE_HEADER;
  std::ofstream(ROWS / "count", std::ios::binary) << rows().size() << "\n";
#endif
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
class WhatInspectSaysAfter : public testing::TestWithParam<Row> {};

TEST_P(WhatInspectSaysAfter, TheSimulatedUpgrade) {
  const auto& row = GetParam();
  const auto expected = EXPECTED.find(row.name);
  ASSERT_NE(expected, EXPECTED.end()) << "every simulated upgrade needs its expected verdict";
#ifndef _WIN32
  // A row from an earlier run must not stand in for this one.
  const fs::path row_file = ROWS / (std::to_string(row.index) + ".md");
  fs::create_directories(ROWS);
  fs::remove(row_file);
#endif
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  const std::string folder = f.path.string();
  ASSERT_EQ(fixtures::run_process({UDC_EXECUTABLE, "seed", folder}).status, 0);
  std::unique_ptr<fixtures::Background> holder;
  if (row.upgrade) {
    row.upgrade(f);
  } else {
    holder = std::make_unique<fixtures::Background>(std::vector<std::string>{UDC_LOCK_HOLDER, folder, "exclusive", "7000"});
    ASSERT_TRUE(holder->wait_for_line("locked"));
  }
  const auto store_before = fixtures::read_file(f.store());
  const fs::path journal = fs::path(f.store()) += "-journal";
  const bool journal_before = fs::exists(journal);

  const auto r = fixtures::run_process({UDC_EXECUTABLE, "inspect", folder});
  EXPECT_EQ(r.status, expected->second.status);
  EXPECT_EQ(r.out, expected->second.out);
  EXPECT_EQ(r.last_error_line(), replace_all(expected->second.last_line, "{folder}", folder));
  // inspect changed nothing: the store's bytes, and a hot journal is still there to be rolled back.
  EXPECT_EQ(fixtures::read_file(f.store()), store_before);
  EXPECT_EQ(fs::exists(journal), journal_before);
  if (holder) {
    EXPECT_EQ(holder->wait(), 0);
  }
  RecordProperty("simulated_upgrades", 1);

#ifndef _WIN32
  const std::string line = "| `" + row.name + "` | " + row.effect + " | " + what_it_prints(r, folder) + " | " +
                           std::to_string(r.status) + " |\n";
  std::ofstream(row_file, std::ios::binary) << line;
  const auto readme = readme_table_rows();
  EXPECT_TRUE(row.index < readme.size() && readme[row.index] == line)
      << "README.md's table of what inspect says is out of date: run scripts/update-docs\nthis run: " << line;
#endif
}

INSTANTIATE_TEST_SUITE_P(Inspect, WhatInspectSaysAfter, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& param) { return fixtures::test_name(param.param.name); });

}  // namespace
