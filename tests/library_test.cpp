// Pins what the store library in use really is: the stores' file format
// depends on its version and defaults. The Windows suite runs it too, against
// the library the shipped .exe links: the fuzz build's lowered key derivation
// must never reach it.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>
// The derivation's floor is timed with OpenSSL's low-level SHA-512, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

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

// A store keyed with `pass` as the library's passphrase, with a few pages.
void make_store(const std::filesystem::path& file, const std::vector<unsigned char>& pass) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, pass.data(), static_cast<int>(pass.size())), SQLITE_OK);
  fixtures::exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(3000)), (randomblob(3000))");
  sqlite3_close(db);
}

constexpr std::size_t PAGE = 4096, SALT = 16, IV = 16, TAG = 64, RESERVE = IV + TAG;

// The pass spreads a store's pages over the threads it is given, and a page
// that fails on any of them fails the pass: here the last page, which the
// last thread reads.
TEST(StoreLibrary, ASnapshotPassOnThreadsFindsAPageThatFails) {
  const fixtures::TempDir dir;
  const auto folder = fixtures::make_data_folder(dir.path());
  fixtures::add_filler(folder, 6000);
  const auto pages = std::filesystem::file_size(folder.store()) / PAGE;
  ASSERT_GE(pages, 3U * 256U) << "too few pages for three threads' slices";
  const auto pass = [&](int threads) {
    sqlite3* db = fixtures::open_keyed(folder.store(), folder.key, true);
    fixtures::exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;");
    const auto answer = pragma(db, "cipher_snapshot_authenticate = " + std::to_string(threads));
    sqlite3_close(db);
    return answer;
  };
  EXPECT_EQ(pass(4), "1");
  fixtures::flip_byte(folder.store(), (pages - 1) * PAGE + 100);
  EXPECT_EQ(pass(4), "0");
  EXPECT_EQ(pass(1), "0");
}

// The pass that authenticates a snapshot's pages spares the pager their HMAC
// for its own read only: outside a read it proves nothing and says so, and
// once the read ends a page changed on disk is authenticated again when read.
TEST(StoreLibrary, ASnapshotPassCountsForItsOwnReadOnly) {
  const fixtures::TempDir dir;
  const auto folder = fixtures::make_data_folder(dir.path());
  fixtures::add_filler(folder, 60);
  const auto last = std::filesystem::file_size(folder.store()) / PAGE;
  const auto at = fixtures::query(folder, "SELECT instr(data, CAST(printf('%.400c', 'x') AS BLOB)) FROM sqlite_dbpage "
                                          "WHERE pgno = " + std::to_string(last));
  ASSERT_EQ(at.size(), 1U);
  const auto run = std::stoull(at[0][0]);
  ASSERT_GT(run, 0U) << "the last page holds no row's text";

  sqlite3* db = fixtures::open_keyed(folder.store(), folder.key, true);
  EXPECT_EQ(pragma(db, "cipher_snapshot_authenticate = 2"), "0");
  fixtures::exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;");
  EXPECT_EQ(pragma(db, "cipher_snapshot_authenticate = 2"), "1");
  fixtures::exec(db, "COMMIT");
  // Inside a row's text, on a page the pager has not read yet: only its HMAC tells.
  fixtures::flip_byte(folder.store(), (last - 1) * PAGE + run - 1 + 200);
  EXPECT_NE(sqlite3_exec(db, "SELECT sum(length(body)) FROM filler", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The library's key derivation is PBKDF2-HMAC-SHA512 as OpenSSL computes it,
// for the cipher key (256000 iterations from the passphrase) and the HMAC key
// (2 from the cipher key, with the salt masked): keys derived here by
// PKCS5_PBKDF2_HMAC authenticate a page the library wrote and decrypt its
// first page's header. Passphrases of every length class: the tool's 32
// bytes, shorter, one SHA-512 block exactly, and longer (hashed first).
TEST(StoreLibrary, DerivesItsKeysAsPbkdf2HmacSha512) {
  for (const std::size_t length : {32U, 1U, 128U, 129U, 200U}) {
    SCOPED_TRACE(length);
    fixtures::TempDir dir;
    std::vector<unsigned char> pass(length);
    ASSERT_EQ(RAND_bytes(pass.data(), static_cast<int>(pass.size())), 1);
    const auto file = dir.path() / "s.db";
    make_store(file, pass);
    const std::string bytes = fixtures::read_file(file);
    ASSERT_GE(bytes.size(), 2 * PAGE);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

    std::array<unsigned char, 32> cipher_key{}, hmac_key{};
    std::array<unsigned char, SALT> hmac_salt{};
    for (std::size_t i = 0; i < SALT; ++i) hmac_salt[i] = data[i] ^ 0x3a;
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()), data,
                                SALT, 256000, EVP_sha512(), 32, cipher_key.data()), 1);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(cipher_key.data()), 32, hmac_salt.data(), SALT, 2,
                                EVP_sha512(), 32, hmac_key.data()), 1);

    // Page 2: the HMAC of its ciphertext and IV, then its number, little-endian.
    std::vector<unsigned char> message(data + PAGE, data + 2 * PAGE - TAG);
    message.insert(message.end(), {0x02, 0x00, 0x00, 0x00});
    std::array<unsigned char, TAG> tag{};
    unsigned int tag_size = 0;
    ASSERT_NE(HMAC(EVP_sha512(), hmac_key.data(), 32, message.data(), message.size(), tag.data(), &tag_size), nullptr);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), data + 2 * PAGE - TAG)) << "page 2 does not authenticate";

    // Page 1 after its salt: the header's page size (4096) and reserved bytes (80).
    std::vector<unsigned char> plain(PAGE);
    int written = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, cipher_key.data(), data + PAGE - RESERVE), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &written, data + SALT, static_cast<int>(PAGE - SALT - RESERVE)), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain[0], 0x10);
    EXPECT_EQ(plain[1], 0x00);
    EXPECT_EQ(plain[4], RESERVE);
    OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
    OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
  }
}

// The derivation is most of inspect's work on a small store, and its floor
// is the hash itself: 256000 iterations of two SHA-512 compressions each.
// The library's (the HMAC's pads hashed once) stays near that floor, where an
// HMAC set up again for every iteration (PKCS5_PBKDF2_HMAC of Debian's
// OpenSSL) takes half as long again. Alternated, the least of several runs
// each, so that the machine's load falls on both.
TEST(StoreLibrary, DerivesItsKeyAtTheSpeedOfTheHash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "timed in the builds without the sanitizers";
#endif
  fixtures::TempDir dir;
  std::vector<unsigned char> pass(32);
  ASSERT_EQ(RAND_bytes(pass.data(), 32), 1);
  const auto file = dir.path() / "s.db";
  make_store(file, pass);
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point start) {
    return std::chrono::duration<double, std::milli>(clock::now() - start).count();
  };
  double library = 1e9, hash = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = clock::now();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_key(db, pass.data(), 32), SQLITE_OK);
    EXPECT_EQ(pragma(db, "user_version"), "0");  // the first read derives the key
    sqlite3_close(db);
    library = std::min(library, ms(start));

    start = clock::now();
    SHA512_CTX base{}, c{};
    std::array<unsigned char, SHA512_CBLOCK> block{};
    ASSERT_EQ(SHA512_Init(&base), 1);
    for (int i = 0; i < 2 * 256000; ++i) {
      c = base;
      SHA512_Transform(&c, block.data());
      block[static_cast<std::size_t>(i) % 64] ^= static_cast<unsigned char>(c.h[0]);
    }
    hash = std::min(hash, ms(start));
  }
  RecordProperty("library_ms", std::to_string(library));
  RecordProperty("hash_ms", std::to_string(hash));
  EXPECT_LT(library, 1.35 * hash) << "the library took " << library << " ms; the compressions alone, " << hash << " ms";
}

}  // namespace
