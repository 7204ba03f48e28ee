/*
 * Checks the exact message text that CoreError::from_store makes of store errors. One test feeds
 * it hand-built error values; the others provoke errors through store::Statement and
 * store::execute on an in-memory database that StatementTest opens anew for each test. The
 * expected strings are compared whole, so wording that comes from SQLite itself is pinned down
 * too.
 */
#include "core/store/sqlite.hpp"
#include "core/upgrade_check/core_error.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using upgrade_check::CoreError;

// Takes the error by value, so the table loop can pass a copy while other callers move one out of
// a failed result.
std::string message_of(store::StoreError error) { return CoreError::from_store(std::move(error)).message(); }

TEST(FromStore, EveryDescriptionForm) {
  // With no library message, the text falls back on the code and its generic description:
  // SQLITE_IOERR_READ is 10 + 256 = 266. The offset counts from zero, so in "SELECT * FROM t" the
  // t stands at 14.
  const std::vector<std::pair<store::StoreError, std::string>> cases = {
      {store::LibraryFailure{SQLITE_BUSY, "database is locked"}, "SQLite error: database is locked"},
      {store::LibraryFailure{SQLITE_IOERR_READ, std::nullopt}, "SQLite error: Error code 266: disk I/O error"},
      {store::SqlInputError{"no such table: t", "SELECT * FROM t", 14},
       "SQLite error: no such table: t in SELECT * FROM t at offset 14"},
      {store::CannotOpen{"unable to open database file", "/d/tavrin-metadata.sqlite3"},
       "SQLite error: unable to open database file: /d/tavrin-metadata.sqlite3"},
      {store::NoConnection{"/d/tavrin-metadata.sqlite3"}, "SQLite error: /d/tavrin-metadata.sqlite3"},
      {store::InvalidPath{"/d\xEF\xBF\xBD/tavrin-metadata.sqlite3"},
       "SQLite error: Invalid path: /d\xEF\xBF\xBD/tavrin-metadata.sqlite3"},
      {store::QueryReturnedNoRows{}, "SQLite error: Query returned no rows"},
      {store::InvalidColumnType{0, "x = ?1", "Null"}, "SQLite error: Invalid column type Null at index: 0, name: x = ?1"},
      {store::TextConversion{0, "invalid utf-8 sequence of 1 bytes from index 3"},
       "SQLite error: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 3"},
      {store::SingleThreaded{}, "SQLite error: SQLite was compiled or configured for single-threaded use only"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(message_of(error), expected);
}

// The statement wrapper reports what the library says, in the forms above.
class StatementTest : public testing::Test {
 protected:
  // The table stays empty unless a test fills it, and the "no rows" case relies on that.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr), SQLITE_OK);
    fixtures::exec(db_, "CREATE TABLE t(id INTEGER, name, x)");
  }
  // Runs even when SetUp stopped at its assertion; closing a null handle does nothing.
  void TearDown() override { sqlite3_close(db_); }

  // Folds success and failure into one string: the first column of the first row, or the message
  // of whichever step failed first.
  std::string first_text(std::string_view sql) {
    auto st = store::Statement::prepare(db_, sql);
    if (!st) return message_of(std::move(st.error()));
    auto row = st->step_row();
    if (!row) return message_of(std::move(row.error()));
    auto text = st->column_text(0);
    return text ? *text : message_of(std::move(text.error()));
  }

  sqlite3* db_ = nullptr;
};

// A column without an alias is named by its expression, hence "name: 7". In 61 62 63 FF the bad
// byte is at index 3; in 61 E2 82 the E2 at index 1 opens a three-byte character that ends one
// byte short.
TEST_F(StatementTest, ColumnReadersAcceptOnlyTheirType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 'caf\xC3\xA9'", "caf\xC3\xA9"},
      {"SELECT NULL AS n", "SQLite error: Invalid column type Null at index: 0, name: n"},
      {"SELECT 1.5", "SQLite error: Invalid column type Real at index: 0, name: 1.5"},
      {"SELECT 7", "SQLite error: Invalid column type Integer at index: 0, name: 7"},
      {"SELECT x'00' AS b", "SQLite error: Invalid column type Blob at index: 0, name: b"},
      {"SELECT CAST(x'616263FF' AS TEXT) AS s",
       "SQLite error: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 3"},
      {"SELECT CAST(x'61E282' AS TEXT) AS s",
       "SQLite error: Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 1"},
      {"SELECT id FROM t", "SQLite error: Query returned no rows"},
      {"SELECT nope FROM t", "SQLite error: no such column: nope in SELECT nope FROM t at offset 7"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(first_text(sql), expected) << sql;
}

TEST_F(StatementTest, IntegerAndBooleanReaders) {
  // One value per storage class shows that the readers do not coerce: 2.0 is refused as a boolean
  // although it is a whole number, and NULL passes only through the optional reader.
  auto st = store::Statement::prepare(db_, "SELECT 0, 5, NULL, 'x', 2.0");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step_row());
  EXPECT_EQ(st->column_bool(0), false);
  EXPECT_EQ(st->column_bool(1), true);
  EXPECT_EQ(st->column_int64(1), 5);
  EXPECT_EQ(st->column_optional_int64(2).value(), std::nullopt);
  EXPECT_EQ(st->column_optional_int64(1).value(), 5);
  EXPECT_EQ(message_of(st->column_bool(2).error()), "SQLite error: Invalid column type Null at index: 2, name: NULL");
  EXPECT_EQ(message_of(st->column_optional_int64(3).error()),
            "SQLite error: Invalid column type Text at index: 3, name: 'x'");
  EXPECT_EQ(message_of(st->column_bool(4).error()), "SQLite error: Invalid column type Real at index: 4, name: 2.0");
}

TEST_F(StatementTest, ParametersAreBoundAsText) {
  auto st = store::Statement::prepare(db_, "SELECT typeof(?1), ?1 || ?2");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, "5"));
  // The explicit length 3 carries the NUL; built from the bare literal, the view would stop after
  // "a". Joined to "5" it gives the four bytes expected below.
  ASSERT_TRUE(st->bind_text(2, std::string_view("a\0b", 3)));
  ASSERT_TRUE(st->step_row());
  EXPECT_EQ(st->column_text(0), "text");
  EXPECT_EQ(st->column_text(1), std::string("5a\0b", 4));
  auto fresh = store::Statement::prepare(db_, "SELECT ?1");
  ASSERT_TRUE(fresh);
  // Parameters count from 1 and this statement has one, so index 2 is the first that is out of
  // range.
  EXPECT_EQ(message_of(fresh->bind_text(2, "x").error()), "SQLite error: column index out of range");
}

TEST_F(StatementTest, ExecuteReportsFailuresOfEveryStatement) {
  EXPECT_TRUE(store::execute(db_, "INSERT INTO t VALUES (1, 'a', 0); INSERT INTO t VALUES (2, 'b', 0);"));
  // COMMIT compiles and fails only when run, so its message has no SQL text or offset; the
  // misspelt SELEC fails while being compiled and has both.
  EXPECT_EQ(message_of(store::execute(db_, "COMMIT").error()),
            "SQLite error: cannot commit - no transaction is active");
  EXPECT_EQ(message_of(store::execute(db_, "SELEC 1").error()),
            "SQLite error: near \"SELEC\": syntax error in SELEC 1 at offset 0");
}

}  // namespace
