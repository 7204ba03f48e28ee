// The floor for the tool: only the work the store library must do anyway,
// with the library as the tool would have it without the patches that make
// the tool faster (sqlcipher_reference), and the raw cost of its cryptography.
//
//   udc_reference inspect <data-folder>   open read-only, key, read the schema, integrity checks
//   udc_reference seed <data-folder>      the same read-write, then one small committed transaction
//   udc_reference kdf                     one PBKDF2-HMAC-SHA512 derivation, 256000 iterations
//   udc_reference hmac <file>             HMAC-SHA512 over every 4096-byte page of the file

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "udc_reference: %s\n", what);
  return 1;
}

bool run(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

int store_work(const std::string& folder, bool write) {
  std::ifstream in(folder + "/metadata.bootstrap", std::ios::binary);
  std::array<char, 33> key{};
  if (!in.read(key.data(), key.size())) return fail("cannot read the key file");
  sqlite3* db = nullptr;
  const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2((folder + "/tavrin-metadata.sqlite3").c_str(), &db, flags, nullptr) != SQLITE_OK) return fail("open");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_key(db, key.data() + 1, 32);
  // The proofs the tool owes: every page (and committed -wal frame) authenticates, and the structure is sound.
  bool ok = run(db, "SELECT COUNT(*) FROM sqlite_master") && run(db, "PRAGMA cipher_integrity_check") &&
            run(db, "PRAGMA integrity_check");
  if (ok && write) {
    ok = run(db, "BEGIN DEFERRED") &&
         run(db, "INSERT INTO workspaces(id, name, sort_order) VALUES (lower(hex(randomblob(16))), 'reference', 0)") &&
         run(db, "COMMIT");
  }
  sqlite3_close(db);
  return ok ? 0 : fail("a statement failed");
}

int kdf() {
  std::array<unsigned char, 32> pass{};
  std::array<unsigned char, 16> salt{};
  std::array<unsigned char, 32> out{};
  RAND_bytes(pass.data(), pass.size());
  RAND_bytes(salt.data(), salt.size());
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), pass.size(), salt.data(), salt.size(), 256000,
                        EVP_sha512(), out.size(), out.data()) != 1) {
    return fail("PBKDF2");
  }
  return 0;
}

int hmac(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> page(4096);
  std::array<unsigned char, 64> key{};
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  while (in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()))) {
    HMAC(EVP_sha512(), key.data(), key.size(), page.data(), page.size(), mac.data(), &mac_len);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "inspect" && argc == 3) return store_work(argv[2], false);
  if (mode == "seed" && argc == 3) return store_work(argv[2], true);
  if (mode == "kdf" && argc == 2) return kdf();
  if (mode == "hmac" && argc == 3) return hmac(argv[2]);
  return fail("usage: udc_reference inspect|seed <data-folder> | kdf | hmac <file>");
}
