#include "support/app_schema.hpp"

#include <sqlite3.h>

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

constexpr std::string_view MIGRATION_3 = R"sql(
ALTER TABLE query_run_history ADD COLUMN sql_text TEXT;
INSERT INTO schema_migrations(version) VALUES (3);
)sql";

constexpr std::array<Migration, 8> NEWER_BUILDS = {{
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
     R"sql(
CREATE TABLE query_run_history_next(
  job_id TEXT NOT NULL,
  profile_id TEXT NOT NULL REFERENCES connection_profiles(id) ON DELETE CASCADE,
  editor_id TEXT NOT NULL,
  generation TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  status TEXT,
  statement_count INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  elapsed_ms INTEGER NOT NULL DEFAULT 0,
  rows_affected INTEGER
);
INSERT INTO query_run_history_next(job_id, profile_id, editor_id, generation, finished_at, status,
                                   statement_count, completed, elapsed_ms)
  SELECT job_id, profile_id, editor_id, generation, finished_at, status, statement_count, completed, elapsed_ms
  FROM query_run_history;
DROP TABLE query_run_history;
ALTER TABLE query_run_history_next RENAME TO query_run_history;
INSERT INTO schema_migrations(version) VALUES (4);
)sql"},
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
}};

}  // namespace

std::string schema_sql(SchemaVersion version) {
  std::string sql(MIGRATION_1);
  if (version >= SchemaVersion::HistoryWithoutSqlText) sql += MIGRATION_2;
  if (version >= SchemaVersion::Current) sql += MIGRATION_3;
  return sql;
}

DataFolder make_app_data_folder(const fs::path& parent, SchemaVersion version, std::string_view name) {
  return make_data_folder(parent, schema_sql(version), name);
}

DataFolder open_data_folder(const fs::path& path) {
  DataFolder folder{path, {}};
  const std::string bytes = read_file(folder.key_file());
  if (bytes.size() != 33 || bytes[0] != '\x01') throw std::runtime_error(folder.key_file().string() + " is not a bootstrap key file");
  for (std::size_t i = 0; i < folder.key.size(); ++i) folder.key[i] = static_cast<std::byte>(bytes[i + 1]);
  return folder;
}

std::span<const Migration> newer_build_migrations() { return NEWER_BUILDS; }

void apply_migration(const DataFolder& folder, std::string_view name) {
  for (const auto& migration : NEWER_BUILDS) {
    if (migration.name == name) {
      run_sql(folder, migration.sql);
      return;
    }
  }
  throw std::runtime_error("no migration named " + std::string(name));
}

}  // namespace fixtures
