#pragma once

// Move-only owners of the store library's connection and statement handles,
// and the few statement operations the tool uses, each reporting a StoreError.

#include "core/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class Connection {
 public:
  Connection() = default;
  // Takes ownership, also of a handle whose open failed, so it is always closed.
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* get() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A failure reported on `db` (which may be null) for result code `code`.
StoreError error_from_handle(sqlite3* db, int code);

class Statement {
 public:
  // Prepared for one use; no statement cache is involved.
  static std::expected<Statement, StoreError> prepare(sqlite3* db, std::string_view sql);

  // Binds `value` as text to the numbered parameter `index` (1-based).
  std::expected<void, StoreError> bind_text(int index, std::string_view value);

  // true: a row is ready; false: the statement is done.
  std::expected<bool, StoreError> step();

  // Steps once and expects a row; none is QueryReturnedNoRows.
  std::expected<void, StoreError> step_row();

  // Column readers for the current row. Each accepts only the storage type it names.
  std::expected<std::int64_t, StoreError> column_int64(int column) const;
  std::expected<std::optional<std::int64_t>, StoreError> column_optional_int64(int column) const;
  std::expected<bool, StoreError> column_bool(int column) const;
  std::expected<std::string, StoreError> column_text(int column) const;

  // Whether the column holds text of exactly these bytes: no collation and no
  // conversion. Another type is false, not an error.
  std::expected<bool, StoreError> column_is_text(int column, std::string_view expected) const;

  bool column_is_null(int column) const;

  // The column's value where it is stored as that type, none otherwise.
  std::optional<std::int64_t> column_if_integer(int column) const;
  std::optional<double> column_if_real(int column) const;

  // Whether two columns of the current row hold the same stored value: the
  // same storage type and the same bytes (numbers: the same value). NULL is
  // never the same as anything.
  std::expected<bool, StoreError> columns_identical(int first, int second) const;

  // The result column's name, as the library gives it (an expression's text).
  std::string column_name(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  StoreError wrong_type(int column) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Prepares `sql` and binds `params` as text to ?1, ?2, ... in order.
std::expected<Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<std::string_view> params);

// Runs every statement of `sql` to its end, discarding rows.
std::expected<void, StoreError> execute(sqlite3* db, std::string_view sql);

// A transaction (BEGIN DEFERRED: a read until its first write) that rolls
// back when it goes out of scope uncommitted, also after a failed commit.
class Transaction {
 public:
  static std::expected<Transaction, StoreError> begin(sqlite3* db);

  // The error of a failed COMMIT is taken here, before the rollback that
  // follows can replace the library's description of it.
  std::expected<void, StoreError> commit();

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed, or moved from
};

}  // namespace store
