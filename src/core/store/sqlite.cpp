/*
 * Turns calls to the SQLite C library into std::expected results, so that a failed call comes back
 * as a StoreError value. A statement is prepared, its parameters are bound, then it is stepped,
 * and the column readers work on the row the last step produced. They look at the storage type
 * before fetching, because SQLite would otherwise convert the value. The connection handle holds
 * only its latest error message, so that is copied out before another call can replace it.
 * Transaction runs its commands through execute.
 */
#include "core/store/sqlite.hpp"
#include "core/try.hpp"

#include "platform/platform.hpp"

#include <sqlite3.h>

#include <climits>

namespace store {
namespace {

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The offset form is for statements the compiler rejects at a known position.
StoreError prepare_error(sqlite3* db, int rc, std::string_view sql) {
  const int offset = sqlite3_error_offset(db);
  // An extended code carries its primary code in the low byte: 257 & 0xFF is 1, SQLITE_ERROR, so
  // such variants count too. The offset is -1 when the error points at no place in the text, and
  // then the plain library failure is returned.
  if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0) {
    return SqlInputError{sqlite3_errmsg(db), std::string(sql), offset};
  }
  return error_from_handle(db, rc);
}

}  // namespace

// The v2 form accepts a connection that still has unfinalized statements and frees it once the
// last of them is finalized, so a Statement may be destroyed after its Connection.
void Connection::Closer::operator()(sqlite3* db) const noexcept {
  // A failure to close is of no use to anyone at this point.
  sqlite3_close_v2(db);
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

StoreError error_from_handle(sqlite3* db, int code) {
  if (db == nullptr) return LibraryFailure{code, std::nullopt};
  const char* message = sqlite3_errmsg(db);
  return LibraryFailure{code, message != nullptr ? std::optional<std::string>(message) : std::nullopt};
}

std::expected<Statement, StoreError> Statement::prepare(sqlite3* db, std::string_view sql) {
  // The length is handed over as an int. A larger size could turn negative in the cast, and SQLite
  // reads a negative length as text up to a zero byte, which a string_view need not have. No call
  // was made, so there is no message to attach.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(LibraryFailure{SQLITE_TOOBIG, std::nullopt});
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Ownership is taken before rc is looked at, so both exits release the handle. The null tail
  // argument above means that SQL after the first statement is ignored.
  Statement statement(db, raw);
  if (rc != SQLITE_OK) return std::unexpected(prepare_error(db, rc, sql));
  return statement;
}

std::expected<void, StoreError> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from_handle(db_, rc));
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  if (!stmt_) return false;  // an empty statement text has nothing to run
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from_handle(db_, rc));
}

std::expected<void, StoreError> Statement::step_row() {
  UDC_TRY_ASSIGN(const bool row, step());
  if (!row) return std::unexpected(QueryReturnedNoRows{});
  return {};
}

StoreError Statement::wrong_type(int column) const {
  return InvalidColumnType{column, column_name(column), storage_type_name(sqlite3_column_type(stmt_.get(), column))};
}

std::expected<std::int64_t, StoreError> Statement::column_int64(int column) const {
  // Without this test a NULL would read as 0 and the text "12ab" as 12.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return std::unexpected(wrong_type(column));
  return sqlite3_column_int64(stmt_.get(), column);
}

std::expected<std::optional<std::int64_t>, StoreError> Statement::column_optional_int64(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_NULL: return std::optional<std::int64_t>{};
    case SQLITE_INTEGER: return std::optional<std::int64_t>{sqlite3_column_int64(stmt_.get(), column)};
    default: return std::unexpected(wrong_type(column));
  }
}

std::expected<bool, StoreError> Statement::column_bool(int column) const {
  // NULL is an error here, not false; run_sql_comparison depends on that to report a comparison
  // whose result is unknown.
  UDC_TRY_ASSIGN(const auto value, column_int64(column));
  return value != 0;
}

std::expected<std::string, StoreError> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return std::unexpected(wrong_type(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // The size is asked for after the text, because sqlite3_column_text may convert the value to
  // UTF-8 and the size has to be that of the converted form.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (data == nullptr && size > 0) return std::unexpected(error_from_handle(db_, sqlite3_errcode(db_)));
  const std::string_view bytes(data != nullptr ? data : "", static_cast<std::size_t>(size));
  if (const auto bad = platform::validate_utf8(bytes)) {
    std::string detail =
        bad->error_len
            ? "invalid utf-8 sequence of " + std::to_string(*bad->error_len) + " bytes from index " +
                  std::to_string(bad->valid_up_to)
            : "incomplete utf-8 byte sequence from index " + std::to_string(bad->valid_up_to);
    return std::unexpected(TextConversion{column, std::move(detail)});
  }
  return std::string(bytes);
}

std::expected<bool, StoreError> Statement::column_is_text(int column, std::string_view expected) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return false;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (data == nullptr && size > 0) return std::unexpected(error_from_handle(db_, sqlite3_errcode(db_)));
  // Sizes count, so a stored "5432" followed by a zero byte differs from "5432".
  return std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(size)) == expected;
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::optional<std::int64_t> Statement::column_if_integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<double> Statement::column_if_real(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(stmt_.get(), column);
}

std::expected<bool, StoreError> Statement::columns_identical(int first, int second) const {
  const int type = sqlite3_column_type(stmt_.get(), first);
  // Integer 1 and real 1.0 are different here, although SQL's = calls them equal.
  if (type != sqlite3_column_type(stmt_.get(), second)) return false;
  switch (type) {
    case SQLITE_NULL: return false;
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_.get(), first) == sqlite3_column_int64(stmt_.get(), second);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_.get(), first) == sqlite3_column_double(stmt_.get(), second);
    default: break;
  }
  // Text as UTF-8, whatever the store's encoding; a blob as its bytes.
  const auto bytes = [&](int column) -> std::optional<std::string> {
    const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt_.get(), column))
                                           : sqlite3_column_blob(stmt_.get(), column);
    const int size = sqlite3_column_bytes(stmt_.get(), column);
    // SQLite returns a null pointer for an empty blob, so null with size 0 becomes an empty string
    // and two empty blobs are identical.
    if (data == nullptr && size > 0) return std::nullopt;
    return std::string(static_cast<const char*>(data != nullptr ? data : ""), static_cast<std::size_t>(size));
  };
  const auto a = bytes(first);
  const auto b = bytes(second);
  if (!a || !b) return std::unexpected(error_from_handle(db_, sqlite3_errcode(db_)));
  return *a == *b;
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name != nullptr ? name : "";
}

std::expected<Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<std::string_view> params) {
  UDC_TRY_ASSIGN(auto statement, Statement::prepare(db, sql));
  int index = 1;
  for (const auto param : params) UDC_TRY(statement.bind_text(index++, param));
  return statement;
}

std::expected<void, StoreError> execute(sqlite3* db, std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      // sql has already lost the statements that ran, so the text and offset in the error refer to
      // what remains, not to the full input.
      return std::unexpected(prepare_error(db, rc, sql));
    }
    // This has to come before the continue, or a trailing comment would loop forever. "BEGIN; --
    // x" leaves " -- x", which prepares to a null handle and moves tail to the end, so sql becomes
    // empty.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // only blanks or a comment
    // Starting at SQLITE_ROW makes the loop step at least once. A statement runs to its end before
    // the next is compiled, so a later one can use a table an earlier one created.
    int step_rc = SQLITE_ROW;
    while (step_rc == SQLITE_ROW) step_rc = sqlite3_step(raw);
    // Read the message before finalizing, which may replace it.
    std::optional<StoreError> failure;
    if (step_rc != SQLITE_DONE) failure = error_from_handle(db, step_rc);
    sqlite3_finalize(raw);
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

std::expected<Transaction, StoreError> Transaction::begin(sqlite3* db) {
  UDC_TRY(execute(db, "BEGIN DEFERRED"));
  return Transaction(db);
}

std::expected<void, StoreError> Transaction::commit() {
  auto committed = execute(db_, "COMMIT");
  // Cleared only on success: after a failed COMMIT the destructor still has the handle and can
  // roll back.
  if (committed) db_ = nullptr;
  return committed;
}

Transaction::~Transaction() {
  // Some failures (a full disk, an I/O error) have already rolled the
  // transaction back, and a ROLLBACK then only fails: the library's
  // autocommit state says whether one is still open. A failed rollback
  // changes nothing for the caller, whose error is already taken.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)execute(db_, "ROLLBACK");
}

}  // namespace store
