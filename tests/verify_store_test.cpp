#include "core/profiles/verify_store.hpp"
#include "support/fixtures.hpp"
#include "support/store_upgrades.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;

enum class Verdict { Sound, Unlock, Verify };

// Verifies `folder`'s store with `key` on a fresh read-only connection.
Verdict verdict(const std::filesystem::path& store, const fixtures::Key& key) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr), SQLITE_OK);
  // Setting a key does not test it; a wrong one shows only when verify_store first reads a page.
  sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  const auto result = profiles::verify_store(db);
  // No statement is left open on the connection.
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  sqlite3_close(db);
  if (result) return Verdict::Sound;
  if (result.error().code() == 21) {
    EXPECT_EQ(result.error().message(), "Tavrin could not unlock its encrypted local data.");
    return Verdict::Unlock;
  }
  // Any code other than 21 lands here, so an unexpected one fails the test although Verify is
  // still returned.
  EXPECT_EQ(result.error().code(), 20);
  EXPECT_EQ(result.error().message(), "Tavrin's encrypted local data could not be verified.");
  return Verdict::Verify;
}

class VerifyStore : public testing::Test {
 protected:
  // Each test gets its own folder and store, so damage done in one cannot reach another.
  void SetUp() override {
    folder_ = fixtures::make_data_folder(dir_.path());
    fixtures::add_filler(folder_, 40);  // several pages beyond the schema
  }
  TempDir dir_;
  DataFolder folder_;
};

TEST_F(VerifyStore, SoundStorePasses) { EXPECT_EQ(verdict(folder_.store(), folder_.key), Verdict::Sound); }

TEST_F(VerifyStore, StoresThatCannotBeReadWithTheKey) {
  EXPECT_EQ(verdict(folder_.store(), fixtures::other_key(folder_.key)), Verdict::Unlock);

  const auto plain = dir_.path() / "plain.db";
  fixtures::create_plain_database(plain);
  EXPECT_EQ(verdict(plain, folder_.key), Verdict::Unlock);

  const auto random = dir_.path() / "random.db";
  fixtures::write_file(random, fixtures::random_bytes(8192));
  EXPECT_EQ(verdict(random, folder_.key), Verdict::Unlock);
}

// A page that fails authentication, whatever holds it: a table's b-tree, or
// the free list, whose leaves no b-tree walk reads.
TEST_F(VerifyStore, DamageOutsideTheSchemaIsFoundOnEveryPage) {
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "a free-list page" : "a b-tree page");
    TempDir dir;
    const auto folder = fixtures::make_data_folder(dir.path());
    fixtures::add_filler(folder, 40);
    if (freed) {
      fixtures::run_sql(folder, "DELETE FROM filler");
      ASSERT_EQ(fixtures::query(folder, "SELECT freelist_count > 4 FROM pragma_freelist_count"),
                (std::vector<std::vector<std::string>>{{"1"}}));
    }
    const auto size = std::filesystem::file_size(folder.store());
    ASSERT_GT(size, 4096U * 4);
    fixtures::flip_byte(folder.store(), size - 4096 + 100);  // inside the last page
    EXPECT_EQ(verdict(folder.store(), folder.key), Verdict::Verify);
  }
}

// Damage that the structure check cannot see is found on every kind of page
// the verdict judges, whether the page's newest version is in the main file
// or in the -wal: each is authenticated in the one read of the checks.
TEST(VerifyStoreDamage, OnPagesWhoseBytesTheStructureCheckDoesNotRead) {
  using fixtures::HiddenDamage;
  const std::vector<std::pair<std::string, HiddenDamage>> cases = {
      {"a free-list leaf", HiddenDamage::FreeListLeaf},
      {"the unused end of a pointer-map page", HiddenDamage::PointerMapPage},
      {"a row's text in the main file", HiddenDamage::TextInMainFile},
      {"a row's text in the -wal's newest frame of its page", HiddenDamage::TextInWalFrame},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [what, where] : cases) {
    for (const bool flip : {false, true}) {
      SCOPED_TRACE(what + (flip ? ", a byte flipped" : ", left sound"));
      TempDir dir;
      const auto folder = fixtures::make_data_folder(dir.path());
      fixtures::hide_damage(folder, where, flip);
      EXPECT_EQ(verdict(folder.store(), folder.key), flip ? Verdict::Verify : Verdict::Sound);
    }
  }
}

TEST_F(VerifyStore, StoreCutInTheMiddleOfItsLastPage) {
  const auto size = std::filesystem::file_size(folder_.store());
  // Removes half a 4096-byte page, so the file no longer ends on a page boundary.
  std::filesystem::resize_file(folder_.store(), size - 2048);
  EXPECT_EQ(verdict(folder_.store(), folder_.key), Verdict::Verify);
}

TEST_F(VerifyStore, ZeroLengthFilePassesBothSteps) {
  const auto empty = dir_.path() / "empty.db";
  // SQLite takes an empty file for an empty database, with no page on which the key could fail.
  fixtures::write_file(empty, "");
  EXPECT_EQ(verdict(empty, folder_.key), Verdict::Sound);
}

TEST(IntegrityReport, RowsPassOnlyWhenTheyReadOk) {
  // Letter case is ignored, but the whole row must match: a trailing blank or an empty row fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ok", true}, {"OK", true}, {"Ok", true}, {"oK", true}, {"ok ", false}, {"", false},
      {"okay", false}, {"o", false}, {"HMAC verification failed for page 3", false},
  };
  for (const auto& [row, passes] : cases) EXPECT_EQ(profiles::integrity_row_passes(row), passes) << row;
}

}  // namespace
