/*
 * Builds the schema scripts of successive application versions, and a catalogue of named changes
 * that simulated newer builds make to an existing store. The SQL sits in constants, and longer
 * scripts are joined from shared parts at compile time. SQL entries are wrapped into callables and
 * merged with entries that work on the store or key file directly, giving one list that is built
 * on first use. Callers make or open a data folder, then apply an entry by name, or take the SQL
 * entries alone as text. The row-level scripts expect a store at the Current schema, since they
 * record version 4 after its versions 1 to 3.
 */
#include "support/app_schema.hpp"

#include "support/store_upgrades.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace fixtures {
namespace {

constexpr std::string_view MIGRATION_1 = R"sql(
CREATE TABLE schema_migrations(
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE workspaces(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE environments(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  classification TEXT NOT NULL DEFAULT 'development',
  color TEXT NOT NULL DEFAULT 'slate',
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE connection_profiles(
  id TEXT PRIMARY KEY,
  environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  custom_name TEXT NOT NULL,
  accent_color TEXT,
  engine TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  database_name TEXT,
  username TEXT,
  ssl_mode TEXT NOT NULL DEFAULT 'prefer',
  connect_timeout_seconds INTEGER NOT NULL DEFAULT 10,
  auto_connect INTEGER NOT NULL DEFAULT 0,
  password TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX connection_profiles_environment ON connection_profiles(environment_id);
INSERT INTO schema_migrations(version) VALUES (1);
)sql";

// Needs connection_profiles from the first script. The order of these nine columns matters later,
// since HISTORY_NEXT repeats it and one rebuild copies rows by position.
constexpr std::string_view MIGRATION_2 = R"sql(
CREATE TABLE query_run_history(
  job_id TEXT NOT NULL,
  profile_id TEXT NOT NULL REFERENCES connection_profiles(id) ON DELETE CASCADE,
  editor_id TEXT NOT NULL,
  generation TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  status TEXT,
  statement_count INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  elapsed_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX query_run_history_profile ON query_run_history(profile_id);
INSERT INTO schema_migrations(version) VALUES (2);
)sql";

// ADD COLUMN puts sql_text last, as the tenth column, and rows already present get NULL there.
constexpr std::string_view MIGRATION_3 = R"sql(
ALTER TABLE query_run_history ADD COLUMN sql_text TEXT;
INSERT INTO schema_migrations(version) VALUES (3);
)sql";

// connection_profiles rebuilt with its names compared without regard to
// letter case, as a build that sorts profiles case-insensitively would.
constexpr char NOCASE_PROFILES[] = R"sql(
PRAGMA foreign_keys = OFF;
CREATE TABLE connection_profiles_next(
  id TEXT PRIMARY KEY,
  environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  custom_name TEXT NOT NULL COLLATE NOCASE,
  accent_color TEXT,
  engine TEXT NOT NULL,
  host TEXT NOT NULL COLLATE NOCASE,
  port INTEGER NOT NULL,
  database_name TEXT COLLATE NOCASE,
  username TEXT,
  ssl_mode TEXT NOT NULL DEFAULT 'prefer',
  connect_timeout_seconds INTEGER NOT NULL DEFAULT 10,
  auto_connect INTEGER NOT NULL DEFAULT 0,
  password TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0
);
INSERT INTO connection_profiles_next SELECT * FROM connection_profiles;
DROP TABLE connection_profiles;
ALTER TABLE connection_profiles_next RENAME TO connection_profiles;
CREATE INDEX connection_profiles_environment ON connection_profiles(environment_id);
INSERT INTO schema_migrations(version) VALUES (4);
)sql";

// SQLite matches column names without regard to case, so this changes only the declared spelling,
// and queries using either spelling still work. It is a char array and not a string_view so that
// Joined can deduce its length.
constexpr char UPPERCASE_SQL_TEXT[] =
    "ALTER TABLE query_run_history RENAME COLUMN sql_text TO SQL_TEXT; INSERT INTO schema_migrations(version) VALUES (4);";

// A migration that goes on where another one ends, as one text.
template <std::size_t N, std::size_t M>
struct Joined {
  // N and M each count a terminating null, and the joined text keeps one. Joining "ab" and "cd"
  // gives N = 3 and M = 3, so 5 chars: four letters and the null.
  std::array<char, N + M - 1> text{};
  constexpr Joined(const char (&first)[N], const char (&then)[M]) {
    // Leaves out the first text's null, which would otherwise end the SQL early for a reader that
    // stops at a null.
    std::copy_n(first, N - 1, text.begin());
    // Starts where the first text's null would have been and copies all M chars, so the second
    // text's null ends the whole.
    std::copy_n(then, M, text.begin() + N - 1);
  }
  // The view points into this object's own array, so the object must outlive it. The constants
  // below have static storage, which lets the migration tables hold such views.
  constexpr std::string_view sql() const { return {text.data(), text.size() - 1}; }
};

// The UPDATE runs on the rebuilt table. Under NOCASE, 'Prod' and 'prod' compare equal, so a
// comparison using the column's own collation does not see this change, though the stored bytes
// differ.
constexpr Joined NOCASE_PROFILES_LOWERCASED(NOCASE_PROFILES,
                                            "UPDATE connection_profiles SET custom_name = lower(custom_name);");
constexpr Joined UPPERCASE_SQL_TEXT_CHANGED(UPPERCASE_SQL_TEXT, " UPDATE query_run_history SET SQL_TEXT = 'SELECT 1';");

// query_run_history rebuilt by a later build: its columns up to sql_text, then
// the new table's last column and what moves the rows.
constexpr char HISTORY_NEXT[] = R"sql(
CREATE TABLE query_run_history_next(
  job_id TEXT NOT NULL,
  profile_id TEXT NOT NULL REFERENCES connection_profiles(id) ON DELETE CASCADE,
  editor_id TEXT NOT NULL,
  generation TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  status TEXT,
  statement_count INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  elapsed_ms INTEGER NOT NULL DEFAULT 0,)sql";
// HISTORY_NEXT stops after a comma, so this text must begin with the last column. The copy names
// its nine columns because both tables have ten: SELECT * would be accepted and would put sql_text
// into rows_affected. Copied rows have NULL in rows_affected.
constexpr Joined HISTORY_REBUILT_WITHOUT_SQL_TEXT(HISTORY_NEXT, R"sql(
  rows_affected INTEGER
);
INSERT INTO query_run_history_next(job_id, profile_id, editor_id, generation, finished_at, status,
                                   statement_count, completed, elapsed_ms)
  SELECT job_id, profile_id, editor_id, generation, finished_at, status, statement_count, completed, elapsed_ms
  FROM query_run_history;
DROP TABLE query_run_history;
ALTER TABLE query_run_history_next RENAME TO query_run_history;
INSERT INTO schema_migrations(version) VALUES (4);
)sql");
// SELECT * is right here because old and new tables have the same ten columns in the same order.
// Dropping the old table also drops its index and frees the index name for reuse. RTRIM ignores
// trailing spaces, so 'SELECT 1' and 'SELECT 1 ' compare equal by the column's collation although
// the UPDATE changed the text. A NULL sql_text stays NULL.
constexpr Joined HISTORY_REBUILT_WITH_RTRIM_SQL_TEXT(HISTORY_NEXT, R"sql(
  sql_text TEXT COLLATE RTRIM
);
INSERT INTO query_run_history_next SELECT * FROM query_run_history;
DROP TABLE query_run_history;
ALTER TABLE query_run_history_next RENAME TO query_run_history;
CREATE INDEX query_run_history_profile ON query_run_history(profile_id);
UPDATE query_run_history SET sql_text = sql_text || ' ';
INSERT INTO schema_migrations(version) VALUES (4);
)sql");

// Row-level migrations: SQL that the newer build runs on its first open.
constexpr SqlMigration ROW_MIGRATIONS[] = {
  {"add-favourites", "keeps every row; adds a column and a table",
     R"sql(
ALTER TABLE connection_profiles ADD COLUMN favourite INTEGER NOT NULL DEFAULT 0;
CREATE TABLE saved_queries(
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES connection_profiles(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  body TEXT NOT NULL
);
INSERT INTO schema_migrations(version) VALUES (4);
)sql"},
  {"rebuild-history", "keeps every row; rebuilds query_run_history without sql_text",
     HISTORY_REBUILT_WITHOUT_SQL_TEXT.sql()},
  {"lose-history", "loses every query-run history entry",
     "DELETE FROM query_run_history; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"drop-history-table", "drops the query_run_history table",
     "DROP TABLE query_run_history; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"fail-history", "marks every history entry as failed",
     "UPDATE query_run_history SET status = 'failed'; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"move-port", "moves every profile to port 5433",
     "UPDATE connection_profiles SET port = 5433; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"rename-environments", "renames every environment",
     "UPDATE environments SET name = name || ' (migrated)'; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"lose-environments", "deletes every environment but leaves the profiles pointing at them",
     "PRAGMA foreign_keys = OFF; DELETE FROM environments; INSERT INTO schema_migrations(version) VALUES (4);"},
  {"nocase-profiles", "rebuilds connection_profiles with its names declared COLLATE NOCASE; keeps every row",
     NOCASE_PROFILES},
  {"nocase-profiles-lowercased",
     "rebuilds connection_profiles with its names declared COLLATE NOCASE and lower-cases every profile name",
     NOCASE_PROFILES_LOWERCASED.sql()},
  {"rtrim-history-text",
     "rebuilds query_run_history with sql_text declared COLLATE RTRIM and adds a trailing blank to every SQL text",
     HISTORY_REBUILT_WITH_RTRIM_SQL_TEXT.sql()},
  {"uppercase-sql-text", "renames the sql_text column to SQL_TEXT; keeps every row", UPPERCASE_SQL_TEXT},
  {"uppercase-sql-text-changed", "renames the sql_text column to SQL_TEXT and changes every SQL text",
     UPPERCASE_SQL_TEXT_CHANGED.sql()},
};


// What a newer build does to the store itself that is SQL too.
constexpr SqlMigration STORE_SQL_MIGRATIONS[] = {
  {"wal", "switches the store to WAL mode", "PRAGMA journal_mode = WAL"},
  {"vacuum", "vacuums the store", "VACUUM"},
};

// The lambda copies the string_view, not the characters, so the SQL must live as long as the
// Migration does. The constants in this namespace meet that.
Migration run_as_sql(const SqlMigration& step) {
  return {step.name, step.effect, [sql = step.sql](const DataFolder& folder) { run_sql(folder, sql); }};
}

// The list is built once, on the first call, and not changed afterwards, so references and spans
// to it stay valid until the program's static objects are destroyed.
const std::vector<Migration>& all_migrations() {
  static const std::vector<Migration> migrations = [] {
    std::vector<Migration> all;
    // Each of these scripts inserts version 4, which is a primary key, so a second one on the same
    // store fails at that insert.
    for (const auto& step : ROW_MIGRATIONS) all.push_back(run_as_sql(step));
    // These entries need code rather than a script, so sql_migrations() does not offer them.
    // key-to-keychain only removes the key file: the store stays as it was, and no keychain is
    // written to.
    all.insert(all.end(), {
      {"rekey", "re-keys the store and writes the new key to the key file (aside, then renamed over it)",
       [](const DataFolder& f) { rekey_store(f, true); }},
      {"rekey-forgetting-key-file", "re-keys the store and leaves the old key file in place",
       [](const DataFolder& f) { rekey_store(f, false); }},
      {"key-to-keychain", "moves the key to the system keychain: the key file is removed",
       [](const DataFolder& f) { fs::remove(f.key_file()); }},
      {"other-cipher-settings", "re-encrypts the store with the same key, 8192-byte pages and 64000 KDF iterations",
       reencrypt_with_other_settings},
      {"decrypt", "decrypts the store to plain SQLite", decrypt_store},
    });
    // SQLite refuses both statements inside an open transaction, so they have to run on their own.
    for (const auto& step : STORE_SQL_MIGRATIONS) all.push_back(run_as_sql(step));
    // These leave the store as a crash or a damaged file would, instead of completing a change.
    all.insert(all.end(), {
      {"torn-page", "crashed in the middle of a page write: the last page's second half is garbage", tear_last_page},
      {"cut-store", "the store file lost the second half of its last page", cut_last_page},
      {"cut-store-by-a-page", "the store file lost its last page, whole", cut_whole_last_page},
      {"damaged-wal-frame",
       "exited in WAL mode, its committed frames not copied back; the newest frame of a page fails authentication "
       "(a flipped byte under valid log checksums)",
       [](const DataFolder& f) { damage_wal_frame(f, WalFrame::Newest); }},
      {"index-behind-table",
       "crashed without a journal: an index page is an authentic older version, one write behind its table",
       leave_index_behind_its_table},
      {"crash-mid-commit",
       "crashed in the middle of a commit: the store file written, its hot journal still beside it", crash_mid_commit},
    });
    return all;
  }();
  return migrations;
}

}  // namespace

// Scripts accumulate by the enum's numeric order: HistoryWithoutSqlText (2) gives the first two
// scripts and so records versions 1 and 2. A new version must therefore have a higher value and be
// appended last.
std::string schema_sql(SchemaVersion version) {
  std::string sql(MIGRATION_1);
  if (version >= SchemaVersion::HistoryWithoutSqlText) sql += MIGRATION_2;
  if (version >= SchemaVersion::Current) sql += MIGRATION_3;
  return sql;
}

// Below Current, some row migrations cannot run: WithoutHistory has no query_run_history to alter,
// and HistoryWithoutSqlText has no sql_text to rename.
DataFolder make_app_data_folder(const fs::path& parent, SchemaVersion version, std::string_view name) {
  return make_data_folder(parent, schema_sql(version), name);
}

// Only the key file is read; the key is not tried on the store. After rekey-forgetting-key-file
// this still returns a folder, holding the old key.
DataFolder open_data_folder(const fs::path& path) {
  DataFolder folder{path, {}};
  const std::string bytes = read_file(folder.key_file());
  // The size is tested first, so an empty file is rejected before its first byte is looked at.
  if (bytes.size() != 33 || bytes[0] != '\x01') throw std::runtime_error(folder.key_file().string() + " is not a bootstrap key file");
  // The offset skips the leading marker byte. Key byte 0 comes from file byte 1, and the 32 bytes
  // after the marker cover indexes 0 to 31.
  for (std::size_t i = 0; i < folder.key.size(); ++i) folder.key[i] = static_cast<std::byte>(bytes[i + 1]);
  return folder;
}

std::span<const Migration> newer_build_migrations() { return all_migrations(); }

// Returns copies of the entries, in the same relative order as in the full list, so callers may
// change the vector. The views inside still refer to the constants.
std::vector<SqlMigration> sql_migrations() {
  std::vector<SqlMigration> all(std::begin(ROW_MIGRATIONS), std::end(ROW_MIGRATIONS));
  all.insert(all.end(), std::begin(STORE_SQL_MIGRATIONS), std::end(STORE_SQL_MIGRATIONS));
  return all;
}

// The name must match exactly, and the first match wins, so names in the list need to be unique.
// An exception from the migration itself passes through to the caller, with whatever it had
// already done to the folder.
void apply_migration(const DataFolder& folder, std::string_view name) {
  for (const auto& migration : all_migrations()) {
    if (migration.name == name) {
      migration.apply(folder);
      return;
    }
  }
  throw std::runtime_error("no migration named " + std::string(name));
}

}  // namespace fixtures
