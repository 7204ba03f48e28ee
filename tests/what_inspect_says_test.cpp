// Every simulated newer build, row-level and store-level, run through the
// executable: seed, upgrade, inspect, then the exact verdict, and proof that
// inspect changed nothing. Each simulated upgrade is a test of its own, so
// that a slow machine runs them side by side; each writes its row of the
// table of what inspect says, and a last test puts the rows
// together and fails when the committed table no longer matches them.

#include "support/app_schema.hpp"
#include "support/process.hpp"
#include "upgrade_check_step/triage.hpp"
#include "upgrade_check_step/step.hpp"
#include "upgrade_check_step/verdict.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
namespace fs = std::filesystem;

struct Expected {
  int status;
  std::string out;        // exact standard output
  std::string last_line;  // the last line of standard error; "{folder}" stands for the data folder
  step::Outcome outcome;  // what the inspect step makes of it, its gate included
};

std::string report(bool ok, int schema, bool history, bool profile, const std::string& name = "Upgrade check orders") {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  const auto n = std::to_string(schema);
  return std::string("{\"ok\":") + b(ok) + ",\"profiles\":[\"" + name + "\"],\"schema\":{\"latest\":" + n +
         ",\"migrations\":" + n + "},\"seededHistory\":" + b(history) + ",\"seededProfile\":" + b(profile) + "}\n";
}

const std::string PREFIX = "upgrade-data-check: ";
const std::string UNLOCK = PREFIX + "the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";
const std::string UNVERIFIED = PREFIX + "the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified.";
const std::string SEPARATOR(fixtures::SEPARATOR);

using step::Outcome;
const std::map<std::string, Expected, std::less<>> EXPECTED = {
    {"add-favourites", {0, report(true, 4, true, true), "", Outcome::Passed}},
    {"rebuild-history", {0, report(true, 4, true, true), "", Outcome::Passed}},
    {"lose-history", {1, report(false, 4, false, true), "", Outcome::FailTheRelease}},
    {"drop-history-table", {1, report(false, 4, false, true), "", Outcome::FailTheRelease}},
    {"fail-history", {1, report(false, 4, false, true), "", Outcome::FailTheRelease}},
    {"move-port", {1, report(false, 4, true, false), "", Outcome::FailTheRelease}},
    {"rename-environments", {1, report(false, 4, true, false), "", Outcome::FailTheRelease}},
    {"lose-environments", {1, "", PREFIX + "SQLite error: Query returned no rows", Outcome::FailTheRelease}},
    {"nocase-profiles", {0, report(true, 4, true, true), "", Outcome::Passed}},
    {"nocase-profiles-lowercased", {1, report(false, 4, false, false, "upgrade check orders"), "", Outcome::FailTheRelease}},
    {"rtrim-history-text", {1, report(false, 4, false, true), "", Outcome::FailTheRelease}},
    {"uppercase-sql-text", {0, report(true, 4, true, true), "", Outcome::Passed}},
    {"uppercase-sql-text-changed", {1, report(false, 4, false, true), "", Outcome::FailTheRelease}},
    {"rekey", {0, report(true, 3, true, true), "", Outcome::NotMigrated}},
    {"rekey-forgetting-key-file", {1, "", UNLOCK, Outcome::FailTheRelease}},
    {"key-to-keychain",
     {1, "",
      PREFIX + "{folder}" + SEPARATOR +
          "metadata.bootstrap does not exist; the store is keychain-secured, and this check needs a data folder a fresh "
          "install created",
      Outcome::CannotCheck}},
    {"other-cipher-settings", {1, "", UNLOCK, Outcome::FailTheRelease}},
    {"decrypt", {1, "", UNLOCK, Outcome::FailTheRelease}},
    {"wal", {0, report(true, 3, true, true), "", Outcome::NotMigrated}},
    {"vacuum", {0, report(true, 3, true, true), "", Outcome::NotMigrated}},
    {"torn-page", {1, "", UNVERIFIED, Outcome::FreshFolder}},
    {"cut-store", {1, "", UNVERIFIED, Outcome::FreshFolder}},
    {"cut-store-by-a-page", {1, "", UNVERIFIED, Outcome::FreshFolder}},
    {"damaged-wal-frame", {1, "", UNVERIFIED, Outcome::FreshFolder}},
    {"index-behind-table", {1, "", UNVERIFIED, Outcome::FreshFolder}},
    {"crash-mid-commit", {1, "", UNLOCK, Outcome::Reopen}},
    {"still-running", {1, "", UNLOCK, Outcome::Wait}},
};

// What the inspect step makes of a run, in the triage table's words: the
// row it takes, or for a run that passed, the schema gate's.
struct StepSays {
  Outcome outcome;
  std::string what_to_do;
};

StepSays step_says(const fixtures::ProcessResult& r, bool journal_beside) {
  if (r.status == 0) {
    const auto seeded = step::report_schema(r.out);
    if (seeded && seeded->latest == 3) {
      return {Outcome::NotMigrated, "the data is kept; the schema gate fails it: " + std::string(step::NOT_MIGRATED_ADVICE)};
    }
    return {Outcome::Passed, std::string(step::triage_table().front().what_to_do)};
  }
  const bool verdict_false = r.out.starts_with("{\"ok\":false,");
  const auto& row = step::triage(step::Command::Inspect, {r.status, r.err, verdict_false, journal_beside});
  return {row.outcome, std::string(row.what_to_do)};
}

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
// The tables are made from the POSIX run (its paths join with "/"): the
// Markdown one in docs/pipeline.md and the plain-text one that the release
// package's README.txt carries. Each test writes its own row of both;
// scripts/release docs update puts them together.
const fs::path ROWS = fs::path(UDC_GENERATED_DOCS) / "what-inspect-says";
const std::string TABLE_HEADER =
    "| simulated upgrade | what the new build did | what `inspect` prints | status | what to do | the step's status |\n"
    "|---|---|---|---|---|---|\n";
const std::string OUT_OF_DATE = "the table of what inspect says is out of date: run scripts/release docs update";

// The rows of docs/pipeline.md's table after its header, or nothing without the markers.
std::vector<std::string> readme_rows() {
  const std::string readme = fixtures::read_file(UDC_INSPECT_TABLE_PAGE);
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

// The blocks of the plain-text table, each ending in an empty line.
std::vector<std::string> text_rows() {
  const std::string text = fs::exists(UDC_TEXT_TABLE) ? fixtures::read_file(UDC_TEXT_TABLE) : "";
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\n\n", at);
    const auto stop = end == std::string::npos ? text.size() : end + 2;
    blocks.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return blocks;
}

// What inspect printed: the report's verdict and findings, or the error line.
struct Printed {
  std::string ok, profile, history;  // from a report
  std::string error_line;            // otherwise, with the folder as <app-data-dir>
  bool after_log = false;
};

Printed what_it_printed(const fixtures::ProcessResult& r, const std::string& folder) {
  if (!r.out.empty()) {
    const auto member = [&](const std::string& name) {
      const auto at = r.out.find("\"" + name + "\":");
      return r.out.substr(at + name.size() + 3, r.out.compare(at + name.size() + 3, 4, "true") == 0 ? 4 : 5);
    };
    return {member("ok"), member("seededProfile"), member("seededHistory"), "", false};
  }
  return {"", "", "", replace_all(r.last_error_line(), folder, "<app-data-dir>"),
          r.err.size() > r.last_error_line().size() + 1};
}

std::string markdown_row(const Row& row, const Printed& p, int status, const StepSays& says) {
  const std::string printed =
      p.error_line.empty()
          ? "report: `ok` " + p.ok + " (`seededProfile` " + p.profile + ", `seededHistory` " + p.history + ")"
          : "`" + p.error_line + "`" + (p.after_log ? ", after the store library's log lines" : "");
  return "| `" + row.name + "` | " + row.effect + " | " + printed + " | " + std::to_string(status) + " | " +
         says.what_to_do + " | " + std::to_string(step::exit_status(says.outcome)) + " |\n";
}

// Words wrapped to 78 columns, every line indented by `indent` blanks after the first.
std::string wrapped(const std::string& first, const std::string& text, std::size_t indent) {
  std::string out = first, word;
  std::size_t column = first.size();
  std::istringstream words(text);
  while (words >> word) {
    if (column > indent && column + 1 + word.size() > 78) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
  return out;
}

std::string text_row(const Row& row, const Printed& p, int status, const StepSays& says) {
  const std::string printed =
      p.error_line.empty()
          ? "a report with \"ok\":" + p.ok + " (\"seededProfile\":" + p.profile + ", \"seededHistory\":" + p.history + ")"
          : p.error_line + (p.after_log ? " (after the store library's log lines)" : "");
  return row.name + " (status " + std::to_string(status) + ")\n" + wrapped("  What the new build did:", row.effect + ".", 4) +
         wrapped("  inspect prints:", printed, 4) +
         wrapped("  What to do:", says.what_to_do + " (the inspect step ends with status " +
                                      std::to_string(step::exit_status(says.outcome)) + ").", 4) +
         "\n";
}
#endif

TEST(WhatInspectSays, EverySimulatedUpgradeHasItsVerdictAndItsReadmeRows) {
  std::set<std::string, std::less<>> names;
  for (const auto& row : rows()) names.insert(row.name);
  std::set<std::string, std::less<>> expected;
  for (const auto& [name, verdict] : EXPECTED) expected.insert(name);
  EXPECT_EQ(names, expected);
#ifndef _WIN32
  fs::create_directories(ROWS);
  std::ofstream(ROWS / "header.md", std::ios::binary) << TABLE_HEADER;
  std::ofstream(ROWS / "count", std::ios::binary) << rows().size() << "\n";
  const auto markdown = readme_rows();
  const auto text = text_rows();
  ASSERT_EQ(markdown.size(), rows().size()) << UDC_INSPECT_TABLE_PAGE << ": " << OUT_OF_DATE;
  ASSERT_EQ(text.size(), rows().size()) << UDC_TEXT_TABLE << ": " << OUT_OF_DATE;
  for (const auto& row : rows()) {
    EXPECT_TRUE(markdown[row.index].starts_with("| `" + row.name + "` |")) << markdown[row.index];
    EXPECT_TRUE(text[row.index].starts_with(row.name + " (")) << text[row.index];
  }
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
  const fs::path markdown_file = ROWS / (std::to_string(row.index) + ".md");
  const fs::path text_file = ROWS / (std::to_string(row.index) + ".txt");
  fs::create_directories(ROWS);
  fs::remove(markdown_file);
  fs::remove(text_file);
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
  // The inspect step's reading of it: the triage row, or the gate's.
  const auto says = step_says(r, fs::exists(journal));
  EXPECT_EQ(says.outcome, expected->second.outcome);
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
  const auto printed = what_it_printed(r, folder);
  const auto markdown = markdown_row(row, printed, r.status, says);
  const auto text = text_row(row, printed, r.status, says);
  std::ofstream(markdown_file, std::ios::binary) << markdown;
  std::ofstream(text_file, std::ios::binary) << text;
  const auto readme = readme_rows();
  EXPECT_TRUE(row.index < readme.size() && readme[row.index] == markdown) << UDC_INSPECT_TABLE_PAGE << ": " << OUT_OF_DATE << "\nthis run: " << markdown;
  const auto texts = text_rows();
  EXPECT_TRUE(row.index < texts.size() && texts[row.index] == text) << UDC_TEXT_TABLE << ": " << OUT_OF_DATE << "\nthis run:\n" << text;
#endif
}

INSTANTIATE_TEST_SUITE_P(Inspect, WhatInspectSaysAfter, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& param) { return fixtures::test_name(param.param.name); });

}  // namespace
