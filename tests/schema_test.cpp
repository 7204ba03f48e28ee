/*
 * Checks the read-only questions asked of an opened store: whether a table or column exists, which
 * profiles carry the marker's name, and what the migrations table holds. Each test starts with a
 * data folder of its own, changes it through fixtures::run_sql, then opens a new connection to see
 * what the probes make of the change. Connections are kept in short scopes, so one is gone before
 * the next change to the schema.
 */
#include "core/upgrade_check/schema.hpp"
#include "support/app_schema.hpp"

#include <gtest/gtest.h>

namespace {

using fixtures::TempDir;
using upgrade_check::OpenMode;

class SchemaReads : public testing::Test {
 protected:
  void SetUp() override { folder_ = fixtures::make_app_data_folder(dir_.path()); }
  // Error text is streamed only when the check fails, so error() is not called on a good
  // connection. The connection is moved out, and the caller's scope decides how long it lives.
  upgrade_check::StoreConnection open() {
    auto connection = upgrade_check::open_store(folder_.path.string(), OpenMode::ReadOnly);
    EXPECT_TRUE(connection) << connection.error().message();
    return std::move(*connection);
  }
  TempDir dir_;
  fixtures::DataFolder folder_;
};

// Tables and columns as a statement that names them resolves them: in any ASCII letter case.
TEST_F(SchemaReads, TableAndColumnProbes) {
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::table_exists(c, "query_run_history").value(), true);
    EXPECT_EQ(upgrade_check::table_exists(c, "QUERY_RUN_HISTORY").value(), true);
    EXPECT_EQ(upgrade_check::table_exists(c, "query_run_histor").value(), false);
    // Pasted into SQL text, this name would close the literal and OR 1=1 would match every row.
    // The answer false shows it is compared as one whole name.
    EXPECT_EQ(upgrade_check::table_exists(c, "query_run_history' OR 1=1 --").value(), false);
    EXPECT_EQ(upgrade_check::column_exists(c, "query_run_history", "sql_text").value(), true);
    EXPECT_EQ(upgrade_check::column_exists(c, "query_run_history", "nope").value(), false);
    EXPECT_EQ(upgrade_check::column_exists(c, "query_run_history", "sql_text' OR 1=1 --").value(), false);
    // A missing table gives a plain false for its columns; an error here would make value() throw.
    EXPECT_EQ(upgrade_check::column_exists(c, "no_such_table", "sql_text").value(), false);
  }
  // Renamed in another letter case, the column is still the one "sql_text" names.
  fixtures::run_sql(folder_, "ALTER TABLE query_run_history RENAME COLUMN sql_text TO SQL_Text");
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::column_exists(c, "query_run_history", "sql_text").value(), true);
  }
  // So is a generated column, which table_info does not list.
  fixtures::run_sql(folder_, "ALTER TABLE query_run_history DROP COLUMN SQL_Text;"
                             "ALTER TABLE query_run_history ADD COLUMN sql_text TEXT GENERATED ALWAYS AS (status) VIRTUAL");
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::column_exists(c, "query_run_history", "sql_text").value(), true);
  }
  // The detour through h is needed because SQLite compares table names without ASCII case and
  // would find the new name already taken.
  fixtures::run_sql(folder_, "ALTER TABLE query_run_history RENAME TO h; ALTER TABLE h RENAME TO \"Query_Run_History\"");
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::table_exists(c, "query_run_history").value(), true);
  }
  // The view has the same name and even a sql_text column, yet it must not count as a table.
  fixtures::run_sql(folder_, "DROP TABLE \"Query_Run_History\"; CREATE VIEW query_run_history AS SELECT 1 AS sql_text");
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::table_exists(c, "query_run_history").value(), false);
  }
}

// Every profile of the marker's bytes, in byte order, each once: not the
// first row, and not a name that only a declared collation finds equal.
TEST_F(SchemaReads, MarkedProfilesAreEveryRowOfTheMarkersBytes) {
  {
    const auto c = open();
    EXPECT_EQ(upgrade_check::find_marked_profile(c).value(), std::vector<std::string>{});
  }
  // ALTER TABLE cannot change a column's collation, so the stored CREATE TABLE text is edited
  // instead. Under NOCASE a plain comparison would also match 'other', whose name differs only in
  // its first letter's case.
  fixtures::run_sql(folder_,
                    "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'custom_name TEXT NOT NULL', "
                    "'custom_name TEXT NOT NULL COLLATE NOCASE') WHERE name = 'connection_profiles'; PRAGMA writable_schema = OFF;"
                    "INSERT INTO workspaces VALUES ('w', 'W', 0); INSERT INTO environments(id, workspace_id, name) VALUES ('e', 'w', 'E');"
                    "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) VALUES "
                    "('second', 'e', 'Upgrade check orders', 'pg', 'h', 1), ('other', 'e', 'upgrade check orders', 'pg', 'h', 1),"
                    "('first', 'e', 'Upgrade check orders', 'pg', 'h', 1)");
  const auto c = open();
  // Rows went in as second, other, first; the answer is sorted by id, not by insertion.
  EXPECT_EQ(upgrade_check::find_marked_profile(c).value(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SchemaReads, MigrationSummary) {
  // Turns a report or an error into one string, so both kinds of outcome are compared the same
  // way.
  const auto summary = [&] {
    const auto c = open();
    auto s = upgrade_check::migration_summary(c);
    return s ? s->dump() : s.error().message();
  };
  EXPECT_EQ(summary(), R"({"latest":3,"migrations":3})");
  fixtures::run_sql(folder_, "DELETE FROM schema_migrations");
  // MAX over no rows is NULL, so latest is null while the count is 0.
  EXPECT_EQ(summary(), R"({"latest":null,"migrations":0})");
  fixtures::run_sql(folder_, "INSERT INTO schema_migrations(version) VALUES (1), (7), (2)");
  EXPECT_EQ(summary(), R"({"latest":7,"migrations":3})");
  // A column declared without a type keeps 'v9' as text, so the highest version cannot be read as
  // a number. Index 1 is the second column, counted from 0.
  fixtures::run_sql(folder_, "CREATE TABLE m2(version); INSERT INTO m2 VALUES ('v9'); DROP TABLE schema_migrations; "
                             "ALTER TABLE m2 RENAME TO schema_migrations");
  EXPECT_EQ(summary(), "SQLite error: Invalid column type Text at index: 1, name: MAX(version)");
}

}  // namespace
