/*
 * Checks what open_store accepts, what it refuses and the exact words it refuses with, using
 * temporary data folders. A table of broken folders drives most refusals: each case damages a
 * fresh folder, both open modes try it in turn, and the store's bytes must come out as they went
 * in. The remaining tests cover open flags, how paths appear in messages, the state of a ready
 * connection and a lock that outlasts the busy timeout. The working directory belongs to the whole
 * process, so the test that changes it puts it back before comparing anything.
 */
#include "core/upgrade_check/open_store.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
using upgrade_check::OpenMode;
using upgrade_check::open_store;

namespace fs = std::filesystem;

// Given for a wrong key, for bytes that are no store, for an unencrypted database and for a lock
// that outlasts the timeout.
const std::string UNLOCK = "the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";
// Given when the key fits but a page further on fails its check.
const std::string DAMAGED = "the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified.";

// A successful open comes back as "<opened>", which equals no expected message, so a folder that
// should have been refused shows up as a plain mismatch.
std::string open_error(const std::string& folder, OpenMode mode) {
  auto result = open_store(folder, mode);
  return result ? std::string("<opened>") : result.error().message();
}

// An error in preparing the SQL is returned as if it were the value, so it appears in the failed
// comparison. No row gives "". The text belongs to the statement and is copied into out before
// sqlite3_finalize frees it. The first column must not be NULL, as no string can be built from a
// null pointer.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return out;
}

TEST(OpenFlags, NeverCreateNeverUri) {
  // Whole values are compared, so an extra bit fails too: SQLITE_OPEN_CREATE (0x4) or
  // SQLITE_OPEN_URI (0x40) would change the sum.
  EXPECT_EQ(upgrade_check::open_flags(OpenMode::ReadOnly), 0x1 | 0x8000 | 0x2000000);
  EXPECT_EQ(upgrade_check::open_flags(OpenMode::ReadWrite), 0x2 | 0x8000 | 0x2000000);
}

// Each case changes a fresh data folder, then both modes must give `message`.
struct FolderCase {
  std::string what;
  std::function<void(const DataFolder&)> damage;
  // A function and not a string, because the expected text often holds the path of a folder that
  // is made only when the case runs.
  std::function<std::string(const DataFolder&)> message;
};

TEST(OpenStore, EachBrokenDataFolderHasItsOwnMessage) {
  const auto store_path = [](const DataFolder& f) { return f.store().string(); };
  const auto key_path = [](const DataFolder& f) { return f.key_file().string(); };
  // The cases also fix the order of the checks: with both files gone, the message names the store.
  // A folder in place of the store counts as missing, while one in place of the key file counts as
  // an invalid key file. The 34-byte key file is a good one plus a line feed, so a trailing
  // newline is not trimmed away.
  const std::vector<FolderCase> cases = {
      {"no store file", [](const DataFolder& f) { fs::remove(f.store()); },
       [&](const DataFolder& f) { return store_path(f) + " does not exist"; }},
      {"neither file", [](const DataFolder& f) { fs::remove(f.store()); fs::remove(f.key_file()); },
       [&](const DataFolder& f) { return store_path(f) + " does not exist"; }},
      {"a folder in place of the store", [](const DataFolder& f) { fs::remove(f.store()); fs::create_directory(f.store()); },
       [&](const DataFolder& f) { return store_path(f) + " does not exist"; }},
      {"no bootstrap key file", [](const DataFolder& f) { fs::remove(f.key_file()); },
       [&](const DataFolder& f) {
         return key_path(f) +
                " does not exist; the store is keychain-secured, and this check needs a data folder a fresh install created";
       }},
      {"a key file of 34 bytes", [](const DataFolder& f) { fixtures::write_file(f.key_file(), fixtures::bootstrap_bytes(f.key) + "\n"); },
       [&](const DataFolder& f) { return key_path(f) + " is not a valid bootstrap key file"; }},
      {"a folder in place of the key file", [](const DataFolder& f) { fs::remove(f.key_file()); fs::create_directory(f.key_file()); },
       [&](const DataFolder& f) { return key_path(f) + " is not a valid bootstrap key file"; }},
      {"another key", [](const DataFolder& f) { fixtures::write_file(f.key_file(), fixtures::bootstrap_bytes(fixtures::other_key(f.key))); },
       [](const DataFolder&) { return UNLOCK; }},
      {"random bytes", [](const DataFolder& f) { fixtures::write_file(f.store(), fixtures::random_bytes(8192)); },
       [](const DataFolder&) { return UNLOCK; }},
      {"an unencrypted database", [](const DataFolder& f) { fs::remove(f.store()); fixtures::create_plain_database(f.store()); },
       [](const DataFolder&) { return UNLOCK; }},
      {"a damaged page", [](const DataFolder& f) {
         fixtures::add_filler(f, 40);
         // With 4096-byte pages, 1000 bytes before the end is offset 3096 of the last page. The
         // start of the file stays intact, so the key is still accepted and only the later check
         // fails.
         fixtures::flip_byte(f.store(), fs::file_size(f.store()) - 1000);
       },
       [](const DataFolder&) { return DAMAGED; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = fixtures::make_data_folder(dir.path());
    c.damage(folder);
    const auto store_before = fs::exists(folder.store()) && fs::is_regular_file(folder.store())
                                  ? fixtures::read_file(folder.store())
                                  : std::string("<none>");
    // Both modes get the same damaged folder, so the read-only attempt must leave it as it was for
    // the second one to give the same message.
    for (const auto mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      EXPECT_EQ(open_error(folder.path.string(), mode), c.message(folder));
    }
    // Never created, never changed.
    const auto store_after = fs::exists(folder.store()) && fs::is_regular_file(folder.store())
                                 ? fixtures::read_file(folder.store())
                                 : std::string("<none>");
    EXPECT_EQ(store_before, store_after);
  }
}

TEST(OpenStore, PathsInMessages) {
  TempDir dir;
  const std::string missing = (dir.path() / "no-such-folder").string();
  // Read-write is the mode that might create something, hence the check below that the folder
  // still does not exist.
  EXPECT_EQ(open_error(missing, OpenMode::ReadWrite), missing + "/tavrin-metadata.sqlite3 does not exist");
  EXPECT_EQ(open_error(missing + "/", OpenMode::ReadOnly), missing + "/tavrin-metadata.sqlite3 does not exist");
  EXPECT_FALSE(fs::exists(missing));

  // Parts of a path that are not valid Unicode show as U+FFFD.
  const std::string odd = (dir.path() / "bad\xFF\xFE" "name\xE2\x82").string();
  // 0xFF and 0xFE give one U+FFFD each, and the cut-off sequence 0xE2 0x82 gives a single one:
  // three in all.
  const std::string shown = (dir.path() / "bad\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD").string();
  EXPECT_EQ(open_error(odd, OpenMode::ReadOnly), shown + "/tavrin-metadata.sqlite3 does not exist");

  // Such a folder cannot be named to the library at all.
  fixtures::make_data_folder(dir.path(), fixtures::MINIMAL_SCHEMA, "bad\xFF\xFE" "name\xE2\x82");
  // The folder now exists with its files, so the same path gets past the "does not exist" check
  // and fails later.
  EXPECT_EQ(open_error(odd, OpenMode::ReadOnly), "SQLite error: Invalid path: " + shown + "/tavrin-metadata.sqlite3");
}

TEST(OpenStore, RelativeFolderGivesRelativePaths) {
  TempDir dir;
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  const std::string relative = open_error("data", OpenMode::ReadOnly);
  // Restored before the comparison and before TempDir removes the directory the process is in.
  fs::current_path(old_cwd);
  EXPECT_EQ(relative, "data/tavrin-metadata.sqlite3 does not exist");
}

TEST(OpenStore, ReadyConnectionInEitherMode) {
  TempDir dir;
  const auto folder = fixtures::make_data_folder(dir.path());
  for (const auto mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto connection = open_store(folder.path.string(), mode);
    ASSERT_TRUE(connection) << connection.error().message();
    // Borrowed: the connection object still owns the handle, so db must not be closed here.
    sqlite3* db = connection->get();
    EXPECT_EQ(query_text(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(query_text(db, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM schema_migrations"), "1");
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), mode == OpenMode::ReadOnly ? 1 : 0);
    // query_text finalizes its own statements, so one found here would have been left behind by
    // open_store.
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  }
  // A trailing separator gives the same store.
  EXPECT_TRUE(open_store(folder.path.string() + "/", OpenMode::ReadOnly));
}

TEST(OpenStore, LockHeldPastTheBusyTimeoutCannotBeUnlocked) {
  TempDir dir;
  const auto folder = fixtures::make_data_folder(dir.path());
  sqlite3* holder = fixtures::open_keyed(folder.store(), folder.key);
  // The transaction stays open on purpose: the lock lasts until the holder is closed, which also
  // rolls the insert back.
  fixtures::exec(holder, "BEGIN EXCLUSIVE; INSERT INTO schema_migrations(version) VALUES (2);");

  const auto start = std::chrono::steady_clock::now();
  // This call blocks the thread that would release the lock, so it must sit out the whole busy
  // timeout.
  const auto message = open_error(folder.path.string(), OpenMode::ReadOnly);
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_close(holder);

  EXPECT_EQ(message, UNLOCK);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

}  // namespace
