/*
 * Adds one marked workspace, environment, connection profile and history row to an existing store,
 * then reports them. The store is opened for writing, a transaction begins, and write_marked_rows
 * does its checks and inserts inside it; the report is built only after the commit succeeds. Ids
 * flow downwards: the workspace's into the environment, the environment's into the profile, the
 * profile's into the history row and the report. A failure at any step returns early with its
 * error, leaving the transaction uncommitted.
 */
#include "core/upgrade_check/commands.hpp"

#include "core/try.hpp"
#include "core/upgrade_check/markers.hpp"
#include "core/upgrade_check/messages.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "core/upgrade_check/schema.hpp"

#include <sqlite3.h>

namespace upgrade_check {
namespace {

// The new workspace sorts last: with a highest sort_order of 4 it gets 5. In an empty table MAX is
// NULL, so COALESCE gives 0, and the aggregate still yields one row to insert.
constexpr std::string_view INSERT_WORKSPACE =
    "INSERT INTO workspaces(id, name, sort_order)\n"
    "             SELECT ?1, ?2, COALESCE(MAX(sort_order) + 1, 0) FROM workspaces";

constexpr std::string_view INSERT_ENVIRONMENT =
    "INSERT INTO environments(id, workspace_id, name, classification, color, sort_order)\n"
    "             VALUES (?1, ?2, ?3, 'development', 'emerald', 0)";

constexpr std::string_view INSERT_PROFILE =
    "INSERT INTO connection_profiles(\n"
    "                id, environment_id, custom_name, accent_color, engine, host, port,\n"
    "                database_name, username, ssl_mode, connect_timeout_seconds, auto_connect,\n"
    "                password, sort_order\n"
    "             )\n"
    "             VALUES (?1, ?2, ?3, 'emerald', 'postgresql', '127.0.0.1', 5432, ?4,\n"
    "                     'upgrade_check', 'disable', 10, 0, NULL, 0)";

// The job id is bound, not generated, while finished_at is the store library's own UTC clock.
// Apart from sql_text, the columns and values must stay in step with the statement below.
constexpr std::string_view INSERT_HISTORY_WITH_TEXT =
    "INSERT INTO query_run_history(\n"
    "                job_id, profile_id, editor_id, generation, finished_at, status,\n"
    "                statement_count, completed, elapsed_ms, sql_text\n"
    "             )\n"
    "             VALUES (?1, ?2, 'upgrade-check', '1', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),\n"
    "                     'completed', 1, 1, 3, ?3)";

constexpr std::string_view INSERT_HISTORY_WITHOUT_TEXT =
    "INSERT INTO query_run_history(\n"
    "                job_id, profile_id, editor_id, generation, finished_at, status,\n"
    "                statement_count, completed, elapsed_ms\n"
    "             )\n"
    "             VALUES (?1, ?2, 'upgrade-check', '1', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),\n"
    "                     'completed', 1, 1, 3)";

struct Seeded {
  std::string profile_id;
  Report schema;
};

// Runs one insert with its parameters bound as text; it must produce no row.
std::expected<void, store::StoreError> insert(const StoreConnection& connection, std::string_view sql,
                                              std::initializer_list<std::string_view> params) {
  // A plain insert finishes on its first step without a row. A row is turned into a failure, so
  // the caller abandons the transaction.
  UDC_TRY_ASSIGN(auto statement, store::prepare_bound(connection.get(), sql, params));
  UDC_TRY_ASSIGN(const bool row, statement.step());
  if (row) return std::unexpected(store::LibraryFailure{SQLITE_ROW, "an insert returned a row"});
  return {};
}

std::expected<std::string, CoreError> new_id() {
  auto id = platform::new_uuid_v4();
  if (!id) return std::unexpected(CoreError(std::string(messages::RANDOM_SOURCE_FAILED)));
  return std::move(*id);
}

// Everything between BEGIN and COMMIT; any error here takes the rollback path.
std::expected<Seeded, CoreError> write_marked_rows(const StoreConnection& connection) {
  // One match is enough to refuse, so a second run stops here before it inserts anything.
  UDC_TRY_ASSIGN(const auto marked, find_marked_profile(connection));
  if (!marked.empty()) return std::unexpected(CoreError(messages::already_seeded(MARKER_PROFILE_NAME)));

  // Asked before the inserts, so a store without the table gets its own sentence, not a general
  // SQLite error.
  UDC_TRY_ASSIGN(const bool has_history, table_exists(connection, HISTORY_TABLE));
  if (!has_history) return std::unexpected(CoreError(std::string(messages::NO_HISTORY_TABLE)));

  UDC_TRY_ASSIGN(const auto workspace_id, new_id());
  UDC_TRY_ASSIGN(const auto environment_id, new_id());
  UDC_TRY_ASSIGN(auto profile_id, new_id());

  // Parents go in before the rows that name them, since open_store has switched foreign keys on.
  UDC_TRY(as_core(insert(connection, INSERT_WORKSPACE, {workspace_id, MARKER_WORKSPACE_NAME})));
  UDC_TRY(as_core(insert(connection, INSERT_ENVIRONMENT, {environment_id, workspace_id, MARKER_ENVIRONMENT_NAME})));
  UDC_TRY(as_core(insert(connection, INSERT_PROFILE,
                         {profile_id, environment_id, MARKER_PROFILE_NAME, MARKER_DATABASE_NAME})));

  // Naming a column the table lacks would fail when the statement is prepared, so the schema picks
  // the statement, and the parameter count follows: three with the text, two without.
  UDC_TRY_ASSIGN(const bool has_sql_text, column_exists(connection, HISTORY_TABLE, HISTORY_SQL_COLUMN));
  UDC_TRY(as_core(has_sql_text
                      ? insert(connection, INSERT_HISTORY_WITH_TEXT, {MARKER_JOB_ID, profile_id, MARKER_SQL})
                      : insert(connection, INSERT_HISTORY_WITHOUT_TEXT, {MARKER_JOB_ID, profile_id})));

  UDC_TRY_ASSIGN(auto schema, migration_summary(connection));
  return Seeded{std::move(profile_id), std::move(schema)};
}

}  // namespace

CommandResult seed(platform::OsStringView data_folder) {
  UDC_TRY_ASSIGN(const auto connection, open_store(data_folder, OpenMode::ReadWrite));
  // Declared after the connection, so it rolls back before the connection closes.
  UDC_TRY_ASSIGN(auto transaction, as_core(store::Transaction::begin(connection.get())));
  UDC_TRY_ASSIGN(auto seeded, write_marked_rows(connection));
  UDC_TRY(as_core(transaction.commit()));

  Report report = Report::object();
  report["historyJobId"] = MARKER_JOB_ID;
  report["profileId"] = std::move(seeded.profile_id);
  report["profileName"] = MARKER_PROFILE_NAME;
  report["schema"] = std::move(seeded.schema);
  report["seeded"] = true;
  return report;
}

}  // namespace upgrade_check
