// The built executable run as a child process on prepared data folders:
// exact standard output, the last line of standard error, the exit status,
// and the store's rows afterwards.

#include "support/app_schema.hpp"
#include "support/process.hpp"
#include "support/store_upgrades.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>

namespace {

using fixtures::DataFolder;
using fixtures::ProcessResult;
using fixtures::SchemaVersion;
using fixtures::TempDir;
namespace fs = std::filesystem;

// A std::string, so that it joins with + into the expected messages, which show a path the way the
// platform writes it.
const std::string SEPARATOR(fixtures::SEPARATOR);

// Puts the executable first and passes `args` on unchanged, so a case can give too few or too many
// of them. It does not look for the key in the output; runs that have a DataFolder get that from
// run_on().
ProcessResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{UDC_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return fixtures::run_process(argv);
}
// The key never reaches the output: not raw, not in hex of either case.
void expect_no_key(const ProcessResult& r, const fixtures::Key& key) {
  // Three spellings of the key are built side by side, one byte at a time. A byte of value 175
  // (0xAF) adds itself to `raw`, "af" to `lower` and "AF" to `upper`: the shift by 4 gives 10, the
  // mask gives 15, and both index the digit strings.
  std::string raw, lower, upper;
  for (const auto b : key) {
    // An unsigned value from 0 to 255 keeps both indexes within 0 to 15. Going through a signed
    // char, a byte above 127 would turn negative first.
    const auto v = std::to_integer<unsigned>(b);
    raw.push_back(static_cast<char>(v));
    lower += "0123456789abcdef"[v >> 4U];
    lower += "0123456789abcdef"[v & 0xFU];
    upper += "0123456789ABCDEF"[v >> 4U];
    upper += "0123456789ABCDEF"[v & 0xFU];
  }
  // Both streams are searched, since an error message could carry the key as well as a report. A
  // key of no bytes would fail here too: an empty form is found at position 0, which is not npos.
  for (const auto* stream : {&r.out, &r.err}) {
    for (const auto& form : {raw, lower, upper}) EXPECT_EQ(stream->find(form), std::string::npos) << "key found in output";
  }
}

// The common path for seed() and inspect(): whatever a test expects of the result, the run is also
// checked for the key. Tests that call tool() or fixtures::run_process() themselves go without
// that check.
ProcessResult run_on(const std::string& command, const DataFolder& f) {
  auto r = tool({command, f.path.string()});
  expect_no_key(r, f.key);
  return r;
}
ProcessResult seed(const DataFolder& f) { return run_on("seed", f); }
ProcessResult inspect(const DataFolder& f) { return run_on("inspect", f); }

// The marked rows as the store holds them, one line per table, for comparison.
std::vector<std::vector<std::string>> marked_rows(const DataFolder& f) {
  // Counts rather than the rows themselves, so a lost row shows as "0" and a doubled one as "2"
  // instead of changing the number of lines. The order of the SELECTs is that of ALL_FOUR and NONE
  // below. The statement names all four tables, so it cannot run on a store that lacks
  // query_run_history.
  return fixtures::query(f,
                         "SELECT 'workspace', COUNT(*) FROM workspaces WHERE name = 'Upgrade check' "
                         "UNION ALL SELECT 'environment', COUNT(*) FROM environments WHERE name = 'Release' "
                         "UNION ALL SELECT 'profile', COUNT(*) FROM connection_profiles WHERE custom_name = 'Upgrade check orders' "
                         "UNION ALL SELECT 'history', COUNT(*) FROM query_run_history WHERE job_id = 'upgrade-check-run'");
}
const std::vector<std::vector<std::string>> ALL_FOUR = {{"workspace", "1"}, {"environment", "1"}, {"profile", "1"}, {"history", "1"}};
const std::vector<std::vector<std::string>> NONE = {{"workspace", "0"}, {"environment", "0"}, {"profile", "0"}, {"history", "0"}};

// The whole of standard output, including the newline that ends the raw string. Group 1 is the
// profile id in the form of a random (version 4) UUID: the third part starts with 4 and the fourth
// with 8, 9, a or b. The schema numbers are fixed at 3, so the report of a store at another
// version does not match.
const std::regex SEED_REPORT(
    R"re(\{"historyJobId":"upgrade-check-run","profileId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","profileName":"Upgrade check orders","schema":\{"latest":3,"migrations":3\},"seeded":true\}
)re");

// Doubles as the check of the report's form: regex_match needs the entire output to fit, and one
// byte too many gives the empty string. Callers therefore test the id for being empty before they
// rely on it, or compare two ids, where two failed matches are equal and fail EXPECT_NE.
std::string seeded_profile_id(const ProcessResult& r) {
  std::smatch m;
  return std::regex_match(r.out, m, SEED_REPORT) ? m[1].str() : std::string();
}

// ---- Command line -----------------------------------------------------------

TEST(Executable, CommandLineOutcomes) {
  TempDir dir;
  const std::string usage = "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n";
  // In turn: nothing, no folder, one argument too many, the command in other letter case, with a
  // trailing blank, cut short, and as a byte that is not UTF-8. The command has to match exactly;
  // anything else is a usage error with status 2 and leaves standard output empty.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"seed"}, {"inspect", "a", "b"}, {"SEED", "a"}, {"Inspect", "a"}, {"seed ", "a"}, {"insp", "a"}, {"\xFF", "a"}}) {
    const auto r = tool(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  // A folder name that is not valid Unicode (on Windows the UTF-8 argument
  // arrives with U+FFFD already in place) is shown with U+FFFD.
  const std::string missing = dir.path().string() + SEPARATOR + "missing\xFF";
  // Both commands must refuse a missing folder in the same words. The message names the store file
  // inside the folder, and the byte FF of the name comes out as EF BF BD, the UTF-8 form of
  // U+FFFD.
  for (const std::string command : {"seed", "inspect"}) {
    const auto r = tool({command, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "upgrade-data-check: " + dir.path().string() + SEPARATOR + "missing\xEF\xBF\xBD" + SEPARATOR +
                         "tavrin-metadata.sqlite3 does not exist\n");
  }
  // Opening a database can create it, so this makes sure that neither command left a folder or a
  // file behind while reporting that the store is missing.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Executable, AReaderThatWentAwayIsAFailedWrite) {
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  // The store is not seeded, so the verdict alone would end in status 1. Status 101 therefore
  // shows that the failed write decides the exit status, and a caller cannot take a lost report
  // for a verdict.
  const auto r = fixtures::run_process({UDC_EXECUTABLE, "inspect", f.path.string()}, true);
  EXPECT_EQ(r.status, 101);
#ifdef _WIN32
  // The system's reason, in its words ("The pipe is being closed." on Windows, "Pipe closed." under Wine).
  EXPECT_TRUE(std::regex_match(r.err, std::regex("failed printing to stdout: [^\r\n]+\\.\n"))) << r.err;
#else
  EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe\n");
#endif
}

// ---- Seed ------------------------------------------------------------------

TEST(Seed, FreshStoreGetsTheFourMarkedRows) {
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  const auto r = seed(f);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The id is random, so it is taken from the report and then expected in the row itself, which
  // ties what the tool printed to what it stored.
  const auto id = seeded_profile_id(r);
  ASSERT_FALSE(id.empty()) << r.out;

  EXPECT_EQ(marked_rows(f), ALL_FOUR);
  // The joins are part of the test: a row comes back only if the environment points to the
  // workspace, the profile to the environment and the history entry to the profile. typeof() is
  // there because the text '1' and the integer 1 look the same in the result, and generation must
  // be text.
  const auto rows = fixtures::query(
      f,
      "SELECT w.sort_order, e.classification, e.color, p.id, p.engine, p.host, p.port, p.database_name, p.username, "
      "p.ssl_mode, p.connect_timeout_seconds, p.auto_connect, p.password, h.editor_id, h.generation, "
      "typeof(h.generation), h.status, h.statement_count, h.completed, h.elapsed_ms, h.sql_text, h.finished_at "
      "FROM workspaces w JOIN environments e ON e.workspace_id = w.id "
      "JOIN connection_profiles p ON p.environment_id = e.id JOIN query_run_history h ON h.profile_id = p.id");
  // Fatal, because rows[0] is read next; no row at all would mean a broken link between the four
  // tables.
  ASSERT_EQ(rows.size(), 1U);
  const std::vector<std::string> expected = {"0", "development", "emerald", id, "postgresql", "127.0.0.1", "5432",
                                             "upgrade_check_orders", "upgrade_check", "disable", "10", "0", "NULL",
                                             "upgrade-check", "1", "text", "completed", "1", "1", "3",
                                             "SELECT 'tavrin upgrade check' AS marker"};
  // The last column, finished_at, depends on the clock. It is left out of the exact comparison and
  // matched by its form below: UTC with three digits of milliseconds and a Z.
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].end() - 1), expected);
  EXPECT_TRUE(std::regex_match(rows[0].back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << rows[0].back();
  // Seeding adds rows but no migration, so the count stays at the 3 the store was made with.
  EXPECT_EQ(fixtures::query(f, "SELECT COUNT(*) FROM schema_migrations"), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST(Seed, IdsDifferBetweenRunsAndSortOrderFollowsExistingWorkspaces) {
  TempDir dir;
  const auto a = fixtures::make_app_data_folder(dir.path(), SchemaVersion::Current, "a");
  const auto b = fixtures::make_app_data_folder(dir.path(), SchemaVersion::Current, "b");
  // The gap between 1 and 4 is deliberate. The new workspace must come after the highest
  // sort_order, 4 + 1 = 5; numbering by the count of workspaces would give 3 and collide with
  // nothing, so only the value tells the two rules apart.
  fixtures::run_sql(b, "INSERT INTO workspaces(id, name, sort_order) VALUES ('w0','W',0),('w1','W',1),('w4','W',4)");
  const auto ra = seed(a);
  const auto rb = seed(b);
  ASSERT_EQ(ra.status, 0);
  ASSERT_EQ(rb.status, 0);
  EXPECT_NE(seeded_profile_id(ra), seeded_profile_id(rb));
  // A join without conditions multiplies the row counts, so one row means that each of the three
  // tables holds exactly the seeded one. The ids can then be compared within that row.
  const auto ids = fixtures::query(a, "SELECT w.id, e.id, p.id FROM workspaces w, environments e, connection_profiles p");
  ASSERT_EQ(ids.size(), 1U);
  EXPECT_NE(ids[0][0], ids[0][1]);
  EXPECT_NE(ids[0][1], ids[0][2]);
  EXPECT_EQ(fixtures::query(b, "SELECT sort_order FROM workspaces WHERE name = 'Upgrade check'"),
            (std::vector<std::vector<std::string>>{{"5"}}));
}

// One store that seed must refuse or fail on: `prepare` brings a fresh folder of the given version
// into the state under test, and the rest is what the run and the store must look like afterwards.
struct SeedCase {
  std::string what;
  SchemaVersion version;
  std::function<void(const DataFolder&)> prepare;
  int status;
  std::string error;  // the whole last line of standard error, or a prefix ending in "..."
  // Left empty where marked_rows() cannot run because the store has no query_run_history; the loop
  // then skips the comparison.
  std::vector<std::vector<std::string>> rows_after;
};

TEST(Seed, RefusalsAndFailuresLeaveNothingBehind) {
  // Two kinds of case: refusals, and inserts that the store itself rejects. In "seeded before",
  // `prepare` runs a first seed, and ALL_FOUR demands counts of 1, so the second run added
  // nothing. The added column in the last case needs a default, as SQLite accepts no NOT NULL
  // column without one in ALTER TABLE; an insert that does not name the column gets 'x' and sets
  // off the trigger.
  const std::vector<SeedCase> cases = {
      {"seeded before", SchemaVersion::Current, [](const DataFolder& f) { ASSERT_EQ(seed(f).status, 0); }, 1,
       "upgrade-data-check: the store already holds a connection named \"Upgrade check orders\"", ALL_FOUR},
      {"no history table", SchemaVersion::WithoutHistory, [](const DataFolder&) {}, 1,
       "upgrade-data-check: the store has no query_run_history table; the previous build is too old for this check",
       {}},
      {"no schema_migrations", SchemaVersion::Current, [](const DataFolder& f) { fixtures::run_sql(f, "DROP TABLE schema_migrations"); }, 1,
       "upgrade-data-check: SQLite error: no such table: schema_migrations",
       NONE},
      {"profile insert rejected", SchemaVersion::Current,
       [](const DataFolder& f) {
         // RAISE(ABORT) undoes the statement it stops but not the earlier statements of the same
         // transaction. NONE can hold only if the workspace and environment rows are gone too, so
         // this case tests the rollback of the whole seed.
         fixtures::run_sql(f, "CREATE TRIGGER no_profiles BEFORE INSERT ON connection_profiles "
                              "BEGIN SELECT RAISE(ABORT, 'profiles are read-only'); END");
       },
       1, "upgrade-data-check: SQLite error: profiles are read-only", NONE},
      {"history insert rejected", SchemaVersion::Current,
       [](const DataFolder& f) {
         // The history entry refers to the profile, so by the time it is rejected the other rows
         // can already be in place. They have to disappear with it, or the next seed would meet a
         // half-seeded store.
         fixtures::run_sql(f, "CREATE TRIGGER no_history BEFORE INSERT ON query_run_history "
                              "BEGIN SELECT RAISE(ABORT, 'history is full'); END");
       },
       1, "upgrade-data-check: SQLite error: history is full", NONE},
      {"a required column the insert does not fill", SchemaVersion::Current,
       [](const DataFolder& f) { fixtures::run_sql(f, "ALTER TABLE environments ADD COLUMN region TEXT NOT NULL DEFAULT 'x'; "
                                                      "CREATE TRIGGER env_region BEFORE INSERT ON environments WHEN NEW.region = 'x' "
                                                      "BEGIN SELECT RAISE(FAIL, 'environment needs a region'); END"); },
       1, "upgrade-data-check: SQLite error: environment needs a region", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto f = fixtures::make_app_data_folder(dir.path(), c.version);
    // A fatal assertion inside `prepare` leaves just that lambda. The loop goes on, so the checks
    // below still run and report under the same trace.
    c.prepare(f);
    const auto r = seed(f);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The expected texts here carry no final newline, unlike the comparisons with r.err elsewhere
    // in these tests.
    EXPECT_EQ(r.last_error_line(), c.error);
    if (!c.rows_after.empty()) {
      EXPECT_EQ(marked_rows(f), c.rows_after);
    }
    // The one substitute for marked_rows() on this version: an empty workspaces table shows that
    // the refusal came before anything was stored for good.
    if (c.version == SchemaVersion::WithoutHistory) {
      EXPECT_EQ(fixtures::query(f, "SELECT COUNT(*) FROM workspaces"), (std::vector<std::vector<std::string>>{{"0"}}));
    }
  }
}

TEST(Seed, HistoryWithoutSqlTextColumn) {
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path(), SchemaVersion::HistoryWithoutSqlText);
  const auto r = seed(f);
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched for as a piece of the report, since SEED_REPORT fixes the schema at 3 and this store
  // is at 2. Seeding must work without the sql_text column and still store the four rows.
  EXPECT_TRUE(r.out.find(R"("schema":{"latest":2,"migrations":2})") != std::string::npos) << r.out;
  EXPECT_EQ(marked_rows(f), ALL_FOUR);
  // ... and the check after an upgrade that adds the column with NULL in old rows is an error.
  fixtures::run_sql(f, "ALTER TABLE query_run_history ADD COLUMN sql_text TEXT");
  // The seeded entry now has NULL in sql_text. Comparing it gives NULL, which is neither true nor
  // false, and inspect must report that as an error with no report at all rather than as a lost
  // history entry.
  const auto after = inspect(f);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err,
            "upgrade-data-check: SQLite error: Invalid column type Null at index: 0, name: status = 'completed' AND "
            "sql_text = ?3\n");
}

// ---- Inspect ---------------------------------------------------------------

const std::string PROFILES_AND_SCHEMA_4 = R"("profiles":["Upgrade check orders"],"schema":{"latest":4,"migrations":4})";

// One simulated upgrade: the store is seeded, `after_seed` changes it, and inspect has to give
// exactly this result. Status 1 stands for a failed verdict and for an error alike; what differs
// is the stream, as a verdict fills `out` and leaves `err` empty, and an error does the reverse.
struct InspectCase {
  // Also the source of the test's name, so it must differ from case to case.
  std::string what;
  std::function<void(const DataFolder&)> after_seed;
  int status;
  std::string out;    // exact standard output
  // Numbers inside the messages count too. For the dropped host column, offset 32 is where p.host
  // starts in PROFILE_CHECK: 7 bytes for "SELECT ", 15 for "p.database_name", 3 for " = ", 2 for
  // "?2" and 5 for " AND ". For the name with invalid UTF-8, index 6 is the byte ff after six
  // valid ones.
  std::string err;  // exact standard error
};

// The profile check as the store sees it; the library names the result column after it.
const std::string PROFILE_CHECK =
    "SELECT p.database_name = ?2 AND p.host = '127.0.0.1' AND p.port = 5432\n"
    "                        AND e.name = ?3 AND w.name = ?4\n"
    "                 FROM connection_profiles p\n"
    "                 JOIN environments e ON e.id = p.environment_id\n"
    "                 JOIN workspaces w ON w.id = e.workspace_id\n"
    "                 WHERE p.id = ?1";

// Builds the compact report with its members in byte order: ok, profiles, schema, seededHistory,
// seededProfile. `middle` is the text of profiles and schema without a comma at either end. `ok`
// is not worked out from the two flags; the callers pass it, and it is true just where both flags
// are.
std::string report(bool ok, const std::string& middle, bool history, bool profile) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"ok\":") + b(ok) + "," + middle + ",\"seededHistory\":" + b(history) +
         ",\"seededProfile\":" + b(profile) + "}\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Moving on by the length of `to` skips the text just inserted, so a replacement that contains
  // `from` is not replaced again. `from` must not be empty: it would be found at each position and
  // the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Builds the full list before the tests run, so the functions in it are called long after this one
// has returned. They must own what they use, which is why the stored lambdas capture by value.
std::vector<InspectCase> inspect_cases() {
  const auto migrate = [](std::string_view name) {
    // Holds a view, not a copy, so the name has to be a string literal or something else that
    // lives as long as the program.
    return [name](const DataFolder& f) { fixtures::apply_migration(f, name); };
  };
  const auto sql = [](std::string text) { return [text](const DataFolder& f) { fixtures::run_sql(f, text); }; };
  const std::string p3 = R"("profiles":["Upgrade check orders"],"schema":{"latest":3,"migrations":3})";
  // A newer schema declares a collation on one column (as a rebuilt table
  // would; the test edits the declaration in place), then the value changes
  // so that only that collation still finds it equal.
  const auto collated = [&](std::string table, std::string column, std::string collation, std::string update) {
    // Rewrites the stored CREATE TABLE text, for example 'host TEXT NOT NULL' into 'host TEXT NOT
    // NULL COLLATE RTRIM', which SQLite allows only while writable_schema is on. `column` must
    // therefore repeat the declaration exactly, or replace() changes nothing. Foreign keys are off
    // for the update because some cases change a profile_id that refers to another table.
    return sql("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, '" + column + "', '" + column +
               " COLLATE " + collation + "') WHERE name = '" + table + "'; PRAGMA writable_schema = OFF;"
               "PRAGMA foreign_keys = OFF;" + update);
  };
  // Changes the declared type of port and then stores `value` in it. The declaration goes first,
  // in a call of its own, because a column's type decides how a value is kept: the INTEGER column
  // would turn the text '5432' or the real 5432.0 into an integer.
  const auto retyped_port = [](std::string declared, std::string value, std::string type) {
    return [=](const DataFolder& f) {
      fixtures::run_sql(f, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'port INTEGER', '" +
                               declared + "') WHERE name = 'connection_profiles'; PRAGMA writable_schema = OFF;");
      fixtures::run_sql(f, "UPDATE connection_profiles SET port = " + value);
      // Confirms that the value has the storage type the case is named for. Otherwise the case
      // could pass while testing an ordinary integer port.
      EXPECT_EQ(fixtures::query(f, "SELECT typeof(port) FROM connection_profiles"),
                (std::vector<std::vector<std::string>>{{type}}));
    };
  };
  // The two most common failures: one flag false, the other still true. A case that uses them also
  // shows that damage to one marked row does not spill over into the verdict on the other.
  const auto profile_changed = report(false, p3, true, false);
  const auto history_changed = report(false, p3, false, true);
  // The replacements are nested, the innermost first, and run over the declarations of all tables
  // at once. No value changes, so the case built on this expects a pass: a new collation by itself
  // is not a lost row.
  const std::string every_column_nocase =
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = replace(replace(replace(replace(replace(replace(sql,"
      " 'host TEXT NOT NULL', 'host TEXT NOT NULL COLLATE NOCASE'),"
      " 'database_name TEXT', 'database_name TEXT COLLATE NOCASE'),"
      " 'name TEXT NOT NULL', 'name TEXT NOT NULL COLLATE NOCASE'),"  // custom_name too
      " 'job_id TEXT NOT NULL', 'job_id TEXT NOT NULL COLLATE NOCASE'),"
      " 'status TEXT', 'status TEXT COLLATE NOCASE'),"
      " 'sql_text TEXT', 'sql_text TEXT COLLATE NOCASE')"
      " WHERE type = 'table'; PRAGMA writable_schema = OFF;";
  // The first cases set the rule for comparing. Text counts by its bytes, whatever the column's
  // collation calls equal, so a change of letter case or a trailing blank fails. The port counts
  // by its value: 5432, the text '5432' and the real 5432.0 pass, while '5432 ', 5432.5, 5433.0
  // and a blob of the digits fail. Without a profile of the marked name both flags are false. A
  // history table without sql_text passes, but a NULL in an existing sql_text is an error.
  std::vector<InspectCase> cases = {
      // The marked profile is the one of the marker's bytes: none is left.
      {"NOCASE profile name changed in case", collated("connection_profiles", "custom_name TEXT NOT NULL", "NOCASE",
       "UPDATE connection_profiles SET custom_name = lower(custom_name)"), 1,
       report(false, R"("profiles":["upgrade check orders"],"schema":{"latest":3,"migrations":3})", false, false), ""},
      {"NOCASE database name changed in case", collated("connection_profiles", "database_name TEXT", "NOCASE",
       "UPDATE connection_profiles SET database_name = upper(database_name)"), 1, profile_changed, ""},
      {"RTRIM host with a trailing blank", collated("connection_profiles", "host TEXT NOT NULL", "RTRIM",
       "UPDATE connection_profiles SET host = host || ' '"), 1, profile_changed, ""},
      {"NOCASE environment name changed in case", collated("environments", "name TEXT NOT NULL", "NOCASE",
       "UPDATE environments SET name = upper(name)"), 1, profile_changed, ""},
      {"NOCASE workspace name changed in case", collated("workspaces", "name TEXT NOT NULL", "NOCASE",
       "UPDATE workspaces SET name = upper(name)"), 1, profile_changed, ""},
      {"NOCASE job id changed in case", collated("query_run_history", "job_id TEXT NOT NULL", "NOCASE",
       "UPDATE query_run_history SET job_id = upper(job_id)"), 1, history_changed, ""},
      {"NOCASE history profile id changed in case", collated("query_run_history", "profile_id TEXT NOT NULL", "NOCASE",
       "UPDATE query_run_history SET profile_id = upper(profile_id)"), 1, history_changed, ""},
      {"NOCASE status changed in case", collated("query_run_history", "status TEXT", "NOCASE",
       "UPDATE query_run_history SET status = upper(status)"), 1, history_changed, ""},
      {"RTRIM sql_text with a trailing blank", collated("query_run_history", "sql_text TEXT", "RTRIM",
       "UPDATE query_run_history SET sql_text = sql_text || ' '"), 1, history_changed, ""},
      {"NOCASE everywhere with the values kept", sql(every_column_nocase), 0, report(true, p3, true, true), ""},
      // The port in a column a newer schema declares otherwise, then stored as `value`, of storage type `type`.
      {"the port as text in a text column", retyped_port("port TEXT", "'5432'", "text"), 0, report(true, p3, true, true), ""},
      {"the port as text with a trailing blank under RTRIM", retyped_port("port TEXT COLLATE RTRIM", "'5432 '", "text"), 1,
       profile_changed, ""},
      {"the port as text in a column without a declared type", retyped_port("port", "'5432'", "text"), 0,
       report(true, p3, true, true), ""},
      {"the port as the real 5432.0", retyped_port("port REAL", "5432.0", "real"), 0, report(true, p3, true, true), ""},
      {"the port as the real 5433.0", retyped_port("port REAL", "5433.0", "real"), 1, profile_changed, ""},
      {"the port as the real 5432.5", retyped_port("port REAL", "5432.5", "real"), 1, profile_changed, ""},
      {"the port as a blob of its digits", sql("UPDATE connection_profiles SET port = CAST('5432' AS BLOB)"), 1,
       profile_changed, ""},
      // A profile the user named in other letter case comes first under NOCASE; it is not the marked one.
      {"NOCASE and a profile of the marked name in other letter case before it",
       collated("connection_profiles", "custom_name TEXT NOT NULL", "NOCASE",
                "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port) "
                "SELECT -1, 'users', environment_id, 'upgrade check orders', 'sqlite', 'db', 1 FROM connection_profiles"),
       0, report(true, R"("profiles":["upgrade check orders","Upgrade check orders"],"schema":{"latest":3,"migrations":3})", true, true),
       ""},
      {"query_run_history renamed in other letter case",
       sql("ALTER TABLE query_run_history RENAME TO h; ALTER TABLE h RENAME TO Query_Run_History"), 0,
       report(true, p3, true, true), ""},
      {"nothing changed", [](const DataFolder&) {}, 0, report(true, p3, true, true), ""},
      {"a migration that keeps the data", migrate("add-favourites"), 0, report(true, PROFILES_AND_SCHEMA_4, true, true), ""},
      {"history rebuilt without sql_text", migrate("rebuild-history"), 0, report(true, PROFILES_AND_SCHEMA_4, true, true), ""},
      {"history lost", migrate("lose-history"), 1, report(false, PROFILES_AND_SCHEMA_4, false, true), ""},
      {"history table dropped", migrate("drop-history-table"), 1, report(false, PROFILES_AND_SCHEMA_4, false, true), ""},
      {"history failed", migrate("fail-history"), 1, report(false, PROFILES_AND_SCHEMA_4, false, true), ""},
      {"another sql text", sql("UPDATE query_run_history SET sql_text = 'SELECT 1'"), 1, report(false, p3, false, true), ""},
      {"port moved", migrate("move-port"), 1, report(false, PROFILES_AND_SCHEMA_4, true, false), ""},
      {"environment renamed", migrate("rename-environments"), 1, report(false, PROFILES_AND_SCHEMA_4, true, false), ""},
      {"workspace renamed", sql("UPDATE workspaces SET name = 'Other'"), 1, report(false, p3, true, false), ""},
      {"database renamed", sql("UPDATE connection_profiles SET database_name = 'orders'"), 1, report(false, p3, true, false), ""},
      {"host changed", sql("UPDATE connection_profiles SET host = 'localhost'"), 1, report(false, p3, true, false), ""},
      {"marked profile renamed",
       sql("UPDATE connection_profiles SET custom_name = 'Orders'"), 1,
       report(false, R"("profiles":["Orders"],"schema":{"latest":3,"migrations":3})", false, false), ""},
      {"empty schema_migrations", sql("DELETE FROM schema_migrations"), 0,
       report(true, R"("profiles":["Upgrade check orders"],"schema":{"latest":null,"migrations":0})", true, true), ""},
      {"lost environment", migrate("lose-environments"), 1, "",
       "upgrade-data-check: SQLite error: Query returned no rows\n"},
      {"a newer schema without the host column", sql("ALTER TABLE connection_profiles DROP COLUMN host"), 1, "",
       "upgrade-data-check: SQLite error: no such column: p.host in " + PROFILE_CHECK + " at offset 32\n"},
      {"NULL sql_text", sql("UPDATE query_run_history SET sql_text = NULL"), 1, "",
       "upgrade-data-check: SQLite error: Invalid column type Null at index: 0, name: status = 'completed' AND "
       "sql_text = ?3\n"},
      {"NULL database name", sql("UPDATE connection_profiles SET database_name = NULL"), 1, "",
       "upgrade-data-check: SQLite error: Invalid column type Null at index: 0, name: "
       "p.database_name = ?2 AND p.host = '127.0.0.1' AND p.port = 5432\n"
       "                        AND e.name = ?3 AND w.name = ?4\n"},
      {"a name that is not valid UTF-8",
       sql("INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) "
           "SELECT 'x', environment_id, CAST(x'4f7264657273ff' AS TEXT), 'sqlite', '', 0 FROM connection_profiles"),
       1, "",
       "upgrade-data-check: SQLite error: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes "
       "from index 6\n"},
      {"a name that is not text",
       sql("INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) "
           "SELECT 'x', environment_id, x'00', 'sqlite', '', 0 FROM connection_profiles"),
       1, "", "upgrade-data-check: SQLite error: Invalid column type Blob at index: 0, name: custom_name\n"},
  };
  // The store as the library reads it: the -wal by its own recovery rule,
  // the pages of its snapshot up to the database's size, the structure
  // whatever the application registers. Sound stores pass; damage is named.
  const std::string kept = report(true, p3, true, true);
  // One message for damaged pages, a broken index and a -wal the library will not read, so these
  // cases cannot be told apart by their output.
  const std::string unverified =
      "upgrade-data-check: the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not "
      "be verified.\n";
  // += appends to the file name itself, giving the store's path with "-wal" at its end; /= would
  // look for a file inside the store. The lambda returns a path by value, so nothing refers to the
  // temporary.
  const auto wal = [](const DataFolder& f) { return fs::path(f.store()) += "-wal"; };
  const std::string migration = "INSERT INTO schema_migrations(version) VALUES (4)";
  // The dividing line is whether committed data is affected. A torn commit, random bytes beside a
  // store in rollback mode, or a lone header hold nothing committed, and the verdict stays as it
  // was. Damage to a page in use is an error. The 8 GiB size is computed in std::uintmax_t because
  // 8 << 30 does not fit a 32-bit int.
  const std::vector<InspectCase> as_the_library_reads_it = {
      {"an index under a collation and one on a function the application registers, on an unrelated table",
       [](const DataFolder& f) { fixtures::index_with_app_collation(f, false); }, 0, kept, ""},
      {"such an index whose b-tree is broken",
       [](const DataFolder& f) { fixtures::index_with_app_collation(f, true); }, 1, "", unverified},
      {"a commit in the -wal torn by a crash, without the -shm",
       [](const DataFolder& f) { fixtures::tear_wal_commit(f, false); }, 0, kept, ""},
      {"a commit in the -wal torn by a crash, with the -shm",
       [](const DataFolder& f) { fixtures::tear_wal_commit(f, true); }, 0, kept, ""},
      {"a store grown in chunks, zeros past its last page", fixtures::grow_in_chunks, 0, kept, ""},
      {"a store extended to a sparse 8 GiB file",
       [](const DataFolder& f) { fixtures::extend_sparse(f, std::uintmax_t{8} << 30U); }, 0, kept, ""},
      {"re-keyed in WAL mode with the new key file written, killed before its checkpoint",
       fixtures::rekey_in_wal_before_checkpoint, 0, kept, ""},
      {"a -wal of random bytes beside a store in rollback mode",
       [=](const DataFolder& f) { fixtures::write_file(wal(f), fixtures::random_bytes(std::size_t{64} << 10U)); }, 0, kept,
       ""},
      {"a -wal header alone that names another page size",
       [=](const DataFolder& f) { fixtures::write_file(wal(f), fixtures::wal_header(8192)); }, 0, kept, ""},
      {"a superseded frame of the -wal damaged, under valid log checksums",
       [](const DataFolder& f) { fixtures::damage_wal_frame(f, fixtures::WalFrame::Superseded); }, 0, kept, ""},
      {"page 1 damaged under the right key", [](const DataFolder& f) { fixtures::flip_byte(f.store(), 1000); }, 1, "",
       unverified},
      {"a -wal of another format version, in WAL mode with frames after it",
       [=](const DataFolder& f) {
         // Leaves version 4 committed in the -wal alone, without a -shm. Ignoring that -wal would
         // produce a passing report at version 3, so the error expected here keeps a committed
         // migration from being dropped silently.
         fixtures::exit_in_wal_mode(f, migration, false);
         // One above 3007000, the format version SQLite writes into a -wal header.
         fixtures::set_wal_version(f, 3007001);
       },
       1, "", unverified},
      {"a -wal header the library rejects, in WAL mode with frames after it",
       [=](const DataFolder& f) {
         fixtures::exit_in_wal_mode(f, migration, false);
         // Offset 0 lies in the magic number that opens a -wal header, so the header is no longer
         // recognised although the frames after it are untouched.
         fixtures::flip_byte(wal(f), 0);
       },
       1, "", unverified},
  };
  cases.insert(cases.end(), as_the_library_reads_it.begin(), as_the_library_reads_it.end());
  // Several rows that could be the marked one: a changed one among them gives
  // the same verdict whether the store returns it before or after the seeded
  // one. {rowid} places it.
  const std::string two_names = R"("profiles":["Upgrade check orders","Upgrade check orders"],"schema":{"latest":3,"migrations":3})";
  // A template for two cases: `sql` contains {rowid}, which the loops below replace to put the
  // extra row after or before the seeded one.
  struct Placed {
    std::string what, sql;
    int status;
    // Standard output for the entries of `placed`, but standard error for those of
    // `placed_errors`.
    std::string out;
  };
  // CREATE TABLE ... AS SELECT copies the rows but no primary key or other constraint, which is
  // what lets an id stand twice. The profile list shows each copy, hence `two_names`; where the
  // environment or the history entry is doubled, the profile is still there once, hence `p3`. In
  // each case one sound row remains, and the verdict must fail all the same.
  const std::vector<Placed> placed = {
      {"a second marked profile with another host",
       "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port, database_name) "
       "SELECT {rowid}, 'copy', environment_id, custom_name, engine, 'localhost', port, database_name FROM connection_profiles;"
       "INSERT INTO query_run_history(job_id, profile_id, editor_id, generation, finished_at, status, sql_text) "
       "SELECT job_id, 'copy', editor_id, generation, finished_at, status, sql_text FROM query_run_history",
       1, report(false, two_names, true, false)},
      // connection_profiles rebuilt without its primary key, the marked row twice.
      {"the marked profile's id twice, one row with another port",
       "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles;"
       "ALTER TABLE p2 RENAME TO connection_profiles;"
       "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port, database_name) "
       "SELECT {rowid}, id, environment_id, custom_name, engine, host, 5433, database_name FROM connection_profiles",
       1, report(false, two_names, true, false)},
      // A copy that the profile check's joins drop is a change all the same.
      {"the marked profile's id twice, one copy with a NULL environment",
       "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles;"
       "ALTER TABLE p2 RENAME TO connection_profiles;"
       "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port, database_name) "
       "SELECT {rowid}, id, NULL, custom_name, engine, host, port, database_name FROM connection_profiles",
       1, report(false, two_names, true, false)},
      {"the marked profile's id twice, one copy whose environment is missing",
       "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles;"
       "ALTER TABLE p2 RENAME TO connection_profiles;"
       "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port, database_name) "
       "SELECT {rowid}, id, 'gone', custom_name, engine, host, port, database_name FROM connection_profiles",
       1, report(false, two_names, true, false)},
      {"the marked environment's id twice, one copy whose workspace is missing",
       "PRAGMA foreign_keys = OFF; CREATE TABLE e2 AS SELECT * FROM environments; DROP TABLE environments;"
       "ALTER TABLE e2 RENAME TO environments;"
       "INSERT INTO environments(rowid, id, workspace_id, name, classification, color, sort_order) "
       "SELECT {rowid}, id, 'gone', name, classification, color, sort_order FROM environments",
       1, report(false, p3, true, false)},
      {"a second history row of the job and profile, failed",
       "INSERT INTO query_run_history(rowid, job_id, profile_id, editor_id, generation, finished_at, status, sql_text) "
       "SELECT {rowid}, job_id, profile_id, 'e', '2', 'now', 'failed', sql_text FROM query_run_history",
       1, report(false, p3, false, true)},
  };
  // A NULL where the check compares is its error in whichever row it stands.
  const std::string null_database =
      "upgrade-data-check: SQLite error: Invalid column type Null at index: 0, name: "
      "p.database_name = ?2 AND p.host = '127.0.0.1' AND p.port = 5432\n"
      "                        AND e.name = ?3 AND w.name = ?4\n";
  const std::string null_sql_text =
      "upgrade-data-check: SQLite error: Invalid column type Null at index: 0, name: status = 'completed' AND "
      "sql_text = ?3\n";
  // The copies differ from the seeded row in nothing else that is compared, and that matters: in
  // SQL, false AND NULL is false, true AND NULL is NULL. With the status 'failed' the second case
  // would be a plain mismatch, not the error expected here.
  const std::vector<Placed> placed_errors = {
      {"the marked profile's id twice, one row with a NULL database name",
       "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles;"
       "ALTER TABLE p2 RENAME TO connection_profiles;"
       "INSERT INTO connection_profiles(rowid, id, environment_id, custom_name, engine, host, port, database_name) "
       "SELECT {rowid}, id, environment_id, custom_name, engine, host, port, NULL FROM connection_profiles",
       1, null_database},
      {"a second history row of the job and profile with a NULL SQL text",
       "INSERT INTO query_run_history(rowid, job_id, profile_id, editor_id, generation, finished_at, status, sql_text) "
       "SELECT {rowid}, job_id, profile_id, 'e', '2', 'now', status, NULL FROM query_run_history",
       1, null_sql_text},
  };
  for (const auto& c : placed_errors) {
    // SQLite allows negative rowids and scans a table in rowid order, so 1000 and -1000 fall on
    // either side of the seeded row. A check that looked at the first row alone would give
    // different results for the two.
    for (const auto& [where, rowid] : {std::pair<std::string, std::string>{"after", "1000"}, {"before", "-1000"}}) {
      // c.out goes into the last field, standard error; these runs print no report. The suffix
      // keeps the two names distinct.
      cases.push_back({c.what + ", " + where + " the seeded one", sql(replace_all(c.sql, "{rowid}", rowid)), c.status, "", c.out});
    }
  }
  for (const auto& c : placed) {
    for (const auto& [where, rowid] : {std::pair<std::string, std::string>{"after", "1000"}, {"before", "-1000"}}) {
      // The same expansion for verdicts: here c.out is the report and standard error stays empty.
      cases.push_back({c.what + ", " + where + " the seeded one", sql(replace_all(c.sql, "{rowid}", rowid)), c.status, c.out, ""});
    }
  }
  return cases;
}

// One test per case, so that a slow machine runs them side by side.
void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.what; }
class VerdictAfterSimulatedUpgrade : public testing::TestWithParam<InspectCase> {};

TEST_P(VerdictAfterSimulatedUpgrade, IsExact) {
  const auto& c = GetParam();
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  // Fatal, as without the marked rows each later comparison would be about an unseeded store.
  ASSERT_EQ(seed(f).status, 0);
  // Everything the simulated upgrade does happens between the two runs of the tool, so inspect
  // meets the store as a separate process, with nothing left over from seeding.
  c.after_seed(f);
  const auto r = inspect(f);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// GoogleTest accepts just letters, digits and underscores in such a name and needs each to be
// unique, so the description goes through fixtures::test_name() first.
INSTANTIATE_TEST_SUITE_P(Inspect, VerdictAfterSimulatedUpgrade, testing::ValuesIn(inspect_cases()),
                         [](const testing::TestParamInfo<InspectCase>& param) { return fixtures::test_name(param.param.what); });

TEST(Inspect, WithoutMarkedRowsEverythingElseIsStillReported) {
  TempDir dir;
  const auto empty = fixtures::make_app_data_folder(dir.path(), SchemaVersion::Current, "empty");
  // Never seeded, so both flags are false and the status is 1, but the schema is still reported
  // and the empty list is printed as [] rather than left out.
  auto r = inspect(empty);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"ok":false,"profiles":[],"schema":{"latest":3,"migrations":3},"seededHistory":false,"seededProfile":false})"
                   "\n");

  // Unusual names are escaped in the compact JSON form, listed in ORDER BY order.
  const auto named = fixtures::make_app_data_folder(dir.path(), SchemaVersion::WithoutHistory, "named");
  // This version has no query_run_history. Seed refuses such a store, whereas inspect must still
  // report on it, with seededHistory false. The ids run against the order of the names, so the
  // list cannot pass by following the order of insertion.
  fixtures::run_sql(named,
                    "INSERT INTO workspaces VALUES ('w', 'W', 0); INSERT INTO environments(id, workspace_id, name) VALUES ('e', 'w', 'E');"
                    "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) VALUES "
                    "('1', 'e', 'say \"hi\" \\ /', 'pg', 'h', 1), ('2', 'e', 'tab' || char(9) || 'nl' || char(10) || 'cr' || char(13), 'pg', 'h', 1),"
                    "('3', 'e', 'ctl' || char(1) || char(31) || char(127), 'pg', 'h', 1), ('4', 'e', 'caf\xC3\xA9 \xF0\x9F\x98\x80', 'pg', 'h', 1)");
  r = inspect(named);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"profiles\":[\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"ctl\\u0001\\u001f\x7F\","
                   "\"say \\\"hi\\\" \\\\ /\",\"tab\\tnl\\ncr\\r\"],\"schema\":{\"latest\":1,\"migrations\":1},"
                   "\"seededHistory\":false,\"seededProfile\":false}\n");
}

// Sorted because a directory_iterator returns entries in no fixed order, and the callers compare
// the result with a fixed list. It does not go into subfolders.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& name : listing(folder)) files[name] = fixtures::read_file(folder / name);
  return files;
}

// Whatever journal the new build left, inspect leaves the folder's file list
// and every file's bytes as they were; an existing -shm is shared with any
// build still running, so its bytes are the one thing it may change.
TEST(Inspect, ChangesNothingInTheDataFolder) {
  // `files` is the file list expected both before and after inspect; `schema` is the piece of the
  // report that shows which pages were read.
  struct Case {
    std::string what;
    std::function<void(const DataFolder&)> after_seed;
    std::vector<std::string> files;
    std::string schema;
  };
  const std::string kept = R"("schema":{"latest":3,"migrations":3})";
  const std::string migrated = R"("schema":{"latest":4,"migrations":4})";
  // In the cases with a -wal, version 4 is committed there and not yet in the store file. A report
  // of 4 shows that the frames were read, and the unchanged bytes show that they were not moved
  // into the store on the way.
  const std::string migration = "INSERT INTO schema_migrations(version) VALUES (4)";
  const std::vector<std::string> two = {"metadata.bootstrap", "tavrin-metadata.sqlite3"};
  const std::vector<std::string> with_wal = {"metadata.bootstrap", "tavrin-metadata.sqlite3", "tavrin-metadata.sqlite3-wal"};
  const std::vector<std::string> with_both = {"metadata.bootstrap", "tavrin-metadata.sqlite3", "tavrin-metadata.sqlite3-shm",
                                              "tavrin-metadata.sqlite3-wal"};
  // The [&] lambdas may refer to `migration`, since they are called in the loop below while it
  // still exists. Journal mode WAL stays recorded in the store after a clean close, but SQLite
  // removes the -wal and -shm with the last connection, so that case has the same two files as
  // rollback mode.
  const std::vector<Case> cases = {
      {"rollback journal", [](const DataFolder&) {}, two, kept},
      {"WAL mode, closed cleanly: no -wal, no -shm", [](const DataFolder& f) { fixtures::query(f, "PRAGMA journal_mode = WAL"); },
       two, kept},
      {"a -wal of committed frames, no -shm",
       [&](const DataFolder& f) { fixtures::exit_in_wal_mode(f, migration, false); }, with_wal, migrated},
      {"a -wal of committed frames and its -shm",
       [&](const DataFolder& f) { fixtures::exit_in_wal_mode(f, migration, true); }, with_both, migrated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto f = fixtures::make_app_data_folder(dir.path());
    ASSERT_EQ(seed(f).status, 0);
    c.after_seed(f);
    // Taken after the simulated upgrade, so it is the state that inspect itself must preserve.
    auto before = contents(f.path);
    // Checks the starting point: if the journal files the case is named for were not there, the
    // rest would pass without testing them.
    ASSERT_EQ(listing(f.path), c.files);
    const auto r = inspect(f);
    EXPECT_EQ(r.status, 0) << r.err;
    // The report comes from the frames in the -wal where they hold the newest pages.
    EXPECT_NE(r.out.find(c.schema), std::string::npos) << r.out;
    EXPECT_EQ(listing(f.path), c.files);
    // Drops only the byte comparison for the -shm. That the file neither appears nor vanishes was
    // checked by the file list just above.
    before.erase("tavrin-metadata.sqlite3-shm");
    for (const auto& [name, bytes] : before) {
      // The existence test comes first, so a file that vanished is reported as changed and is not
      // read.
      EXPECT_TRUE(fs::exists(f.path / name) && fixtures::read_file(f.path / name) == bytes) << name << " changed";
    }
  }
}

TEST(Executable, ANonAsciiDataFolderIsCheckedAndShown) {
  TempDir dir;
  // On Windows the name reaches the tool as UTF-16.
  const std::string name = "Donn\xC3\xA9" "es \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  // The name is written as two literals because a \x escape takes in each hex digit that follows:
  // in one piece, the e of "es" would become part of \xA9.
  const auto f = fixtures::make_app_data_folder(dir.path(), SchemaVersion::Current, name);
  // u8string() gives UTF-8 on each platform, whereas string(), which run_on() uses, depends on the
  // system's encoding on Windows. That is why this test calls tool() directly, and why `folder`
  // can also stand in the expected message.
  const auto u8 = f.path.u8string();
  const std::string folder(u8.begin(), u8.end());
  auto r = tool({"seed", folder});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(marked_rows(f), ALL_FOUR);
  r = tool({"inspect", folder});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report(true, R"("profiles":["Upgrade check orders"],"schema":{"latest":3,"migrations":3})", true, true));

  // The store itself is intact, so the error must come from the absent key file and say so,
  // instead of the message for a store that cannot be verified.
  fs::remove(f.key_file());
  r = tool({"inspect", folder});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "upgrade-data-check: " + folder + SEPARATOR +
                       "metadata.bootstrap does not exist; the store is keychain-secured, and this check needs a data "
                       "folder a fresh install created\n");
}

TEST(Executable, ALongDataFolderIsChecked) {
  TempDir dir;
  // About 1100 bytes, past the store library's stock limits for a path (512
  // bytes on POSIX, 1040 on Windows); each name stays within a file system's 255.
  fs::path parent = dir.path();
  while (parent.string().size() < 1060) parent /= std::string(150, 'd');
  fs::create_directories(parent);
  const auto f = fixtures::make_app_data_folder(parent);
  // Makes sure the path is long enough to test anything. Each step of the loop adds 151 bytes, a
  // separator and 150 letters, until there are at least 1060; the fixture's own folder name has to
  // bring the rest.
  ASSERT_GE(f.path.string().size(), 1070U);
  auto r = seed(f);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(marked_rows(f), ALL_FOUR);
  r = inspect(f);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report(true, R"("profiles":["Upgrade check orders"],"schema":{"latest":3,"migrations":3})", true, true));
}

TEST(Executable, FolderNamesThatLookLikeUrisArePlainNames) {
#ifdef _WIN32
  GTEST_SKIP() << "\":\" and \"?\" cannot stand in a Windows file name; the library build is the same";
#endif
  TempDir dir;
  // As a URI this would name "data" and ask for it to be created.
  const std::string name = "file:data?mode=rwc";
  const auto f = fixtures::make_app_data_folder(dir.path(), SchemaVersion::Current, name);
  // Run inside the temporary folder with the bare name, so that the argument really begins with
  // "file:". An absolute path would begin with a slash and could not be mistaken for a URI.
  auto r = fixtures::run_process({UDC_EXECUTABLE, "seed", name}, false, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = fixtures::run_process({UDC_EXECUTABLE, "inspect", name}, false, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string missing = "file:missing?mode=rwc";
  for (const std::string command : {"seed", "inspect"}) {
    // The folder does not exist, so the name must come back unchanged in the message, query part
    // included, and mode=rwc must not take effect. The plain "/" is enough, as this part does not
    // run on Windows.
    r = fixtures::run_process({UDC_EXECUTABLE, command, missing}, false, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "upgrade-data-check: " + missing + "/tavrin-metadata.sqlite3 does not exist\n");
  }
  // The one entry is the folder made above: no "data" or "missing" was created by any of the runs.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{name});
}

}  // namespace
