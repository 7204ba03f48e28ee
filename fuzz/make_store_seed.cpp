// Writes the seed inputs of the store targets:
// - for fuzz_open_inspect, store files keyed with the fuzzing key, fresh and
//   seeded, in rollback-journal and WAL mode;
// - for fuzz_migration, every simulated upgrade that is SQL, on every base
//   (an input is the base's number, then the SQL), and each column set to
//   NULL or changed, and states with several rows that could be the marked
//   one, on the seeded bases; and its dictionary: the schema's
//   table and column names, statements that change, drop or rename each
//   column, the marker values and SQLite's keywords.
// Usage: make_store_seed <open-inspect-corpus> <migration-corpus> <migration-dictionary>

#include "core/upgrade_check/commands.hpp"
#include "core/upgrade_check/markers.hpp"
#include "fuzz_key.hpp"
#include "migration_bases.hpp"
#include "support/app_schema.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

int write_store_seeds(const std::filesystem::path& corpus) {
  std::filesystem::create_directories(corpus);
  fixtures::TempDir dir;
  const auto bytes = fuzz::bootstrap_file();
  fixtures::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::byte>(bytes[i + 1]);

  for (const bool wal : {false, true}) {
    const auto folder = dir.path() / (wal ? "wal" : "rollback");
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / "metadata.bootstrap", fixtures::bootstrap_bytes(key));
    fixtures::create_store(folder / "tavrin-metadata.sqlite3", key, fixtures::schema_sql(fixtures::SchemaVersion::Current));
    const fixtures::DataFolder data{folder, key};
    if (wal) fixtures::query(data, "PRAGMA journal_mode = WAL");
    std::filesystem::copy_file(data.store(), corpus / (std::string(wal ? "wal" : "rollback") + "-fresh"));
    if (!upgrade_check::seed(folder.string())) return 1;
    std::filesystem::copy_file(data.store(), corpus / (std::string(wal ? "wal" : "rollback") + "-seeded"));
  }
  return 0;
}

// The tables and columns of the current schema, as (table, column).
std::vector<std::pair<std::string, std::string>> schema_columns() {
  std::vector<std::pair<std::string, std::string>> columns;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  fixtures::exec(db, fixtures::schema_sql(fixtures::SchemaVersion::Current));
  sqlite3_stmt* names = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.name, c.name FROM sqlite_schema AS m, pragma_table_info(m.name) AS c "
                     "WHERE m.type = 'table' ORDER BY m.name, c.cid",
                     -1, &names, nullptr);
  while (sqlite3_step(names) == SQLITE_ROW) {
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(names, 1)));
  }
  sqlite3_finalize(names);
  sqlite3_close(db);
  return columns;
}

// What a migration does to one column: set it to NULL, or change every value.
std::vector<std::pair<std::string, std::string>> column_changes() {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [table, column] : schema_columns()) {
    changes.emplace_back("null-" + table + "-" + column, "UPDATE " + table + " SET " + column + " = NULL;");
    changes.emplace_back("change-" + table + "-" + column,
                         "UPDATE " + table + " SET " + column + " = " + column + " || '.';");
  }
  return changes;
}

// Several rows that could be the marked one (tables rebuilt without their
// keys, rows doubled, one copy changed), the port kept in other types, and
// the history table renamed in other letter case: states whose verdict must
// not depend on the order the store returns rows in.
constexpr std::pair<std::string_view, std::string_view> ROW_STATES[] = {
    {"profiles-without-key-doubled",
     "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles; "
     "ALTER TABLE p2 RENAME TO connection_profiles; INSERT INTO connection_profiles SELECT * FROM connection_profiles;"},
    {"profiles-without-key-doubled-one-changed",
     "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT * FROM connection_profiles; DROP TABLE connection_profiles; "
     "ALTER TABLE p2 RENAME TO connection_profiles; INSERT INTO connection_profiles SELECT * FROM connection_profiles; "
     "UPDATE connection_profiles SET port = 5433 WHERE rowid = (SELECT max(rowid) FROM connection_profiles);"},
    {"profile-copied-under-another-id",
     "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port, database_name) "
     "SELECT 'copy', environment_id, custom_name, engine, 'localhost', port, database_name FROM connection_profiles;"},
    {"environments-without-key-doubled-one-renamed",
     "PRAGMA foreign_keys = OFF; CREATE TABLE e2 AS SELECT * FROM environments; DROP TABLE environments; "
     "ALTER TABLE e2 RENAME TO environments; INSERT INTO environments SELECT * FROM environments; "
     "UPDATE environments SET name = 'Other' WHERE rowid = (SELECT min(rowid) FROM environments);"},
    {"history-doubled", "INSERT INTO query_run_history SELECT * FROM query_run_history;"},
    {"history-doubled-first-failed",
     "INSERT INTO query_run_history SELECT * FROM query_run_history; "
     "UPDATE query_run_history SET status = 'failed' WHERE rowid = (SELECT min(rowid) FROM query_run_history);"},
    {"port-as-untyped-text",
     "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT id, environment_id, custom_name, host, port || '' AS port, "
     "database_name FROM connection_profiles; DROP TABLE connection_profiles; ALTER TABLE p2 RENAME TO connection_profiles;"},
    {"port-as-real",
     "PRAGMA foreign_keys = OFF; CREATE TABLE p2 AS SELECT id, environment_id, custom_name, host, CAST(port AS REAL) AS port, "
     "database_name FROM connection_profiles; DROP TABLE connection_profiles; ALTER TABLE p2 RENAME TO connection_profiles;"},
    {"history-renamed-in-capitals",
     "ALTER TABLE query_run_history RENAME TO h; ALTER TABLE h RENAME TO Query_Run_History;"},
};

void write_seed(const std::filesystem::path& file, std::size_t base, std::string_view sql) {
  std::ofstream out(file, std::ios::binary);
  out.put(static_cast<char>(base));
  out << sql;
}

void write_migration_seeds(const std::filesystem::path& corpus) {
  std::filesystem::create_directories(corpus);
  for (const auto& migration : fixtures::sql_migrations()) {
    for (std::size_t base = 0; base < fuzz::BASE_KINDS.size(); ++base)
      write_seed(corpus / (std::string(migration.name) + "-on-" + fuzz::BASE_KINDS[base].name), base, migration.sql);
  }
  // Each column changed on its own, on the seeded bases: from the start, every
  // value the check reads is changed once.
  std::vector<std::pair<std::string, std::string>> seeded_only = column_changes();
  for (const auto& [name, sql] : ROW_STATES) seeded_only.emplace_back(name, sql);
  // The states of several rows, also left in WAL mode, with and without the
  // -shm, with a last commit torn by a crash, and grown in chunks.
  const std::pair<std::string_view, fuzz::StoreState> left[] = {
      {"-wal", {0, true, false, false, false}},       {"-wal-shm", {0, true, true, false, false}},
      {"-wal-torn", {0, true, false, true, false}},   {"-wal-shm-torn", {0, true, true, true, false}},
      {"-chunks", {0, false, false, false, true}},    {"-wal-chunks", {0, true, false, false, true}},
  };
  for (const auto& [name, sql] : ROW_STATES) {
    for (std::size_t base = 0; base < fuzz::BASE_KINDS.size(); ++base) {
      if (!fuzz::BASE_KINDS[base].seeded) continue;
      for (auto [suffix, state] : left) {
        state.base = base;
        write_seed(corpus / (std::string(name) + std::string(suffix) + "-on-" + fuzz::BASE_KINDS[base].name),
                   fuzz::first_byte(state), sql);
      }
    }
  }
  for (const auto& [name, sql] : seeded_only) {
    for (std::size_t base = 0; base < fuzz::BASE_KINDS.size(); ++base) {
      if (fuzz::BASE_KINDS[base].seeded) write_seed(corpus / (name + "-on-" + fuzz::BASE_KINDS[base].name), base, sql);
    }
  }
}

// One dictionary entry, in libFuzzer's quoted form.
std::string entry(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      quoted += hex;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

void write_dictionary(const std::filesystem::path& file) {
  std::set<std::string> words;
  for (const auto& [table, column] : schema_columns()) {
    words.insert({table, column});
    // Whole statements that drop or rename a column, which the fuzzer would
    // rarely put together from single words.
    std::string upper = column;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    words.insert({"ALTER TABLE " + table + " DROP COLUMN " + column + ";",
                  "ALTER TABLE " + table + " RENAME COLUMN " + column + " TO " + column + "_old;",
                  "ALTER TABLE " + table + " RENAME COLUMN " + column + " TO " + upper + ";",
                  // Changes that a declared NOCASE or RTRIM collation still finds equal.
                  "UPDATE " + table + " SET " + column + " = upper(" + column + ");",
                  "UPDATE " + table + " SET " + column + " = " + column + " || ' ';",
                  column + " TEXT COLLATE NOCASE", column + " TEXT COLLATE RTRIM"});
  }
  for (const auto& change : column_changes()) words.insert(change.second);
  for (const auto marker : {upgrade_check::MARKER_WORKSPACE_NAME, upgrade_check::MARKER_ENVIRONMENT_NAME,
                            upgrade_check::MARKER_PROFILE_NAME, upgrade_check::MARKER_DATABASE_NAME,
                            upgrade_check::MARKER_JOB_ID, upgrade_check::MARKER_SQL}) {
    // As SQL text literals, quotes doubled.
    std::string literal = "'";
    for (const char c : marker) literal += c == '\'' ? std::string("''") : std::string(1, c);
    words.insert(literal + "'");
  }
  words.insert({"'completed'", "'127.0.0.1'", "5432", "'5432'", "NOCASE", "RTRIM", "BINARY"});
  // What the application registers, and the table that needs it.
  words.insert({"app_natural", "app_fold(", "COLLATE app_natural", "notes", "title",
                "CREATE INDEX x ON connection_profiles(custom_name COLLATE app_natural);",
                "CREATE INDEX y ON workspaces(app_fold(name));"});
  for (int i = 0; i < sqlite3_keyword_count(); ++i) {
    const char* name = nullptr;
    int length = 0;
    if (sqlite3_keyword_name(i, &name, &length) == SQLITE_OK) words.insert(std::string(name, static_cast<std::size_t>(length)));
  }
  std::ofstream out(file);
  for (const auto& word : words) out << entry(word) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_store_seed <open-inspect-corpus> <migration-corpus> <migration-dictionary>\n";
    return 2;
  }
  if (write_store_seeds(argv[1]) != 0) return 1;
  write_migration_seeds(argv[2]);
  write_dictionary(argv[3]);
  std::cout << "seed inputs written to " << argv[1] << " and " << argv[2] << ", dictionary to " << argv[3] << "\n";
  return 0;
}
