// Pins what the store library in use really is: the stores' file format
// depends on its version and defaults. The Windows suite runs it too, against
// the library the shipped .exe links: the fuzz build's lowered key derivation
// must never reach it.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

std::string pragma(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &st, nullptr), SQLITE_OK) << name;
  std::string value;
  if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return value;
}

TEST(StoreLibrary, IsSqlcipher4WithItsVersion4Defaults) {
  fixtures::TempDir dir;
  const auto key = fixtures::random_key();
  fixtures::create_store(dir.path() / "s.db", key);
  sqlite3* db = fixtures::open_keyed(dir.path() / "s.db", key);

  EXPECT_TRUE(pragma(db, "cipher_version").starts_with("4.")) << pragma(db, "cipher_version");
  EXPECT_EQ(pragma(db, "cipher_provider"), "openssl");
  EXPECT_EQ(pragma(db, "cipher_page_size"), "4096");
  EXPECT_EQ(pragma(db, "kdf_iter"), "256000");
  EXPECT_EQ(pragma(db, "cipher_hmac_algorithm"), "HMAC_SHA512");
  EXPECT_EQ(pragma(db, "cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
  EXPECT_EQ(pragma(db, "foreign_keys"), "1");
  sqlite3_close(db);

  EXPECT_NE(sqlite3_threadsafe(), 0);
  // No plaintext header: the file starts with the random salt, not "SQLite format 3".
  EXPECT_FALSE(fixtures::read_file(dir.path() / "s.db").starts_with("SQLite format 3"));
}

#ifndef _WIN32
// (A name with ':' and '?' is not a file name on Windows.)
TEST(StoreLibrary, FileNamesAreNeverUris) {
  fixtures::TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string name = "file:x.db?mode=memory";
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) fixtures::exec(db, "CREATE TABLE t(x)");
  sqlite3_close(db);
  std::filesystem::current_path(old_cwd);

  ASSERT_EQ(rc, SQLITE_OK);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / name));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.db"));
}
#endif

}  // namespace
