/*
 * Turns a working data folder into one that an upgrade, a crash or damage on disk could leave
 * behind. The library does its part on a connection to the store, which is closed before the
 * store, its -wal or the key file is edited as plain bytes at computed offsets. Edits inside the
 * log are followed by new log checksums where the log itself has to stay valid, and are left
 * without them where it has to look torn. Several helpers check that the intended state really
 * arose and throw std::runtime_error if it did not.
 */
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

// An SQL string literal: a quote inside is doubled, so it's becomes 'it''s'.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The key as an SQL blob literal, two hex digits a byte, high half first: 0x3A gives "3a".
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
    // A failed open can still hand back a connection, which has to be closed; closing null does
    // nothing.
    sqlite3_close(db);
    throw std::runtime_error("the upgraded store does not open");
  }
  // sqlite3_key does not test the key. A wrong key or wrong settings show up when the SELECT below
  // reads the first page, so both must be in place before it.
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
    // The settings run between ATTACH and the export because they have to be in force before the
    // first page of the new file is written.
    exec(db, "ATTACH DATABASE " + sql_text(utf8(next)) + " AS upgraded KEY " + key_clause + ";" + settings +
                 "SELECT sqlcipher_export('upgraded'); DETACH DATABASE upgraded;");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  fs::rename(next, folder.store());
}

// Replaces bytes in place; the file keeps its length as long as the range lies inside it.
void overwrite(const fs::path& file, std::uintmax_t offset, std::string_view bytes) {
  std::string contents = read_file(file);
  contents.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  write_file(file, contents);
}

// Offsets in the store are counted in pages of this size, numbered from 1: page 3 starts at (3 -
// 1) * 4096 = 8192. They do not fit a store that reencrypt_with_other_settings has rewritten.
constexpr std::uintmax_t PAGE = 4096;
// Frame i of the log starts at 32 + i * 4120, so frame 2 starts at 8272 and its page at 8296.
constexpr std::size_t WAL_HEADER = 32, FRAME_HEADER = 24, FRAME = FRAME_HEADER + PAGE;

fs::path wal_of(const DataFolder& folder) { return fs::path(folder.store()) += "-wal"; }

std::uint32_t get_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The cast to unsigned char matters: a negative char would be sign-extended and overwrite the
  // higher bytes.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8U) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24U - 8U * i)) & 0xFFU);
}

// SQLite's running checksum of the write-ahead log, continued over `bytes`
// (a multiple of 8), its words in the byte order the log's magic number names.
void wal_checksum(std::uint32_t& s1, std::uint32_t& s2, const std::string& bytes, std::size_t at, std::size_t size,
                  bool big_endian) {
  const auto word = [&](std::size_t i) {
    if (big_endian) return get_be32(bytes, i);
    std::uint32_t v = 0;
    for (std::size_t k = 4; k-- > 0;) v = (v << 8U) | static_cast<unsigned char>(bytes[i + k]);
    return v;
  };
  // The order counts, since s2 takes in the s1 just computed: from 0, 0 the words 1 and 2 give s1
  // = 1, then s2 = 0 + 2 + 1 = 3. Overflow wraps, as the format requires.
  for (std::size_t i = at; i < at + size; i += 8) {
    s1 += word(i) + s2;
    s2 += word(i + 4) + s1;
  }
}

// Writes every checksum of the log anew, the header's and each whole frame's,
// as the library would have written them for the bytes the log now holds.
void rechecksum_wal(const fs::path& wal) {
  std::string log = read_file(wal);
  // The lowest bit of the magic number chooses the byte order of the words summed; the stored
  // checksums are big-endian either way.
  const bool big = (get_be32(log, 0) & 1U) != 0;
  std::uint32_t s1 = 0, s2 = 0;
  wal_checksum(s1, s2, log, 0, 24, big);
  put_be32(log, 24, s1);
  put_be32(log, 28, s2);
  // The sums run on from the header through the frames, so a change in one frame alters the
  // checksums of those after it too. A partial frame at the end is left as it is.
  for (std::size_t at = WAL_HEADER; at + FRAME <= log.size(); at += FRAME) {
    // Of the frame header only the page number and the commit size are summed, not the salts or
    // the checksum itself.
    wal_checksum(s1, s2, log, at, 8, big);
    wal_checksum(s1, s2, log, at + FRAME_HEADER, PAGE, big);
    put_be32(log, at + 16, s1);
    put_be32(log, at + 20, s2);
  }
  write_file(wal, log);
}

// The frame index (0 for the first) of a page that a later frame writes
// again, and that later frame's.
std::pair<std::size_t, std::size_t> page_written_twice(const std::string& log) {
  const std::size_t frames = (log.size() - WAL_HEADER) / FRAME;
  const auto page_of = [&](std::size_t i) { return log.substr(WAL_HEADER + i * FRAME, 4); };
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t later = frames; later-- > i + 1;) {
      if (page_of(later) == page_of(i)) return {i, later};
    }
  }
  throw std::runtime_error("no page was written twice to the write-ahead log");
}

// Three transactions in WAL mode, each writing the same table's page again.
void exit_with_pages_written_twice(const DataFolder& folder) {
  exit_in_wal_mode(folder,
                   "CREATE TABLE wal_notes(id INTEGER PRIMARY KEY, body TEXT);"
                   "INSERT INTO wal_notes(body) VALUES ('note'); INSERT INTO wal_notes(body) VALUES ('note');"
                   "INSERT INTO wal_notes(body) VALUES ('note');",
                   true);
}

// The application's own ordering and folding, as it registers them.
int app_natural(void*, int a_size, const void* a, int b_size, const void* b) {
  const auto fold = [](const void* p, int size) {
    std::string s(static_cast<const char*>(p), static_cast<std::size_t>(size));
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  return fold(a, a_size).compare(fold(b, b_size));
}

// NULL gives an empty string, not NULL. SQLITE_TRANSIENT makes SQLite copy the result before s is
// destroyed.
void app_fold(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* text = sqlite3_value_text(args[0]);
  std::string s(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  sqlite3_result_text(context, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Runs `sql` on a connection that has the application's collation and function registered.
void run_with_app_functions(const DataFolder& folder, std::string_view sql) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    if (!register_app_functions(db)) throw std::runtime_error("cannot register the application's collation and function");
    exec(db, sql);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace

// Collations and functions belong to one connection, so a new connection that uses the index or
// the function has to register them again.
bool register_app_functions(sqlite3* db) {
  return sqlite3_create_collation_v2(db, "app_natural", SQLITE_UTF8, nullptr, app_natural, nullptr) == SQLITE_OK &&
         sqlite3_create_function(db, "app_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, app_fold, nullptr,
                                 nullptr) == SQLITE_OK;
}

// Overwrites the last 2048 bytes, the second half of the last frame's page. The length stays the
// same and the frame's checksum is left as it was, so it no longer matches.
void tear_last_wal_frame(const fs::path& wal) {
  const auto size = fs::file_size(wal);
  if (size < WAL_HEADER + FRAME || (size - WAL_HEADER) % FRAME != 0) throw std::runtime_error("no whole frame in the -wal");
  overwrite(wal, size - PAGE / 2, random_bytes(PAGE / 2));
}

// The folder object keeps the old key, so helpers that open the store through it fail afterwards.
// With write_key_file false, the key file on disk stays behind as well.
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
    // Written aside and renamed, so the key file's own name does not stand for a half-written
    // file.
    fs::rename(aside, folder.key_file());
  }
}

void reencrypt_with_other_settings(const DataFolder& folder) {
  const std::string settings = "PRAGMA upgraded.cipher_page_size = 8192; PRAGMA upgraded.kdf_iter = 64000;";
  export_store(folder, blob(folder.key), settings);
  // These settings are not recorded in the store, so a connection has to give the same values
  // again to read it.
  expect_opens(folder.store(), &folder.key, "PRAGMA cipher_page_size = 8192; PRAGMA kdf_iter = 64000;");
}

void decrypt_store(const DataFolder& folder) {
  export_store(folder, "''", "");
  expect_opens(folder.store(), nullptr);
}

void tear_last_page(const DataFolder& folder) {
  const auto size = fs::file_size(folder.store());
  // At least two pages, so that the damage stays clear of page 1, without which nothing could be
  // read.
  if (size < 2 * PAGE) throw std::runtime_error("the store has a single page");
  overwrite(folder.store(), size - PAGE / 2, random_bytes(PAGE / 2));
}

void cut_last_page(const DataFolder& folder) {
  const auto size = fs::file_size(folder.store());
  if (size < 2 * PAGE) throw std::runtime_error("the store has a single page");
  // Leaves half a page at the end: 12288 bytes become 10240.
  fs::resize_file(folder.store(), size - PAGE / 2);
}

// Leaves what `sql` wrote in the -wal, as a process that ended without a checkpoint would. The
// -shm may be dropped because it is an index that the library can rebuild from the log.
void exit_in_wal_mode(const DataFolder& folder, std::string_view sql, bool keep_shm) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec(db, sql);
    // Without this, closing the last connection would copy the log into the store and delete it.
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
  // The length stays a multiple of the page size, so the loss shows only against the page count
  // kept in page 1.
  fs::resize_file(folder.store(), size - PAGE);
}

void damage_wal_frame(const DataFolder& folder, WalFrame which) {
  exit_with_pages_written_twice(folder);
  // Frame headers are plain: a page that two frames hold.
  const auto [older, newest] = page_written_twice(read_file(wal_of(folder)));
  const std::size_t frame = which == WalFrame::Newest ? newest : older;
  // Byte 200 of the page in that frame; for frame 2 this is 32 + 2 * 4120 + 24 + 200 = 8496.
  flip_byte(wal_of(folder), WAL_HEADER + frame * FRAME + FRAME_HEADER + 200);
  // With a stale checksum the library would take the log to end before this frame. With a fresh
  // one it accepts the frame, and the damage is left for the page's own authentication to find.
  rechecksum_wal(wal_of(folder));
}

namespace {

// Page `pgno` as the library reads it, on a read-only connection, which
// leaves a -wal as it is.
std::string decrypted_page(const DataFolder& folder, std::uint32_t pgno) {
  sqlite3* db = open_keyed(folder.store(), folder.key, true);
  sqlite3_stmt* statement = nullptr;
  std::string page;
  if (sqlite3_prepare_v2(db, "SELECT data FROM sqlite_dbpage WHERE pgno = ?1", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(statement, 1, pgno) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    // Copied before the finalize below, which ends the life of the column's memory. A failed step
    // leaves the page empty, and the size check turns that into an error.
    page.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (page.size() != PAGE) throw std::runtime_error("page " + std::to_string(pgno) + " could not be read");
  return page;
}

// The first page holding a run of 400 `letter`s, and where in it the run
// starts. Ciphertext and plaintext have the same offsets on every page but
// the first.
std::pair<std::uint32_t, std::size_t> page_with_run(const DataFolder& folder, char letter) {
  const std::string run(400, letter);
  const auto pages = static_cast<std::uint32_t>(fs::file_size(folder.store()) / PAGE);
  // The search goes a little past the end of the store file because new pages may so far exist
  // only in the -wal. A page that does not exist ends it with decrypted_page's error.
  for (std::uint32_t pgno = 2; pgno <= pages + 8; ++pgno) {
    const auto at = decrypted_page(folder, pgno).find(run);
    if (at != std::string::npos) return {pgno, at};
  }
  throw std::runtime_error("no page holds the run");
}

}  // namespace

// With `flip` false the store goes through the same steps but keeps its bytes intact, which gives
// a matching undamaged case.
void hide_damage(const DataFolder& folder, HiddenDamage where, bool flip) {
  add_filler(folder, 60);  // 500-byte rows: a dozen pages
  switch (where) {
    case HiddenDamage::FreeListLeaf: {
      run_sql(folder, "DELETE FROM filler");
      // Page 1 holds the number of the first free-list trunk page at byte 32. A trunk page has its
      // leaf count at byte 4 and the first leaf's number at byte 8.
      const auto trunk = get_be32(decrypted_page(folder, 1), 32);
      const auto trunk_page = decrypted_page(folder, trunk);
      if (get_be32(trunk_page, 4) == 0) throw std::runtime_error("the free list has no leaf");
      // Leaf page 7, for example, gives (7 - 1) * 4096 + 100 = 24676. No table uses a free leaf,
      // so ordinary queries do not read it.
      if (flip) flip_byte(folder.store(), (get_be32(trunk_page, 8) - 1) * PAGE + 100);
      return;
    }
    case HiddenDamage::PointerMapPage:
      // In a store that already has tables, the new auto_vacuum mode takes effect only through the
      // VACUUM.
      run_sql(folder, "PRAGMA auto_vacuum = FULL; VACUUM;");
      if (query(folder, "PRAGMA auto_vacuum") != std::vector<std::vector<std::string>>{{"1"}}) {
        throw std::runtime_error("the store did not take auto_vacuum");
      }
      // Page 2 maps the pages after it, 5 bytes each: a store of a few dozen
      // pages leaves its end unused.
      if (flip) flip_byte(folder.store(), PAGE + 3000);
      return;
    case HiddenDamage::TextInMainFile: {
      const auto [pgno, at] = page_with_run(folder, 'x');
      // 200 bytes into a run of at least 400 is well inside the row's text, away from the page's
      // own structure.
      if (flip) flip_byte(folder.store(), (pgno - 1) * PAGE + at + 200);
      return;
    }
    case HiddenDamage::TextInWalFrame: {
      // The -shm is kept for the read-only lookup in page_with_run and removed after it.
      exit_in_wal_mode(folder, "UPDATE filler SET body = printf('%.500c', 'y') WHERE id = 1", true);
      const auto [pgno, at] = page_with_run(folder, 'y');
      fs::remove(fs::path(folder.store()) += "-shm");
      if (!flip) return;
      const std::string log = read_file(wal_of(folder));
      std::size_t newest = 0;
      bool found = false;
      for (std::size_t i = 0; WAL_HEADER + (i + 1) * FRAME <= log.size(); ++i) {
        // The last match wins: readers take a page from its newest frame, so damage to an older
        // one could go unread.
        if (get_be32(log, WAL_HEADER + i * FRAME) == pgno) newest = i, found = true;
      }
      if (!found) throw std::runtime_error("no frame holds the page");
      flip_byte(wal_of(folder), WAL_HEADER + newest * FRAME + FRAME_HEADER + at + 200);
      rechecksum_wal(wal_of(folder));
      return;
    }
  }
}

void tear_wal_commit(const DataFolder& folder, bool keep_shm) {
  exit_in_wal_mode(folder, "INSERT INTO schema_migrations(version) VALUES (4)", keep_shm);
  // The last frame carries the commit mark of the INSERT, so tearing it takes the commit away from
  // that transaction.
  tear_last_wal_frame(wal_of(folder));
}

void grow_in_chunks(const DataFolder& folder) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    int chunk = 1 << 20;
    // Asks the file layer to grow the store in steps of 1048576 bytes, which leaves it longer than
    // its pages need. This must come before the write that makes the file grow.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk) != SQLITE_OK) {
      throw std::runtime_error("the chunk size was refused");
    }
    exec(db, "CREATE TABLE chunk_notes(body TEXT); INSERT INTO chunk_notes VALUES (printf('%.3000c', 'x'));");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  const auto size = fs::file_size(folder.store());
  if (size % (1U << 20U) != 0) throw std::runtime_error("the store did not grow by a whole chunk");
}

// The added bytes read as zeros; a `size` below the present one would cut the store instead.
void extend_sparse(const DataFolder& folder, std::uintmax_t size) { fs::resize_file(folder.store(), size); }

// Leaves the store file's pages under the old key, the re-encrypted ones in the -wal, and the new
// key in the key file. The store can then be read only together with its log.
void rekey_in_wal_before_checkpoint(const DataFolder& folder) {
  const Key next = random_key();
  sqlite3* db = open_keyed(folder.store(), folder.key);
  try {
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    if (sqlite3_rekey(db, next.data(), static_cast<int>(next.size())) != SQLITE_OK) {
      throw std::runtime_error("sqlite3_rekey failed");
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  if (fs::file_size(wal_of(folder)) < WAL_HEADER + FRAME) throw std::runtime_error("the re-key left no frame");
  fs::remove(fs::path(folder.store()) += "-shm");
  write_file(folder.path / "metadata.bootstrap.next", bootstrap_bytes(next));
  fs::rename(folder.path / "metadata.bootstrap.next", folder.key_file());
}

std::string wal_header(std::uint32_t page_size, std::uint32_t version) {
  std::string header(WAL_HEADER, '\0');
  // The lowest bit of this number is 0, which announces little-endian words and so matches the
  // `false` passed to wal_checksum below.
  put_be32(header, 0, 0x377F0682U);
  put_be32(header, 4, version);
  put_be32(header, 8, page_size);
  header.replace(16, 8, random_bytes(8));
  std::uint32_t s1 = 0, s2 = 0;
  wal_checksum(s1, s2, header, 0, 24, false);
  put_be32(header, 24, s1);
  put_be32(header, 28, s2);
  return header;
}

void set_wal_version(const DataFolder& folder, std::uint32_t version) {
  std::string log = read_file(wal_of(folder));
  put_be32(log, 4, version);
  write_file(wal_of(folder), log);
  // Fresh checksums make the version the one thing wrong with the header; otherwise it would
  // already be refused for its checksum.
  rechecksum_wal(wal_of(folder));
}

void index_with_app_collation(const DataFolder& folder, bool break_its_btree) {
  run_with_app_functions(folder, std::string(APP_NOTES_SQL) + "INSERT INTO notes(title) VALUES ('Alpha'), ('beta');");
  // Taken while the index is still small: a root keeps its page number when it splits, so the
  // offset stays right after the rows below are added.
  const auto root = query(folder, "SELECT rootpage FROM sqlite_schema WHERE name = 'notes_natural'");
  const auto offset = (std::stoull(root.at(0).at(0)) - 1) * PAGE;
  const std::string before = read_file(folder.store());
  // 400 titles of at least 47 bytes come to over 18800, more than four pages, so the index cannot
  // stay on one page.
  run_with_app_functions(folder,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                         "INSERT INTO notes(title) SELECT printf('Note %d %.40c', i, 'x') FROM n;");
  // The index's root, put back as it was before it split: an authentic page
  // that no longer leads to the pages the index grew.
  if (break_its_btree) overwrite(folder.store(), offset, std::string_view(before).substr(static_cast<std::size_t>(offset), PAGE));
  // This reads the schema alone, so it needs no collation and does not touch the damaged index.
  expect_opens(folder.store(), &folder.key);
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
  // Sixty small integers fit on one page, so the root is the whole index. Put back, it still lists
  // labels 10 to 20 where the table now has 1010 to 1020. The page is authentic, because it was
  // written under the same key for the same place.
  overwrite(folder.store(), offset, std::string_view(before).substr(static_cast<std::size_t>(offset), PAGE));
  expect_opens(folder.store(), &folder.key);
}

// Needs a store with a connection_profiles table that has a port column, which MINIMAL_SCHEMA does
// not create.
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
    // The journal has to carry the store's name plus "-journal", or the next connection would not
    // find it and roll the half-written pages back.
    write_file(fs::path(folder.store()) += "-journal", read_file(copy_journal));
    exec(db, "ROLLBACK");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  fs::remove(copy);
}

// Calls on_locked once the lock is held, so a test can start its attempt at the right moment, then
// keeps the lock for the given time. Immediate keeps out other writers, while Exclusive also keeps
// out readers unless the store is in WAL mode. The rollback leaves the contents unchanged.
void hold_lock(const DataFolder& folder, LockMode mode, int milliseconds, void (*on_locked)()) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  exec(db, mode == LockMode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
  on_locked();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  exec(db, "ROLLBACK");
  sqlite3_close(db);
}

}  // namespace fixtures
