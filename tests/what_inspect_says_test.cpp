// Every simulated newer build, row-level and store-level, run through the
// executable: seed, upgrade, inspect, then the exact verdict, and proof that
// inspect changed nothing. The run also writes the README's table of what
// inspect says, and fails when the committed table no longer matches it.

#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <map>
#include <sstream>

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

TEST(Inspect, WhatEachSimulatedUpgradeDoes) {
  struct Row {
    std::string name, effect;
    std::function<void(const DataFolder&)> upgrade;
  };
  std::vector<Row> rows;
  for (const auto& m : fixtures::newer_build_migrations()) rows.push_back({std::string(m.name), std::string(m.effect), m.apply});
  rows.push_back({"still-running", "is still running and holds the store (a lock past the 5 s busy timeout)", nullptr});
  ASSERT_EQ(rows.size(), EXPECTED.size()) << "every simulated upgrade needs its expected verdict";

  std::string table = "| simulated upgrade | what the new build did | what `inspect` prints | status |\n|---|---|---|---|\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = EXPECTED.find(row.name);
    ASSERT_NE(expected, EXPECTED.end());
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

    table += "| `" + row.name + "` | " + row.effect + " | " + what_it_prints(r, folder) + " | " + std::to_string(r.status) + " |\n";
  }

  RecordProperty("simulated_upgrades", static_cast<int>(rows.size()));

#ifndef _WIN32
  // The README's copy is made from the POSIX run (its paths join with "/").
  fs::create_directories(UDC_GENERATED_DOCS);
  std::ofstream(fs::path(UDC_GENERATED_DOCS) / "what-inspect-says.md", std::ios::binary) << table;
  std::ostringstream text;
  text << std::ifstream(UDC_README, std::ios::binary).rdbuf();
  const std::string readme = text.str();
  const std::string begin = "<!-- what-inspect-says: begin -->\n";
  const auto from = readme.find(begin);
  const auto to = readme.find("<!-- what-inspect-says: end -->");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "README.md lacks the table's markers";
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), table)
      << "README.md's table of what inspect says is out of date: run scripts/update-docs";
#endif
}

}  // namespace
