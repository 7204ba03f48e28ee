#include "core/upgrade_check/commands.hpp"

#include "core/upgrade_check/markers.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "core/upgrade_check/schema.hpp"

#include <vector>

namespace upgrade_check {
namespace {

// The statement text is also the result column's name, which appears in the
// "Invalid column type" message; keep it byte for byte.
constexpr std::string_view PROFILE_CHECK =
    "SELECT p.database_name = ?2 AND p.host = '127.0.0.1' AND p.port = 5432\n"
    "                        AND e.name = ?3 AND w.name = ?4\n"
    "                 FROM connection_profiles p\n"
    "                 JOIN environments e ON e.id = p.environment_id\n"
    "                 JOIN workspaces w ON w.id = e.workspace_id\n"
    "                 WHERE p.id = ?1";

// Without a sql_text column the condition compares the marker with itself,
// so the check rests on the status alone.
constexpr std::string_view HISTORY_WITH_TEXT = "sql_text = ?3";
constexpr std::string_view HISTORY_WITHOUT_TEXT = "?3 = ?3";
constexpr std::string_view HISTORY_FROM = "\n                         FROM query_run_history WHERE job_id = ?1 AND profile_id = ?2";

constexpr std::string_view PROFILE_NAMES = "SELECT custom_name FROM connection_profiles ORDER BY custom_name";

// The checks above compare with `=`, which uses the collation a column
// declares: a newer schema with NOCASE or RTRIM lets a value changed in letter
// case or trailing blanks pass. Where a check passed, these read the values it
// compared as they are stored, and compare their bytes. They can turn a pass
// into a failure, never a failure into a pass, and no value makes them an error.
constexpr std::string_view PROFILE_VALUES =
    "SELECT p.custom_name, p.database_name, p.host, e.name, w.name\n"
    "FROM connection_profiles p\n"
    "JOIN environments e ON e.id = p.environment_id\n"
    "JOIN workspaces w ON w.id = e.workspace_id\n"
    "WHERE p.id = ?1";

// Every column of the current row holds exactly the text expected of it.
std::expected<bool, CoreError> row_is_exactly(const store::Statement& statement, int first_column,
                                              std::initializer_list<std::string_view> expected) {
  int column = first_column;
  for (const auto text : expected) {
    auto same = statement.column_is_text(column++, text);
    if (!same) return store_failure(std::move(same.error()));
    if (!*same) return false;
  }
  return true;
}

// Every row that joins the profile to its environment and workspace holds
// the marked names, the database name and the host, byte for byte.
std::expected<bool, CoreError> profile_is_exact(const StoreConnection& connection, std::string_view profile_id) {
  auto statement = store::prepare_bound(connection.get(), PROFILE_VALUES, {profile_id});
  if (!statement) return store_failure(std::move(statement.error()));
  bool any = false;
  for (;;) {
    auto row = statement->step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) return any;
    auto exact = row_is_exactly(*statement, 0,
                                {MARKER_PROFILE_NAME, MARKER_DATABASE_NAME, "127.0.0.1", MARKER_ENVIRONMENT_NAME,
                                 MARKER_WORKSPACE_NAME});
    if (!exact || !*exact) return exact;
    any = true;
  }
}

// Every history row of the job and profile that the check's own condition
// passes (the first of them is the one the check read) holds the job id, the
// profile id, the status and, where the column exists, the SQL text, byte for
// byte. Reading them all makes the answer independent of the rows' order.
std::expected<bool, CoreError> history_is_exact(const StoreConnection& connection, std::string_view profile_id,
                                                bool with_text) {
  const std::string sql = "SELECT status = 'completed' AND " +
                          std::string(with_text ? HISTORY_WITH_TEXT : HISTORY_WITHOUT_TEXT) +
                          ", job_id, profile_id, status" + (with_text ? ", sql_text" : "") + std::string(HISTORY_FROM);
  auto statement = store::prepare_bound(connection.get(), sql, {MARKER_JOB_ID, profile_id, MARKER_SQL});
  if (!statement) return store_failure(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) return true;
    if (!statement->column_is_true(0)) continue;
    auto exact = with_text ? row_is_exactly(*statement, 1, {MARKER_JOB_ID, profile_id, "completed", MARKER_SQL})
                           : row_is_exactly(*statement, 1, {MARKER_JOB_ID, profile_id, "completed"});
    if (!exact || !*exact) return exact;
  }
}

std::expected<bool, CoreError> profile_matches(const StoreConnection& connection, std::string_view profile_id) {
  auto statement = store::prepare_bound(connection.get(), PROFILE_CHECK,
                                        {profile_id, MARKER_DATABASE_NAME, MARKER_ENVIRONMENT_NAME, MARKER_WORKSPACE_NAME});
  if (!statement) return store_failure(std::move(statement.error()));
  // No row means the profile lost its environment or that one its workspace.
  if (auto row = statement->step_row(); !row) return store_failure(std::move(row.error()));
  auto matches = statement->column_bool(0);
  if (!matches) return store_failure(std::move(matches.error()));
  return *matches;
}

std::expected<bool, CoreError> history_matches(const StoreConnection& connection, std::string_view profile_id,
                                               std::string_view condition) {
  const std::string sql = "SELECT status = 'completed' AND " + std::string(condition) + std::string(HISTORY_FROM);
  auto statement = store::prepare_bound(connection.get(), sql, {MARKER_JOB_ID, profile_id, MARKER_SQL});
  if (!statement) return store_failure(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return store_failure(std::move(row.error()));
  if (!*row) return false;
  auto matches = statement->column_bool(0);
  if (!matches) return store_failure(std::move(matches.error()));
  return *matches;
}

struct Findings {
  bool profile = false;
  bool history = false;
};

std::expected<Findings, CoreError> check_marked_rows(const StoreConnection& connection, std::string_view profile_id) {
  Findings found;
  auto profile = profile_matches(connection, profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (*profile) profile = profile_is_exact(connection, profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  found.profile = *profile;

  auto has_history = table_exists(connection, HISTORY_TABLE);
  if (!has_history) return std::unexpected(std::move(has_history.error()));
  if (!*has_history) return found;

  auto has_sql_text = column_exists(connection, HISTORY_TABLE, HISTORY_SQL_COLUMN);
  if (!has_sql_text) return std::unexpected(std::move(has_sql_text.error()));
  auto history = history_matches(connection, profile_id, *has_sql_text ? HISTORY_WITH_TEXT : HISTORY_WITHOUT_TEXT);
  if (!history) return std::unexpected(std::move(history.error()));
  if (*history) history = history_is_exact(connection, profile_id, *has_sql_text);
  if (!history) return std::unexpected(std::move(history.error()));
  found.history = *history;
  return found;
}

std::expected<std::vector<std::string>, CoreError> profile_names(const StoreConnection& connection) {
  auto statement = store::prepare_bound(connection.get(), PROFILE_NAMES, {});
  if (!statement) return store_failure(std::move(statement.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) return names;
    auto name = statement->column_text(0);
    if (!name) return store_failure(std::move(name.error()));
    names.push_back(std::move(*name));
  }
}

}  // namespace

CommandResult inspect(platform::OsStringView data_folder) {
  auto connection = open_store(data_folder, OpenMode::ReadOnly);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto marked = find_marked_profile(*connection);
  if (!marked) return std::unexpected(std::move(marked.error()));
  Findings found;
  if (*marked) {
    auto checked = check_marked_rows(*connection, **marked);
    if (!checked) return std::unexpected(std::move(checked.error()));
    found = *checked;
  }

  auto names = profile_names(*connection);
  if (!names) return std::unexpected(std::move(names.error()));

  Report report = Report::object();
  report["ok"] = found.profile && found.history;
  report["seededProfile"] = found.profile;
  report["seededHistory"] = found.history;
  report["profiles"] = std::move(*names);
  auto schema = migration_summary(*connection);
  if (!schema) return std::unexpected(std::move(schema.error()));
  report["schema"] = std::move(*schema);
  return report;
}

}  // namespace upgrade_check
