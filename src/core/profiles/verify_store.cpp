#include "core/profiles/verify_store.hpp"

#include "core/store/sqlite.hpp"

#include <string>
#include <vector>

namespace profiles {
namespace {

constexpr std::string_view READABILITY_PROBE = "SELECT COUNT(*) FROM sqlite_master";
constexpr std::string_view INTEGRITY_CHECK = "PRAGMA cipher_integrity_check";

// Loading the schema is the first read through the key: a wrong key, a file
// that is not an encrypted store, or a lock held too long all fail here.
bool schema_readable(sqlite3* db) {
  auto statement = store::Statement::prepare(db, READABILITY_PROBE);
  if (!statement) return false;
  // The count itself is not used; a store whose schema is empty passes.
  const bool ok = statement->step_row().has_value() && statement->column_int64(0).has_value();
  statement->reset();
  return ok;
}

std::expected<std::vector<std::string>, store::StoreError> integrity_report(sqlite3* db) {
  auto statement = store::Statement::prepare(db, INTEGRITY_CHECK);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    rows.push_back(std::move(*text));
  }
}

}  // namespace

bool integrity_row_passes(std::string_view row) {
  return row.size() == 2 && (row[0] == 'o' || row[0] == 'O') && (row[1] == 'k' || row[1] == 'K');
}

std::expected<void, ProfileError> verify_store(sqlite3* db) {
  if (!schema_readable(db)) return std::unexpected(ProfileError::fixed(UNLOCK_ERROR_MESSAGE, UNLOCK_ERROR_CODE));

  // The whole report is collected before any row is judged.
  const auto report = integrity_report(db);
  if (!report) return std::unexpected(ProfileError::fixed(VERIFY_ERROR_MESSAGE, VERIFY_ERROR_CODE));
  for (const auto& row : *report) {
    if (!integrity_row_passes(row)) return std::unexpected(ProfileError::fixed(VERIFY_ERROR_MESSAGE, VERIFY_ERROR_CODE));
  }
  return {};
}

}  // namespace profiles
