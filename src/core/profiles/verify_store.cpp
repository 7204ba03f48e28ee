#include "core/profiles/verify_store.hpp"

#include "core/store/sqlite.hpp"
#include "core/try.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace profiles {
namespace {

constexpr std::string_view READABILITY_PROBE = "SELECT COUNT(*) FROM sqlite_master";
constexpr std::string_view INTEGRITY_CHECK = "PRAGMA cipher_integrity_check";
// The structure as SQLite checks it: every b-tree, the free list, and each
// index against its table, which a crash without a journal can leave out of
// step while every page on its own still authenticates. It reads each page
// in its newest version, from the write-ahead log where it lives there.
constexpr std::string_view STRUCTURE_CHECK = "PRAGMA integrity_check";

enum class Probe { Readable, Locked, Damaged };

// A failure that the library reports as a damaged file.
bool is_corruption(const store::StoreError& error) {
  const auto* failure = std::get_if<store::LibraryFailure>(&error);
  return failure != nullptr && (failure->code & 0xFF) == SQLITE_CORRUPT;
}

// Loading the schema is the first read through the key: a wrong key, a file
// that is not an encrypted store, or a lock held too long all fail here, and
// so does a store the library finds damaged (cut by whole pages, say), which
// it reports as such.
Probe probe_schema(sqlite3* db) {
  const auto failed = [](const store::StoreError& error) { return is_corruption(error) ? Probe::Damaged : Probe::Locked; };
  auto statement = store::Statement::prepare(db, READABILITY_PROBE);
  if (!statement) return failed(statement.error());
  // The count itself is not used; a store whose schema is empty passes.
  const auto row = statement->step_row();
  const Probe probe = !row ? failed(row.error())
                           : statement->column_int64(0).has_value() ? Probe::Readable : Probe::Locked;
  return probe;
}

// The rows of a check statement, collected in full before any is judged.
std::expected<std::vector<std::string>, store::StoreError> report_of(sqlite3* db, std::string_view check) {
  UDC_TRY_ASSIGN(auto statement, store::Statement::prepare(db, check));
  std::vector<std::string> rows;
  for (;;) {
    UDC_TRY_ASSIGN(const bool row, statement.step());
    if (!row) return rows;
    UDC_TRY_ASSIGN(auto text, statement.column_text(0));
    rows.push_back(std::move(text));
  }
}

bool check_passes(sqlite3* db, std::string_view check) {
  const auto report = report_of(db, check);
  if (!report) return false;
  for (const auto& row : *report) {
    if (!integrity_row_passes(row)) return false;
  }
  return true;
}

}  // namespace

bool integrity_row_passes(std::string_view row) {
  // The library reports a clean check as the one row "ok"; its letter case is
  // no part of that answer, so any passes, and no other text does.
  return row.size() == 2 && (row[0] == 'o' || row[0] == 'O') && (row[1] == 'k' || row[1] == 'K');
}

std::expected<void, ProfileError> verify_store(sqlite3* db) {
  const auto unverified = std::unexpected(ProfileError::fixed(VERIFY_ERROR_MESSAGE, VERIFY_ERROR_CODE));
  switch (probe_schema(db)) {
    case Probe::Readable: break;
    case Probe::Locked: return std::unexpected(ProfileError::fixed(UNLOCK_ERROR_MESSAGE, UNLOCK_ERROR_CODE));
    case Probe::Damaged: return unverified;
  }
  // Every page of the file and every committed frame of its write-ahead log
  // authenticates, then the structure they make is sound.
  if (!check_passes(db, INTEGRITY_CHECK) || !check_passes(db, STRUCTURE_CHECK)) return unverified;
  return {};
}

}  // namespace profiles
