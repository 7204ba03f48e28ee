#include "core/upgrade_check/schema.hpp"

#include "core/upgrade_check/markers.hpp"

#include <algorithm>

namespace upgrade_check {
namespace {

std::expected<bool, CoreError> query_exists(const StoreConnection& connection, std::string_view sql,
                                            std::initializer_list<std::string_view> params) {
  auto statement = store::prepare_bound(connection.get(), sql, params);
  if (!statement) return store_failure(std::move(statement.error()));
  if (auto row = statement->step_row(); !row) return store_failure(std::move(row.error()));
  auto exists = statement->column_bool(0);
  if (!exists) return store_failure(std::move(exists.error()));
  return *exists;
}

}  // namespace

std::expected<bool, CoreError> table_exists(const StoreConnection& connection, std::string_view table) {
  // As a statement resolves a table: by its name in any ASCII letter case.
  return query_exists(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE)",
      {table});
}

std::expected<bool, CoreError> column_exists(const StoreConnection& connection, std::string_view table,
                                             std::string_view column) {
  // As a statement resolves a column: by its name in any ASCII letter case,
  // generated and hidden columns included (table_info leaves those out).
  return query_exists(connection,
                      "SELECT EXISTS(SELECT 1 FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE NOCASE)",
                      {table, column});
}

std::expected<std::vector<std::string>, CoreError> find_marked_profile(const StoreConnection& connection) {
  // `=` finds every name of the marker's bytes, and under a collation that a
  // newer schema declares also names that only that collation finds equal:
  // those are other profiles, and are passed over without reading their ids.
  auto statement = store::prepare_bound(
      connection.get(), "SELECT id, custom_name FROM connection_profiles WHERE custom_name = ?1", {MARKER_PROFILE_NAME});
  if (!statement) return store_failure(std::move(statement.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return store_failure(std::move(row.error()));
    if (!*row) break;
    auto marked = statement->column_is_text(1, MARKER_PROFILE_NAME);
    if (!marked) return store_failure(std::move(marked.error()));
    if (!*marked) continue;
    auto id = statement->column_text(0);
    if (!id) return store_failure(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  // In byte order, each once: the checks then run in an order of their own.
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

std::expected<Report, CoreError> migration_summary(const StoreConnection& connection) {
  auto statement =
      store::prepare_bound(connection.get(), "SELECT COUNT(*), MAX(version) FROM schema_migrations", {});
  if (!statement) return store_failure(std::move(statement.error()));
  if (auto row = statement->step_row(); !row) return store_failure(std::move(row.error()));
  auto count = statement->column_int64(0);
  if (!count) return store_failure(std::move(count.error()));
  auto latest = statement->column_optional_int64(1);
  if (!latest) return store_failure(std::move(latest.error()));
  Report summary = Report::object();
  summary["migrations"] = *count;
  summary["latest"] = *latest ? Report(**latest) : Report(nullptr);
  return summary;
}

}  // namespace upgrade_check
