#include "support/store_upgrades.hpp"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace fixtures {
namespace {

std::string utf8(const fs::path& path) {
  const auto u8 = path.u8string();
  return {u8.begin(), u8.end()};
}

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string blob(const Key& key) {
  std::string out = "X'";
  for (const auto b : key) {
    out += "0123456789abcdef"[std::to_integer<unsigned>(b) >> 4U];
    out += "0123456789abcdef"[std::to_integer<unsigned>(b) & 0xFU];
  }
  return out + "'";
}

// A fresh connection to `file`, keyed with `key` (none for a plain file),
// with `settings` run first, must read the schema: the result really opens
// the way the upgrade meant it to.
void expect_opens(const fs::path& file, const Key* key, std::string_view settings = "") {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(utf8(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("the upgraded store does not open");
  }
  if (key != nullptr) sqlite3_key(db, key->data(), static_cast<int>(key->size()));
  const std::string sql = std::string(settings) + "SELECT count(*) FROM sqlite_master;";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("the upgraded store does not read as intended");
}

// Exports the store into a new file through the library, then puts that file in its place.
void export_store(const DataFolder& folder, const std::string& key_clause, const std::string& settings) {
  const fs::path next = folder.path / "tavrin-metadata.sqlite3.next";
  write_file(next, "");  // an empty file is an empty database, which ATTACH opens without creating
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    exec(db, "ATTACH DATABASE " + sql_text(utf8(next)) + " AS upgraded KEY " + key_clause + ";" + settings +
                 "SELECT sqlcipher_export('upgraded'); DETACH DATABASE upgraded;");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  fs::rename(next, folder.store());
}

void overwrite(const fs::path& file, std::uintmax_t offset, std::string_view bytes) {
  std::string contents = read_file(file);
  contents.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  write_file(file, contents);
}

constexpr std::uintmax_t PAGE = 4096;

}  // namespace

void rekey_store(const DataFolder& folder, bool write_key_file) {
  const Key next = random_key();
  sqlite3* db = open_keyed(folder.store(), folder.key);
  const int rc = sqlite3_rekey(db, next.data(), static_cast<int>(next.size()));
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_rekey failed");
  expect_opens(folder.store(), &next);
  if (write_key_file) {
    const fs::path aside = folder.path / "metadata.bootstrap.next";
    write_file(aside, bootstrap_bytes(next));
    fs::rename(aside, folder.key_file());
  }
}

void reencrypt_with_other_settings(const DataFolder& folder) {
  const std::string settings = "PRAGMA upgraded.cipher_page_size = 8192; PRAGMA upgraded.kdf_iter = 64000;";
  export_store(folder, blob(folder.key), settings);
  expect_opens(folder.store(), &folder.key, "PRAGMA cipher_page_size = 8192; PRAGMA kdf_iter = 64000;");
}

void decrypt_store(const DataFolder& folder) {
  export_store(folder, "''", "");
  expect_opens(folder.store(), nullptr);
}

void tear_last_page(const DataFolder& folder) {
  const auto size = fs::file_size(folder.store());
  if (size < 2 * PAGE) throw std::runtime_error("the store has a single page");
  overwrite(folder.store(), size - PAGE / 2, random_bytes(PAGE / 2));
}

void cut_last_page(const DataFolder& folder) {
  const auto size = fs::file_size(folder.store());
  if (size < 2 * PAGE) throw std::runtime_error("the store has a single page");
  fs::resize_file(folder.store(), size - PAGE / 2);
}

void exit_in_wal_mode(const DataFolder& folder, std::string_view sql, bool keep_shm) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec(db, sql);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  if (!fs::exists(fs::path(folder.store()) += "-wal")) throw std::runtime_error("no -wal was left");
  if (!keep_shm) fs::remove(fs::path(folder.store()) += "-shm");
}

void cut_whole_last_page(const DataFolder& folder) {
  const auto size = fs::file_size(folder.store());
  if (size < 2 * PAGE || size % PAGE != 0) throw std::runtime_error("the store is not a whole number of pages");
  fs::resize_file(folder.store(), size - PAGE);
}

void damage_superseded_wal_frame(const DataFolder& folder) {
  // Three transactions, each writing the same table's page again.
  exit_in_wal_mode(folder,
                   "CREATE TABLE wal_notes(id INTEGER PRIMARY KEY, body TEXT);"
                   "INSERT INTO wal_notes(body) VALUES ('note'); INSERT INTO wal_notes(body) VALUES ('note');"
                   "INSERT INTO wal_notes(body) VALUES ('note');",
                   true);
  // Frame headers are plain: the first frame whose page a later frame holds too.
  const fs::path wal = fs::path(folder.store()) += "-wal";
  const std::string log = read_file(wal);
  const std::size_t header = 32, frame = 24 + PAGE;
  const auto page_of = [&](std::size_t i) { return log.substr(header + i * frame, 4); };
  const std::size_t frames = (log.size() - header) / frame;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t later = i + 1; later < frames; ++later) {
      if (page_of(later) == page_of(i)) {
        flip_byte(wal, header + i * frame + 24 + 200);
        return;
      }
    }
  }
  throw std::runtime_error("no page was written twice to the write-ahead log");
}

void leave_index_behind_its_table(const DataFolder& folder) {
  run_sql(folder, "CREATE TABLE tags(id INTEGER PRIMARY KEY, label INTEGER, body TEXT);"
                  "CREATE INDEX tags_label ON tags(label);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                  "INSERT INTO tags(label, body) SELECT i, printf('%.500c', 'x') FROM n;");
  const auto root = query(folder, "SELECT rootpage FROM sqlite_schema WHERE name = 'tags_label'");
  const auto offset = (std::stoull(root.at(0).at(0)) - 1) * PAGE;
  const std::string before = read_file(folder.store());
  run_sql(folder, "UPDATE tags SET label = label + 1000 WHERE id BETWEEN 10 AND 20");
  overwrite(folder.store(), offset, std::string_view(before).substr(static_cast<std::size_t>(offset), PAGE));
  expect_opens(folder.store(), &folder.key);
}

void crash_mid_commit(const DataFolder& folder) {
  // The transaction runs on a copy, so that this process can "crash" it by
  // copying its files into place while it is still open, then roll it back.
  const fs::path copy = folder.path / "crashing.sqlite3";
  const fs::path copy_journal = folder.path / "crashing.sqlite3-journal";
  fs::copy_file(folder.store(), copy);
  sqlite3* db = open_keyed(copy, folder.key);
  try {
    // A cache of a few pages makes the library write the transaction's pages
    // to the store file before the commit, after the journal holds their old contents.
    exec(db,
         "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2; BEGIN;"
         "UPDATE connection_profiles SET port = port + 1;"
         "CREATE TABLE crash_filler(body TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO crash_filler SELECT printf('%.500c', 'x') FROM n;");
    if (!fs::exists(copy_journal) || fs::file_size(copy_journal) == 0) throw std::runtime_error("no journal was written");
    write_file(folder.store(), read_file(copy));
    write_file(fs::path(folder.store()) += "-journal", read_file(copy_journal));
    exec(db, "ROLLBACK");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  fs::remove(copy);
}

void hold_lock(const DataFolder& folder, LockMode mode, int milliseconds, void (*on_locked)()) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  exec(db, mode == LockMode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
  on_locked();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  exec(db, "ROLLBACK");
  sqlite3_close(db);
}

}  // namespace fixtures
