#include "core/upgrade_check/commands.hpp"

#include "core/try.hpp"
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
constexpr std::string_view HISTORY_CHECK_WITH_TEXT =
    "SELECT status = 'completed' AND sql_text = ?3\n"
    "                         FROM query_run_history WHERE job_id = ?1 AND profile_id = ?2";
constexpr std::string_view HISTORY_CHECK_WITHOUT_TEXT =
    "SELECT status = 'completed' AND ?3 = ?3\n"
    "                         FROM query_run_history WHERE job_id = ?1 AND profile_id = ?2";

constexpr std::string_view PROFILE_NAMES = "SELECT custom_name FROM connection_profiles ORDER BY custom_name";

// The checks above compare with `=`, which uses the collation and affinity a
// newer schema declares, and they were written for the first row only. They
// keep their failures (a dropped column, a lost environment, a NULL result);
// the verdict is the reading of every row they reach, value by value, as it
// is stored.
//
// The same rows with the values themselves and the keys that join them;
// outer joins, so that a copy of the profile or of its environment whose
// linked row is missing or NULL is read too, and is a change.
constexpr std::string_view PROFILE_VALUES =
    "SELECT p.database_name, p.host, p.port, e.name, w.name, p.custom_name,\n"
    "       p.id, p.environment_id, e.id, e.workspace_id, w.id\n"
    "FROM connection_profiles p\n"
    "LEFT JOIN environments e ON e.id = p.environment_id\n"
    "LEFT JOIN workspaces w ON w.id = e.workspace_id\n"
    "WHERE p.id = ?1";
constexpr std::string_view HISTORY_VALUES_WITH_TEXT =
    "SELECT job_id, profile_id, status, sql_text\n"
    "                         FROM query_run_history WHERE job_id = ?1 AND profile_id = ?2";
constexpr std::string_view HISTORY_VALUES_WITHOUT_TEXT =
    "SELECT job_id, profile_id, status\n"
    "                         FROM query_run_history WHERE job_id = ?1 AND profile_id = ?2";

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

// The checks fail only in the store library; inspect turns that failure into
// the tool's error once.
template <typename T>
using Read = std::expected<T, store::StoreError>;

Read<Value> text_value(const store::Statement& statement, int column, std::string_view expected) {
  if (statement.column_is_null(column)) return Value::Null;
  UDC_TRY_ASSIGN(const bool same, statement.column_is_text(column, expected));
  return same ? Value::Exact : Value::Changed;
}

// Seed writes the integer 5432. A newer schema may keep it as a real or as
// text; any other value is a change, whatever `=` makes of it.
Read<Value> port_value(const store::Statement& statement, int column) {
  if (statement.column_is_null(column)) return Value::Null;
  if (const auto n = statement.column_if_integer(column)) return *n == 5432 ? Value::Exact : Value::Changed;
  if (const auto r = statement.column_if_real(column)) return *r == 5432.0 ? Value::Exact : Value::Changed;
  return text_value(statement, column, "5432");
}

Read<Value> same_key(const store::Statement& statement, int first, int second) {
  UDC_TRY_ASSIGN(const bool same, statement.columns_identical(first, second));
  return same ? Value::Exact : Value::Changed;
}

// Adds each value to the row; a value that could not be read is the error.
// Where the check does not compare a column, a NULL in it is a change.
Read<void> add_all(RowReading& row, std::initializer_list<Read<Value>> values, bool compared = true) {
  for (const auto& v : values) {
    if (!v) return std::unexpected(v.error());
    row.add(!compared && *v == Value::Null ? Value::Changed : *v);
  }
  return {};
}

// Steps `statement` through every row, comparing its stored bytes with what
// seed wrote as `compare_row` says.
template <typename CompareRow>
Read<RowsReading> compare_stored_bytes(store::Statement& statement, CompareRow compare_row) {
  RowsReading rows;
  for (;;) {
    UDC_TRY_ASSIGN(const bool row, statement.step());
    if (!row) return rows;
    RowReading reading;
    UDC_TRY(compare_row(statement, reading));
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
Read<bool> verdict(Read<RowsReading> rows, CheckRun& run) {
  UDC_TRY_ASSIGN(const auto reading, std::move(rows));
  if (reading.any_null) return std::unexpected(std::move(run.null_result));
  return reading.any && reading.all_exact;
}

// The check's own SQL comparison (`=`), run for its failures only.
Read<CheckRun> run_sql_comparison(store::Statement& statement) {
  CheckRun run{false, store::InvalidColumnType{0, statement.column_name(0), "Null"}};
  for (;;) {
    UDC_TRY_ASSIGN(const bool row, statement.step());
    if (!row) return run;
    run.any_row = true;
    UDC_TRY(statement.column_bool(0));
  }
}

// The profile with this id, joined to its environment and workspace: every
// row holds what seed wrote.
Read<bool> profile_intact(const StoreConnection& connection, std::string_view profile_id) {
  UDC_TRY_ASSIGN(auto check, store::prepare_bound(connection.get(), PROFILE_CHECK,
                                                  {profile_id, MARKER_DATABASE_NAME, MARKER_ENVIRONMENT_NAME,
                                                   MARKER_WORKSPACE_NAME}));
  UDC_TRY_ASSIGN(auto run, run_sql_comparison(check));
  // No row means the profile lost its environment or that one its workspace.
  if (!run.any_row) return std::unexpected(store::QueryReturnedNoRows{});

  UDC_TRY_ASSIGN(auto values, store::prepare_bound(connection.get(), PROFILE_VALUES, {profile_id}));
  return verdict(compare_stored_bytes(values,
                                      [&](const store::Statement& s, RowReading& row) -> Read<void> {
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
                 run);
}

// The history rows of the job and this profile: at least one, and every one
// holds what seed wrote.
Read<bool> history_intact(const StoreConnection& connection, std::string_view profile_id, bool with_text) {
  UDC_TRY_ASSIGN(auto check, store::prepare_bound(connection.get(),
                                                  with_text ? HISTORY_CHECK_WITH_TEXT : HISTORY_CHECK_WITHOUT_TEXT,
                                                  {MARKER_JOB_ID, profile_id, MARKER_SQL}));
  UDC_TRY_ASSIGN(auto run, run_sql_comparison(check));

  UDC_TRY_ASSIGN(auto values, store::prepare_bound(connection.get(),
                                                   with_text ? HISTORY_VALUES_WITH_TEXT : HISTORY_VALUES_WITHOUT_TEXT,
                                                   {MARKER_JOB_ID, profile_id}));
  return verdict(compare_stored_bytes(values,
                                      [&](const store::Statement& s, RowReading& row) -> Read<void> {
                                  // The lookup's own columns are never NULL in a row it found.
                                  auto read = add_all(row, {text_value(s, 0, MARKER_JOB_ID), text_value(s, 1, profile_id),
                                                            text_value(s, 2, "completed")});
                                  if (!read || !with_text) return read;
                                  return add_all(row, {text_value(s, 3, MARKER_SQL)});
                                      }),
                 run);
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
    UDC_TRY_ASSIGN(const bool intact, as_core(profile_intact(connection, id)));
    found.profile = found.profile && intact;
  }

  UDC_TRY_ASSIGN(const bool has_history, table_exists(connection, HISTORY_TABLE));
  if (!has_history) {
    found.history = false;
    return found;
  }
  UDC_TRY_ASSIGN(const bool has_sql_text, column_exists(connection, HISTORY_TABLE, HISTORY_SQL_COLUMN));
  for (const auto& id : profile_ids) {
    UDC_TRY_ASSIGN(const bool intact,
                   as_core(history_intact(connection, id, has_sql_text)));
    found.history = found.history && intact;
  }
  return found;
}

Read<std::vector<std::string>> profile_names(const StoreConnection& connection) {
  UDC_TRY_ASSIGN(auto statement, store::prepare_bound(connection.get(), PROFILE_NAMES, {}));
  std::vector<std::string> names;
  for (;;) {
    UDC_TRY_ASSIGN(const bool row, statement.step());
    if (!row) return names;
    UDC_TRY_ASSIGN(auto name, statement.column_text(0));
    names.push_back(std::move(name));
  }
}

}  // namespace

CommandResult inspect(platform::OsStringView data_folder) {
  UDC_TRY_ASSIGN(const auto connection, open_store(data_folder, OpenMode::ReadOnly));
  UDC_TRY_ASSIGN(const auto marked, find_marked_profile(connection));
  Findings found;
  if (!marked.empty()) {
    UDC_TRY_ASSIGN(found, check_marked_rows(connection, marked));
  }
  UDC_TRY_ASSIGN(auto names, as_core(profile_names(connection)));

  Report report = Report::object();
  report["ok"] = found.profile && found.history;
  report["seededProfile"] = found.profile;
  report["seededHistory"] = found.history;
  report["profiles"] = std::move(names);
  UDC_TRY_ASSIGN(auto schema, migration_summary(connection));
  report["schema"] = std::move(schema);
  return report;
}

}  // namespace upgrade_check
