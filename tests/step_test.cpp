// The step program's parts in process: what a printed line is, the triage
// table and what it decides, the verdict's files, and the steps' flow over a
// stand-in tool (no process, no pause).

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "platform/child_process.hpp"
#include "upgrade_check_step/step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using upgrade_check::messages::CATALOGUE;
using upgrade_check::messages::Entry;
using upgrade_check::messages::entry_of;
namespace fs = std::filesystem;

// The texts below are put together as the tool prints them. UNLOCK and UNVERIFIED carry no line
// feed, so a test adds one where it needs a whole line.
const std::string P = "upgrade-data-check: ";
const std::string UNLOCK = P + "the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";
const std::string UNVERIFIED =
    P + "the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified.";
// Unlike the two above, this one ends in its own line feed: HMAC + UNLOCK + "\n" is two lines, the
// library's and then the tool's.
const std::string HMAC = "2027-01-04 ERROR CORE sqlcipher_page_cipher: hmac check failed for pgno=1\n";

// insert().second is false for a repeat, so the loop catches an entry listed twice and the size
// check catches one left out.
TEST(Catalogue, EachEntryIsListedOnceAndEachLineIsToldApart) {
  std::set<Entry> listed;
  for (const auto& e : CATALOGUE) EXPECT_TRUE(listed.insert(e.entry).second) << e.name;
  // This count holds only while RandomSourceFailed is the last enumerator and the values run from
  // 0 without gaps. An entry added after it must take its place here.
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(Entry::RandomSourceFailed) + 1);

  // Several sentences contain or begin like one another, and each must still find its own entry.
  // The unlock sentence alone is KeyRefused, but after "does not open with metadata.bootstrap:" it
  // is StoreDoesNotUnlock; "Query returned no rows" has an entry of its own although it also
  // starts with "SQLite error:".
  const std::vector<std::pair<std::string, std::optional<Entry>>> lines = {
      {"Usage: upgrade-data-check <seed|inspect> <app-data-dir>", Entry::Usage},
      {"failed printing to stdout: No space left on device", Entry::Unrecoverable},
      {P + "internal error: bad_alloc", Entry::Unrecoverable},
      {P + "/d/tavrin-metadata.sqlite3 does not exist", Entry::StoreMissing},
      {P + "/d/metadata.bootstrap does not exist; the store is keychain-secured, and this check needs a data folder "
           "a fresh install created",
       Entry::BootstrapKeyMissing},
      {P + "/d/metadata.bootstrap is not a valid bootstrap key file", Entry::BootstrapKeyInvalid},
      {P + "Tavrin could not unlock its encrypted local data.", Entry::KeyRefused},
      {UNLOCK, Entry::StoreDoesNotUnlock},
      {UNVERIFIED, Entry::StoreNotVerified},
      {P + "SQLite error: Query returned no rows", Entry::QueryReturnedNoRows},
      {P + "SQLite error: database is locked", Entry::SqliteError},
      {P + "the store already holds a connection named \"Upgrade check orders\"", Entry::AlreadySeeded},
      {P + "the store has no query_run_history table; the previous build is too old for this check",
       Entry::NoHistoryTable},
      {P + "the system's random source failed, so no row ids could be made", Entry::RandomSourceFailed},
      // A folder named like another sentence is still a path.
      {P + "/SQLite error: x/tavrin-metadata.sqlite3 does not exist", Entry::StoreMissing},
      {P + "the store does not open with metadata.bootstrap: something else", std::nullopt},
      {HMAC.substr(0, HMAC.size() - 1), std::nullopt},
      {"", std::nullopt},
  };
  // entry_of is given a line without its line feed, which is why the HMAC sample above drops its
  // last character.
  for (const auto& [line, entry] : lines) EXPECT_EQ(entry_of(line), entry) << line;
}

TEST(Triage, EachCatalogueEntryHasARowInEachStep) {
  for (const auto command : {step::Command::Seed, step::Command::Inspect}) {
    for (const auto& e : CATALOGUE) {
      bool found = false;
      for (const auto& row : step::triage_table()) {
        // Only a row that names both this step and this entry counts. A catch-all row without the
        // entry in its list does not satisfy the test, so a new catalogue entry must be placed in
        // the table for seed and for inspect.
        found = found || (row.step == command && std::ranges::find(row.entries, e.entry) != row.entries.end());
      }
      EXPECT_TRUE(found) << e.name << " has no triage row for " << (command == step::Command::Seed ? "seed" : "inspect");
    }
  }
}

// One failed run and the row it should land on. The first five fields are what triage is given,
// the last two what its row must say.
struct Decision {
  step::Command command;
  int status;
  std::string errors;
  // Facts that the error text does not hold. With no message at all, verdict_false separates a
  // lost marker from a run that said nothing; journal separates a reopen from a wait when the
  // unlock line stands alone.
  bool verdict_false, journal;
  step::Outcome outcome;
  // Only the beginning is compared, so the rest of an action can be reworded without touching the
  // cases.
  std::string action_starts;  // the start of the row's action
};

TEST(Triage, EachRowDecidesItsRuns) {
  using step::Command;
  using step::Outcome;
  // The same unlock line goes three ways for inspect. After an HMAC line it fails the release,
  // even with journal true; alone with journal true it means reopen; alone with journal false it
  // means wait. For seed, the HMAC and unlock lines together still mean wait, so a rule changed
  // for one step must not leak into the other.
  const std::vector<Decision> cases = {
      {Command::Inspect, 1, "", true, false, Outcome::FailTheRelease, "fail the release: the new build lost"},
      {Command::Inspect, 1, "", false, false, Outcome::Stop, "stop: inspect gave neither a message nor a verdict"},
      {Command::Inspect, 1, P + "SQLite error: Query returned no rows\n", false, false, Outcome::FailTheRelease,
       "fail the release: the marked profile lost its environment"},
      {Command::Inspect, 1, HMAC + UNLOCK + "\n", false, true, Outcome::FailTheRelease,
       "fail the release: the store no longer opens with its key file"},
      {Command::Inspect, 1, HMAC + P + "Tavrin could not unlock its encrypted local data.\n", false, false,
       Outcome::FailTheRelease, "fail the release: the store no longer opens"},
      {Command::Inspect, 1, UNLOCK + "\n", false, true, Outcome::Reopen, "reopen: a crash mid-commit"},
      {Command::Inspect, 1, UNLOCK + "\r\n", false, false, Outcome::Wait, "wait: the store was still held"},
      // The library's lines count only before an unlock failure.
      {Command::Inspect, 1, HMAC + UNVERIFIED + "\n", false, false, Outcome::FreshFolder, "fresh folder: the store is damaged"},
      {Command::Inspect, 1, P + "/d/metadata.bootstrap does not exist; the store is keychain-secured, and this check "
                               "needs a data folder a fresh install created\n",
       false, false, Outcome::CannotCheck, "cannot check: the new build moved the key"},
      {Command::Inspect, 1, P + "SQLite error: Invalid column type Real at index: 0, name: port\n", false, false,
       Outcome::Stop, "stop: see the message above"},
      {Command::Inspect, 2, "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n", false, false, Outcome::Stop,
       "stop: see the message above"},
      {Command::Inspect, 101, P + "internal error: x\n", false, false, Outcome::Stop, "stop: see the message above"},
      // A line that is no entry, or a status no row names: the catch-all.
      {Command::Inspect, 1, "Segmentation fault\n", false, false, Outcome::Stop, "stop: see the message above"},
      {Command::Inspect, 139, UNLOCK + "\n", false, false, Outcome::Stop, "stop: see the message above"},
      {Command::Seed, 1, P + "the store already holds a connection named \"Upgrade check orders\"\n", false, false,
       Outcome::FreshFolder, "fresh folder: the folder is already seeded"},
      {Command::Seed, 1, P + "the store has no query_run_history table; the previous build is too old for this check\n",
       false, false, Outcome::CannotCheck, "cannot check: the old build predates"},
      {Command::Seed, 1, P + "SQLite error: database is locked\n", false, false, Outcome::Stop,
       "stop: close the old build and seed again"},
      {Command::Seed, 1, HMAC + UNLOCK + "\n", false, false, Outcome::Wait, "wait: close the old build"},
      {Command::Seed, 1, UNVERIFIED + "\n", false, false, Outcome::FreshFolder, "fresh folder: the store is damaged"},
      {Command::Seed, 1, P + "/d/metadata.bootstrap is not a valid bootstrap key file\n", false, false,
       Outcome::FreshFolder, "fresh folder: metadata.bootstrap is damaged"},
      {Command::Seed, 1, P + "/d/metadata.bootstrap does not exist; the store is keychain-secured, and this check "
                            "needs a data folder a fresh install created\n",
       false, false, Outcome::CannotCheck, "cannot check: the folder's key"},
      {Command::Seed, 1, P + "/d/tavrin-metadata.sqlite3 does not exist\n", false, false, Outcome::FreshFolder,
       "fresh folder: the folder holds no store"},
      {Command::Seed, 1, P + "the system's random source failed, so no row ids could be made\n", false, false,
       Outcome::Stop, "stop: see the message above"},
      {Command::Seed, 1, "", false, false, Outcome::Stop, "stop: seed gave no message"},
      {Command::Seed, 2, "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n", false, false, Outcome::Stop,
       "stop: see the message above"},
      {Command::Seed, 101, "failed printing to stdout: Broken pipe\n", false, false, Outcome::Stop,
       "stop: see the message above"},
  };
  ASSERT_FALSE(cases.empty());
  // Rows are told apart by address, so triage must return a reference into the very table that
  // triage_table() gives. A copy would leave every row looking unreached.
  std::set<const step::TriageRow*> reached;
  for (const auto& c : cases) {
    const auto& row = step::triage(c.command, {c.status, c.errors, c.verdict_false, c.journal});
    reached.insert(&row);
    EXPECT_EQ(row.outcome, c.outcome) << c.errors;
    EXPECT_TRUE(row.action.starts_with(c.action_starts)) << c.errors << "\n  gave: " << row.action;
  }
  // Every row that triages a failure is some case's answer.
  for (const auto& row : step::triage_table()) {
    // Rows for a passed run are left out, since each case above is a failure. A new failure row
    // without a case of its own fails here.
    if (row.outcome != step::Outcome::Passed) {
      EXPECT_TRUE(reached.contains(&row)) << "no case reaches: " << row.shows;
    }
  }
}

// README's triage tables are the table's, as triage_markdown renders it.
TEST(Triage, TheReadmeShowsTheTable) {
  const std::string readme = fixtures::read_file(UDC_README);
  // The marker's line feed is part of the search, so the table has to begin on the line right
  // after the marker.
  for (const auto& [command, marker] : {std::pair{step::Command::Inspect, "<!-- triage: inspect -->\n"},
                                        std::pair{step::Command::Seed, "<!-- triage: seed -->\n"}}) {
    const auto at = readme.find(marker);
    ASSERT_NE(at, std::string::npos) << "README.md has no " << marker;
    const auto from = at + std::string_view(marker).size();
    const auto end = readme.find("\n\n", from);
    // The table ends at the first blank line. end is the first of the two line feeds, and the + 1
    // keeps that one, which closes the last row, and drops the second. Without a blank line the
    // rest of the README is taken.
    const std::string shown = readme.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
    EXPECT_TRUE(shown == step::triage_markdown(command))
        << "README.md's table after " << marker << "is not the triage table; it should read:\n"
        << step::triage_markdown(command);
  }
}

TEST(Verdict, TextFromTheStoreComesOutAsText) {
  // Characters with a meaning in Markdown, HTML or a build log become decimal references, and so
  // does & itself, so a reference already in the text is shown as typed. A control character
  // becomes its visible symbol at 9216 plus its code: line feed 10 gives 9226, tab 9 gives 9225.
  // Delete (127) does not follow that sum and has its own symbol, 9249. The explicit length 4
  // keeps the NUL, where a bare literal would stop before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain Zürich ✓ 東京", "plain Zürich ✓ 東京"},
      {"a | b", "a &#124; b"},
      {"<b>&</b>", "&#60;b&#62;&#38;&#60;/b&#62;"},
      {"::error::x", "&#58;&#58;error&#58;&#58;x"},
      {"##vso[x]", "&#35;&#35;vso&#91;x&#93;"},
      {"line\nnext\r\t", "line&#9226;next&#9229;&#9225;"},
      {std::string("nul\0", 4), "nul&#9216;"},
      {"\x7f", "&#9249;"},
      {"\xEF\xBF\xBF and \xEF\xBF\xBE", "&#65533; and &#65533;"},
      {"`*_~\\$@\"", "&#96;&#42;&#95;&#126;&#92;&#36;&#64;&#34;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(step::as_text(in), out) << in;
}

TEST(Verdict, AnnotationsAreOneLineInEachSystem) {
  // The percent sign has to be escaped before the line breaks. Done afterwards, it would turn the
  // new %0D into %250D, and the log would show the code instead of a break.
  EXPECT_EQ(step::annotation(step::System::GitHub, "a%b\r\nc"), "::error title=upgrade check::a%25b%0D%0Ac\n");
  // Azure writes an escaped percent sign as %AZP25, while the line breaks are the same as
  // GitHub's.
  EXPECT_EQ(step::annotation(step::System::Azure, "a%b\r\nc"), "##vso[task.logissue type=error]a%AZP25b%0D%0Ac\n");
  EXPECT_EQ(step::annotation(step::System::Other, "a"), "");
}

TEST(Verdict, TheSummaryListsWhatFitsAndSaysHowManyItLeavesOut) {
  std::string report = "{\"ok\":true,\"profiles\":[";
  // Each name is 32 characters plus its number, so the 3000 names come to about 107,000 bytes.
  // That is well over the 65,536 allowed, and the list has to be cut.
  for (int i = 0; i < 3000; ++i) report += (i ? ",\"" : "\"") + std::string("Profile of a long list of names ") + std::to_string(i) + "\"";
  report += "],\"schema\":{\"latest\":4,\"migrations\":4},\"seededHistory\":true,\"seededProfile\":true}";
  step::Verdict v;
  v.inspect_report = report;
  v.seed_report = "{\"schema\":{\"latest\":null,\"migrations\":0}}";
  const auto summary = step::summary_markdown(v);
  EXPECT_LT(summary.size(), 65536U);
  // The search starts after the number left out, so the test does not depend on how many names
  // happen to fit.
  EXPECT_NE(summary.find(" of 3000 profile names are not shown, to keep this summary under 64 KiB"), std::string::npos);
  // A null latest in the seed report is shown as the word none.
  EXPECT_NE(summary.find("| before (seed-report.json) | none | 0 |\n"), std::string::npos);
  EXPECT_NE(summary.find("| after (inspect-report.json) | 4 | 4 |\n"), std::string::npos);
}

// A stand-in for the tool: each run gives the next of its answers.
struct ToolAnswer {
  int status;
  std::string out, err;
};

// Runs a step in process, with the outside world replaced by the members here: environment, tool,
// pauses and both output streams. Tests fill env and answers first, call run, then look at what
// was recorded. out and err keep growing over several runs of one Job, so checks on a later run
// look at the last line.
struct Job {
  fixtures::TempDir dir;
  std::map<std::string, std::string> env;
  std::vector<ToolAnswer> answers;
  // Counts the runs and is also the index of the next answer, so a test that sets new answers puts
  // it back to 0.
  std::size_t runs = 0;
  std::vector<unsigned> pauses;
  std::string out, err;
  // When set, starting the tool fails with this text: no answer is used and runs stays as it was.
  std::optional<std::string> cannot_start;

  Job() {
    env["TAVRIN_DATA"] = (dir.path() / "data").string();
    env["GITHUB_OUTPUT"] = (dir.path() / "github-output").string();
    fs::create_directories(dir.path() / "work");
  }
  fs::path file(const std::string& name) const { return dir.path() / "work" / name; }
  // A missing file reads as empty text, so a test that a file is absent has to use fs::exists.
  std::string read(const std::string& name) const { return fs::exists(file(name)) ? fixtures::read_file(file(name)) : ""; }

  int run(step::Command command) {
    step::Host host;
    // Looks in env only, so the real environment of the test run has no influence. An unset name
    // gives nullopt, while a name set to "" gives an empty string; the steps are tested with both.
    host.environment = [this](std::string_view name) -> std::optional<platform::OsString> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return platform::from_utf8(found->second);
    };
    host.run_tool = [this](std::string_view, const platform::OsString&, const fs::path& out_file,
                           const fs::path& err_file) -> std::expected<int, std::string> {
      if (cannot_start) return std::unexpected(*cannot_start);
      // The last answer is repeated once the list runs out: with one answer, three runs read index
      // 0 each time while runs still reaches 3. With no answers at() throws, so a test that leaves
      // them empty also shows that the tool was not called.
      const auto& a = answers.at(std::min(runs++, answers.size() - 1));
      fixtures::write_file(out_file, a.out);
      fixtures::write_file(err_file, a.err);
      return a.status;
    };
    // Notes the pause and returns at once, so retries cost no time and their lengths can be
    // compared.
    host.sleep = [this](unsigned s) { pauses.push_back(s); };
    host.out = [this](std::string_view b) { out += b; };
    host.err = [this](std::string_view b) { err += b; };
    // The clock stands still, which keeps times in the written files the same from run to run.
    host.utc_now = [] { return std::string("2027-01-04T00:00:00"); };
    host.seconds = [] { return 0LL; };
    host.host = "host";
    host.folder = dir.path() / "work";
    return step::run_step(command, host);
  }
  std::string last_error_line() const { return step::last_line(err); }
  // Reads the outputs file back as name=value pairs, split at the first '=' so that a value may
  // contain more of them. A name written twice keeps its last value. The loop relies on each line
  // ending in a line feed, the last one included.
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> o;
    const std::string text = fs::exists(dir.path() / "github-output") ? fixtures::read_file(dir.path() / "github-output") : "";
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      const auto line = text.substr(at, end - at);
      o[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      at = end + 1;
    }
    return o;
  }
};

// The store before the upgrade, at schema 3. The tests pair it with inspected(3) for a store that
// was not migrated and inspected(4) for one that was.
const std::string SEEDED =
    "{\"historyJobId\":\"upgrade-check-run\",\"profileId\":\"x\",\"profileName\":\"Upgrade check orders\","
    "\"schema\":{\"latest\":3,\"migrations\":3},\"seeded\":true}\n";
std::string inspected(int schema, bool ok = true) {
  const auto n = std::to_string(schema);
  const std::string b = ok ? "true" : "false";
  // ok also sets seededHistory, while seededProfile stays true: a false verdict here means that
  // the history was lost and the profile kept.
  return "{\"ok\":" + b + ",\"profiles\":[\"Upgrade check orders\"],\"schema\":{\"latest\":" + n +
         ",\"migrations\":" + n + "},\"seededHistory\":" + b + ",\"seededProfile\":true}\n";
}

// The gate's failure is the step's: ok is false, the status is the tool's,
// the action is the last line, and that line says what to do.
TEST(Step, AFailedGateSaysNoAndWhatToDo) {
  Job job;
  fixtures::write_file(job.file("seed-report.json"), SEEDED);
  job.answers = {{0, inspected(3), ""}};
  // The tool ended with 0 and its report says ok, so the 3 is the step's own status, for a schema
  // still at 3 after the new build. UDC_EXPECT_MIGRATION is not set, which shows that the gate is
  // on by default.
  EXPECT_EQ(job.run(step::Command::Inspect), 3);
  const auto o = job.outputs();
  EXPECT_EQ(o.at("ok"), "false");
  EXPECT_EQ(o.at("status"), "0");
  EXPECT_EQ(o.at("action"), job.last_error_line());
  EXPECT_NE(job.last_error_line().find("did not migrate the store: \"schema\":{\"latest\":3,\"migrations\":3}"), std::string::npos);
  EXPECT_NE(job.last_error_line().find("set UDC_EXPECT_MIGRATION=no"), std::string::npos);
  // The JUnit file carries the step's 3, where the status output above carries the tool's 0.
  EXPECT_NE(job.read("upgrade-check.junit.xml").find("<property name=\"status\" value=\"3\"/>"), std::string::npos);
}

TEST(Step, AMigratedStorePassesAndTheGateCanBeTurnedOff) {
  // With "no" an unchanged schema 3 passes. An empty value is accepted as if the setting were
  // absent, which matters for jobs that pass on a variable nobody filled in.
  for (const auto& [expect, schema, status] : {std::tuple{"yes", 4, 0}, {"no", 3, 0}, {"", 4, 0}}) {
    Job job;
    job.env["UDC_EXPECT_MIGRATION"] = expect;
    fixtures::write_file(job.file("seed-report.json"), SEEDED);
    job.answers = {{0, inspected(schema), ""}};
    EXPECT_EQ(job.run(step::Command::Inspect), status) << expect;
    EXPECT_EQ(job.outputs().at("ok"), "true");
    EXPECT_EQ(job.outputs().at("action"), "");
    EXPECT_EQ(job.err, "");
  }
}

// A name that holds what a schema looks like is not the report's schema.
TEST(Step, TheGateReadsTheReportNotTextInIt) {
  Job job;
  // Here the words schema, latest and migrations stand only inside the profile's name, as escaped
  // text. A plain text search would read 3 there, compare it with 4 and pass. Parsed as JSON the
  // report has no schema, so the step ends with 8 instead.
  fixtures::write_file(job.file("seed-report.json"),
                       "{\"profileName\":\"\\\"schema\\\":{\\\"latest\\\":3,\\\"migrations\\\":3}\",\"seeded\":true}\n");
  job.answers = {{0, inspected(4), ""}};
  EXPECT_EQ(job.run(step::Command::Inspect), 8);
  EXPECT_NE(job.last_error_line().find("a report is missing or holds no schema"), std::string::npos);
  EXPECT_EQ(job.outputs().at("ok"), "false");
}

TEST(Step, AStoreStillHeldIsTriedAgainThenWaitedFor) {
  Job job;
  job.env["INSPECT_TRIES"] = "3";
  job.env["INSPECT_PAUSE_SECONDS"] = "7";
  // One answer is enough, because it is repeated for each try.
  job.answers = {{1, "", UNLOCK + "\n"}};
  EXPECT_EQ(job.run(step::Command::Inspect), 4);
  EXPECT_EQ(job.runs, 3U);
  // Three tries have two pauses between them; there is none after the last, when nothing is left
  // to wait for.
  EXPECT_EQ(job.pauses, (std::vector<unsigned>{7, 7}));
  // The numbers in brackets name the try about to start, not the one that just failed.
  EXPECT_NE(job.err.find("upgrade check: the store is still held; trying again in 7 s (2 of 3)\n"), std::string::npos);
  EXPECT_EQ(job.last_error_line(),
            "upgrade check failed with status 1; what to do: wait: the store was still held after 3 tries; make the "
            "job wait until the new build has exited");
  EXPECT_EQ(job.outputs().at("status"), "1");

  // The other way out of the loop: the second try succeeds, so the first failure leaves no mark on
  // the result. INSPECT_TRIES is unset, so the default has to allow at least two tries.
  Job released;
  fixtures::write_file(released.file("seed-report.json"), SEEDED);
  released.answers = {{1, "", UNLOCK + "\n"}, {0, inspected(4), ""}};
  EXPECT_EQ(released.run(step::Command::Inspect), 0);
  EXPECT_EQ(released.runs, 2U);
}

TEST(Step, ASettingThatIsNotOneIsRefusedByName) {
  // Numbers are plain digits from 1 to 9999 without a sign, a fraction or a leading zero, and yes
  // and no are lower case only. An empty TAVRIN_DATA counts as missing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"TAVRIN_DATA", "", "set TAVRIN_DATA to the data folder the new build has opened and closed"},
      {"INSPECT_TRIES", "0", "INSPECT_TRIES must be a whole number from 1 to 9999, not '0'"},
      {"INSPECT_TRIES", "10000", "INSPECT_TRIES must be a whole number from 1 to 9999, not '10000'"},
      {"INSPECT_TRIES", "-1", "INSPECT_TRIES must be a whole number from 1 to 9999, not '-1'"},
      {"INSPECT_TRIES", "2.5", "INSPECT_TRIES must be a whole number from 1 to 9999, not '2.5'"},
      {"INSPECT_TRIES", "06", "INSPECT_TRIES must be a whole number from 1 to 9999, not '06'"},
      {"INSPECT_PAUSE_SECONDS", "ten", "INSPECT_PAUSE_SECONDS must be a whole number from 1 to 9999, not 'ten'"},
      {"UDC_EXPECT_MIGRATION", "maybe", "UDC_EXPECT_MIGRATION must be yes or no, not 'maybe'"},
      {"UDC_SUMMARY", "Yes", "UDC_SUMMARY must be yes or no, not 'Yes'"},
  };
  for (const auto& [name, value, line] : cases) {
    Job job;
    job.env[name] = value;
    // The old report must be gone even when the step refuses to run, or a later part of the job
    // could take it for this run's result.
    fixtures::write_file(job.file("inspect-report.json"), inspected(4));  // an earlier run's
    job.answers = {{0, inspected(4), ""}};
    EXPECT_EQ(job.run(step::Command::Inspect), 2) << name;
    // Settings are checked before the tool is started, so a wrong one costs no run, and the status
    // output says none rather than a number.
    EXPECT_EQ(job.runs, 0U) << name;
    EXPECT_EQ(job.last_error_line(), line);
    EXPECT_FALSE(fs::exists(job.file("inspect-report.json"))) << "an earlier run's report is left: " << name;
    EXPECT_EQ(job.outputs().at("status"), "none");
    EXPECT_EQ(job.outputs().at("ok"), "false");
  }
}

TEST(Step, SeedKeepsTheFirstReportAndSaysWhatToDo) {
  Job job;
  job.answers = {{0, SEEDED, ""}};
  EXPECT_EQ(job.run(step::Command::Seed), 0);
  EXPECT_EQ(job.read("seed-report.json"), SEEDED);
  // A seed that succeeds writes no JUnit file; the failed one further down does.
  EXPECT_FALSE(fs::exists(job.file("upgrade-check.junit.xml")));

  job.answers = {{1, "", P + "the store already holds a connection named \"Upgrade check orders\"\n"}};
  job.runs = 0;
  EXPECT_EQ(job.run(step::Command::Seed), 5);
  // The second run's output was empty, yet the first report is still there. Inspect compares
  // against it later, so a failed repeat must not blank or replace it.
  EXPECT_EQ(job.read("seed-report.json"), SEEDED);
  EXPECT_EQ(job.last_error_line(),
            "upgrade check: seed failed with status 1; what to do: fresh folder: the folder is already seeded; run "
            "the job again from a fresh install of the old build");
  EXPECT_NE(job.read("upgrade-check.junit.xml").find("<property name=\"step\" value=\"seed\"/>"), std::string::npos);
}

// Different from a tool that ran and failed: there is no tool status to triage, so the last line
// gives the reason alone, without a "what to do".
TEST(Step, AToolThatCannotStartEndsTheStepWithoutAStatus) {
  Job job;
  job.cannot_start = "could not start /x/upgrade-data-check: No such file or directory";
  EXPECT_EQ(job.run(step::Command::Inspect), 9);
  EXPECT_EQ(job.last_error_line(), "upgrade check: could not start /x/upgrade-data-check: No such file or directory");
  EXPECT_EQ(job.outputs().at("status"), "none");
  EXPECT_EQ(job.outputs().at("ok"), "false");
}

// A value that holds a line feed stays on its output's line.
TEST(Step, EachOutputStaysOneLine) {
  Job job;
  // The refusal quotes this value in its message. Written as it is, the line feed would start a
  // second line reading ok=true in the outputs file.
  job.env["UDC_SUMMARY"] = "no\nok=true";
  EXPECT_EQ(job.run(step::Command::Inspect), 2);
  const std::string text = fixtures::read_file(job.dir.path() / "github-output");
  // One line feed for each of the six outputs; a break left inside a value would make it seven.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_EQ(job.outputs().at("ok"), "false");
}

}  // namespace

namespace {

// The quoting is plain string work, so it is tested on each system and not only on Windows.
TEST(ChildProcess, WindowsCommandLineQuotingReadsBackUnchanged) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"C:\\data folder", L"\"C:\\data folder\""},
      {L"C:\\data folder\\", L"\"C:\\data folder\\\\\""},
      {L"C:\\", L"C:\\"},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b c", L"\"a\\\\\\\\\\\"b c\""},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::windows_command_line_argument(in), out);
}

// The tool gets the data folder byte for byte, trailing backslash, quotes and
// blanks included, and its output lands in the files.
TEST(ChildProcess, TheToolGetsTheFolderAsGiven) {
  fixtures::TempDir dir;
  // None of these folders exists. The tool then fails its first check and repeats the path it was
  // given, which shows how the argument arrived.
  const std::vector<std::string> folders = {"a folder", "trailing\\", "quote \" inside", "tail\\\\"};
  for (const auto& name : folders) {
    const std::string folder = (dir.path() / name).string();
    const platform::OsString args[] = {platform::from_utf8("seed"), platform::from_utf8(folder)};
    const auto out = dir.path() / "out.txt", err = dir.path() / "err.txt";
    const auto status = platform::run_program(platform::from_utf8(UDC_EXECUTABLE), args, out.native(), err.native());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(fixtures::read_file(out), "");
    const std::string sep(fixtures::SEPARATOR);
    // Where the backslash is the separator, a folder ending in one gets no second. Elsewhere it is
    // an ordinary character, and a separator is still added.
    const bool ends_with_sep = folder.ends_with(sep);
    EXPECT_EQ(fixtures::read_file(err), "upgrade-data-check: " + folder + (ends_with_sep ? "" : sep) +
                                            "tavrin-metadata.sqlite3 does not exist\n");
  }
  const platform::OsString none[] = {platform::from_utf8("seed")};
  const auto missing = platform::run_program(platform::from_utf8((dir.path() / "no-such-program").string()), none,
                                             (dir.path() / "o").native(), (dir.path() / "e").native());
  // A program that cannot be started gives an error, not an exit status, so callers can tell the
  // two apart.
  EXPECT_FALSE(missing);
}

// The program itself, copied into a folder without the tool: it names what is
// missing and ends with its own status, and GitHub's outputs say so.
TEST(StepProgram, WithoutTheToolBesideItSaysWhatIsMissing) {
  fixtures::TempDir dir;
  const fs::path program = fs::path(UDC_STEP_EXECUTABLE);
  const fs::path copy = dir.path() / program.filename();
  // The program looks for the tool in its own folder, so a copy placed alone is enough to make the
  // tool missing.
  fs::copy_file(program, copy);
  fs::create_directories(dir.path() / "work");
  const fs::path outputs = dir.path() / "outputs";
  // Sets a variable in the test's own process, for the child to inherit. Both are blanked after
  // the run so that later tests do not pick up this folder.
  const auto set = [](const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  };
  set("TAVRIN_DATA", (dir.path() / "data").string());
  set("GITHUB_OUTPUT", outputs.string());
  const auto r = fixtures::run_process({copy.string(), "inspect"}, false, dir.path() / "work");
  set("TAVRIN_DATA", "");
  set("GITHUB_OUTPUT", "");
  EXPECT_EQ(r.status, 9) << r.err;
  // The tool's file name borrows the step program's extension, so the expected path is right with
  // .exe and without one.
  const std::string tool = (dir.path() / ("upgrade-data-check" + program.extension().string())).string();
  EXPECT_EQ(r.last_error_line(), "upgrade check: " + tool +
                                     " is missing: the step runs the upgrade-data-check of its own folder; keep the "
                                     "release's folder whole");
  const std::string written = fixtures::read_file(outputs);
  // The two outputs are matched as neighbouring lines, so their order is fixed here too.
  EXPECT_NE(written.find("ok=false\nstatus=none\n"), std::string::npos) << written;

  // An unknown command is refused with the usage line alone, before the missing tool is noticed:
  // the status is 2, not 9.
  const auto usage = fixtures::run_process({copy.string(), "verify"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "Usage: upgrade-check-step <seed|inspect>\n");
}

}  // namespace
