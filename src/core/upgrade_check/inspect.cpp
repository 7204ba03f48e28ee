#include "core/upgrade_check/commands.hpp"

#include "core/upgrade_check/markers.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "core/upgrade_check/schema.hpp"

#include <utility>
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

// The checks above compare with `=`, which uses the collation and affinity a
// newer schema declares, and they were written for the first row only. They
// keep their failures (a dropped column, a lost environment, a NULL result);
// the verdict is the reading of every row they reach, value by value, as it
// is stored.
//
// The same rows with the values themselves and the keys that join them.
constexpr std::string_view PROFILE_VALUES =
    "SELECT p.database_name, p.host, p.port, e.name, w.name, p.custom_name,\n"
    "       p.id, p.environment_id, e.id, e.workspace_id, w.id\n"
    "FROM connection_profiles p\n"
    "JOIN environments e ON e.id = p.environment_id\n"
    "JOIN workspaces w ON w.id = e.workspace_id\n"
    "WHERE p.id = ?1";
constexpr std::string_view HISTORY_VALUES = "SELECT job_id, profile_id, status";
constexpr std::string_view HISTORY_VALUES_TEXT = ", sql_text";

// One stored value against what seed wrote. NULL is kept apart: where SQL's
// comparison would be unknown rather than false, the check is an error.
enum class Value { Exact, Changed, Null };

// Where one row stands: changed if any value changed, else unknown if any is NULL.
struct RowReading {
  Value value = Value::Exact;
  void add(Value v) {
    if (v == Value::Changed || value == Value::Changed) value = Value::Changed;
    else if (v == Value::Null) value = Value::Null;
  }
};

// Every row a check reaches, in whatever order the store returns them.
struct RowsReading {
  bool any = false;
  bool all_exact = true;
  bool any_null = false;
  void add(const RowReading& row) {
    any = true;
    all_exact = all_exact && row.value == Value::Exact;
    any_null = any_null || row.value == Value::Null;
  }
};

std::expected<Value, CoreError> text_value(const store::Statement& statement, int column, std::string_view expected) {
  if (statement.column_is_null(column)) return Value::Null;
  auto same = statement.column_is_text(column, expected);
  if (!same) return store_failure(std::move(same.error()));
  return *same ? Value::Exact : Value::Changed;
}

// Seed writes the integer 5432. A newer schema may keep it as a real or as
// text; any other value is a change, whatever `=` makes of it.
std::expected<Value, CoreError> port_value(const store::Statement& statement, int column) {
  if (statement.column_is_null(column)) return Value::Null;
  if (const auto n = statement.column_if_integer(column)) return *n == 5432 ? Value::Exact : Value::Changed;
  if (const auto r = statement.column_if_real(column)) return *r == 5432.0 ? Value::Exact : Value::Changed;
  return text_value(statement, column, "5432");
}

std::expected<Value, CoreError> same_key(const store::Statement& statement, int first, int second) {
  auto same = statement.columns_identical(first, second);
  if (!same) return store_failure(std::move(same.error()));
  return *same ? Value::Exact : Value::Changed;
}

// Adds each value to the row; a value that could not be read is the error.
// Where the check does not compare a column, a NULL in it is a change.
std::expected<void, CoreError> add_all(RowReading& row, std::initializer_list<std::expected<Value, CoreError>> values,
                                       bool compared = true) {
  for (const auto& v : values) {
    if (!v) return std::unexpected(v.error());
    row.add(!compared && *v == Value::Null ? Value::Changed : *v);
  }
  return {};
}

// Steps `statement` through every row, adding what `read_row` makes of each.
template <typename ReadRow>
std::expected<RowsReading, CoreError> read_every_row(store::Statement& statement, ReadRow read_row) {
  RowsReading rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) return rows;
    RowReading reading;
    auto read = read_row(statement, reading);
    if (!read) return std::unexpected(std::move(read.error()));
    rows.add(reading);
  }
}

// Runs a check statement over all its rows for its failures: a result that
// is not an integer (NULL included) in any of them is the check's error.
// Returns the check's "Invalid column type" error for a NULL, for the reading
// of the values to reuse, and whether there was a row.
struct CheckRun {
  bool any_row = false;
  store::StoreError null_result;
};

// The verdict on the rows a check reached: a NULL where it compares is its
// error, otherwise there is a row and every one is as seed wrote it.
std::expected<bool, CoreError> verdict(std::expected<RowsReading, CoreError> rows, CheckRun& run) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->any_null) return store_failure(std::move(run.null_result));
  return rows->any && rows->all_exact;
}

std::expected<CheckRun, CoreError> run_check(store::Statement& statement) {
  CheckRun run{false, store::InvalidColumnType{0, statement.column_name(0), "Null"}};
  for (;;) {
    auto row = statement.step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) return run;
    run.any_row = true;
    if (auto result = statement.column_bool(0); !result) return store_failure(std::move(result.error()));
  }
}

// The profile with this id, joined to its environment and workspace: every
// row holds what seed wrote.
std::expected<bool, CoreError> profile_intact(const StoreConnection& connection, std::string_view profile_id) {
  auto check = store::prepare_bound(connection.get(), PROFILE_CHECK,
                                    {profile_id, MARKER_DATABASE_NAME, MARKER_ENVIRONMENT_NAME, MARKER_WORKSPACE_NAME});
  if (!check) return store_failure(std::move(check.error()));
  auto run = run_check(*check);
  if (!run) return std::unexpected(std::move(run.error()));
  // No row means the profile lost its environment or that one its workspace.
  if (!run->any_row) return store_failure(store::QueryReturnedNoRows{});

  auto values = store::prepare_bound(connection.get(), PROFILE_VALUES, {profile_id});
  if (!values) return store_failure(std::move(values.error()));
  return verdict(read_every_row(*values,
                                [&](const store::Statement& s, RowReading& row) -> std::expected<void, CoreError> {
                                  auto compared = add_all(row, {text_value(s, 0, MARKER_DATABASE_NAME),
                                                                text_value(s, 1, "127.0.0.1"), port_value(s, 2),
                                                                text_value(s, 3, MARKER_ENVIRONMENT_NAME),
                                                                text_value(s, 4, MARKER_WORKSPACE_NAME)});
                                  if (!compared) return compared;
                                  return add_all(row,
                                                 {text_value(s, 5, MARKER_PROFILE_NAME), text_value(s, 6, profile_id),
                                                  same_key(s, 7, 8), same_key(s, 9, 10)},
                                                 false);
                                }),
                 *run);
}

// The history rows of the job and this profile: at least one, and every one
// holds what seed wrote.
std::expected<bool, CoreError> history_intact(const StoreConnection& connection, std::string_view profile_id,
                                              bool with_text) {
  const std::string condition(with_text ? HISTORY_WITH_TEXT : HISTORY_WITHOUT_TEXT);
  auto check = store::prepare_bound(connection.get(), "SELECT status = 'completed' AND " + condition + std::string(HISTORY_FROM),
                                    {MARKER_JOB_ID, profile_id, MARKER_SQL});
  if (!check) return store_failure(std::move(check.error()));
  auto run = run_check(*check);
  if (!run) return std::unexpected(std::move(run.error()));

  const std::string sql =
      std::string(HISTORY_VALUES) + (with_text ? std::string(HISTORY_VALUES_TEXT) : "") + std::string(HISTORY_FROM);
  auto values = store::prepare_bound(connection.get(), sql, {MARKER_JOB_ID, profile_id});
  if (!values) return store_failure(std::move(values.error()));
  return verdict(read_every_row(*values,
                                [&](const store::Statement& s, RowReading& row) -> std::expected<void, CoreError> {
                                  // The lookup's own columns are never NULL in a row it found.
                                  auto read = add_all(row, {text_value(s, 0, MARKER_JOB_ID), text_value(s, 1, profile_id),
                                                            text_value(s, 2, "completed")});
                                  if (!read || !with_text) return read;
                                  return add_all(row, {text_value(s, 3, MARKER_SQL)});
                                }),
                 *run);
}

struct Findings {
  bool profile = false;
  bool history = false;
};

// Every marked profile is checked, in the order of their ids, and all must
// pass: a newer build that duplicated one has to keep both copies intact.
std::expected<Findings, CoreError> check_marked_rows(const StoreConnection& connection,
                                                     const std::vector<std::string>& profile_ids) {
  Findings found{true, true};
  for (const auto& id : profile_ids) {
    auto intact = profile_intact(connection, id);
    if (!intact) return std::unexpected(std::move(intact.error()));
    found.profile = found.profile && *intact;
  }

  auto has_history = table_exists(connection, HISTORY_TABLE);
  if (!has_history) return std::unexpected(std::move(has_history.error()));
  if (!*has_history) {
    found.history = false;
    return found;
  }
  auto has_sql_text = column_exists(connection, HISTORY_TABLE, HISTORY_SQL_COLUMN);
  if (!has_sql_text) return std::unexpected(std::move(has_sql_text.error()));
  for (const auto& id : profile_ids) {
    auto intact = history_intact(connection, id, *has_sql_text);
    if (!intact) return std::unexpected(std::move(intact.error()));
    found.history = found.history && *intact;
  }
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
  if (!marked->empty()) {
    auto checked = check_marked_rows(*connection, *marked);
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
