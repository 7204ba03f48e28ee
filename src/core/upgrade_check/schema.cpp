#include "core/upgrade_check/schema.hpp"

#include "core/try.hpp"
#include "core/upgrade_check/markers.hpp"

#include <algorithm>

namespace upgrade_check {
namespace {

// The reads below fail only in the store library; each public operation
// turns that failure into the tool's error once.
std::expected<bool, store::StoreError> query_exists(const StoreConnection& connection, std::string_view sql,
                                                    std::initializer_list<std::string_view> params) {
  UDC_TRY_ASSIGN(auto statement, store::prepare_bound(connection.get(), sql, params));
  UDC_TRY(statement.step_row());
  return statement.column_bool(0);
}

std::expected<std::vector<std::string>, store::StoreError> marked_profile_ids(const StoreConnection& connection) {
  // `=` finds every name of the marker's bytes, and under a collation that a
  // newer schema declares also names that only that collation finds equal:
  // those are other profiles, and are passed over without reading their ids.
  UDC_TRY_ASSIGN(auto statement,
                 store::prepare_bound(connection.get(),
                                      "SELECT id, custom_name FROM connection_profiles WHERE custom_name = ?1",
                                      {MARKER_PROFILE_NAME}));
  std::vector<std::string> ids;
  for (;;) {
    UDC_TRY_ASSIGN(const bool row, statement.step());
    if (!row) break;
    UDC_TRY_ASSIGN(const bool marked, statement.column_is_text(1, MARKER_PROFILE_NAME));
    if (!marked) continue;
    UDC_TRY_ASSIGN(auto id, statement.column_text(0));
    ids.push_back(std::move(id));
  }
  // In byte order, each once: the checks then run in an order of their own.
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

std::expected<Report, store::StoreError> read_migration_summary(const StoreConnection& connection) {
  UDC_TRY_ASSIGN(auto statement,
                 store::prepare_bound(connection.get(), "SELECT COUNT(*), MAX(version) FROM schema_migrations", {}));
  UDC_TRY(statement.step_row());
  UDC_TRY_ASSIGN(const auto count, statement.column_int64(0));
  UDC_TRY_ASSIGN(const auto latest, statement.column_optional_int64(1));
  Report summary = Report::object();
  summary["migrations"] = count;
  summary["latest"] = latest ? Report(*latest) : Report(nullptr);
  return summary;
}

}  // namespace

std::expected<bool, CoreError> table_exists(const StoreConnection& connection, std::string_view table) {
  // As a statement resolves a table: by its name in any ASCII letter case.
  return as_core(query_exists(
             connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE)",
             {table}));
}

std::expected<bool, CoreError> column_exists(const StoreConnection& connection, std::string_view table,
                                             std::string_view column) {
  // As a statement resolves a column: by its name in any ASCII letter case,
  // generated and hidden columns included (table_info leaves those out).
  return as_core(query_exists(connection,
                      "SELECT EXISTS(SELECT 1 FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE NOCASE)",
                      {table, column}));
}

std::expected<std::vector<std::string>, CoreError> find_marked_profile(const StoreConnection& connection) {
  return as_core(marked_profile_ids(connection));
}

std::expected<Report, CoreError> migration_summary(const StoreConnection& connection) {
  return as_core(read_migration_summary(connection));
}

}  // namespace upgrade_check
