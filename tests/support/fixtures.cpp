/*
 * Creates the files that tests work on, from temporary folders and key files to keyed and plain
 * stores, and also reads, alters and removes them. make_data_folder ties them together: one random
 * key goes into both the key file and the store, and run_sql and query later reopen the store with
 * that key. Those two open and close a connection per call, whereas open_keyed leaves its handle
 * to the caller to close. A fixture step that fails throws with the file or the SQL in its
 * message, so that it is not mistaken for a result of the code under test.
 */
#include "support/fixtures.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace fixtures {

#ifdef _WIN32
namespace {

// Removes a folder tree through Windows' extended-length paths: the C++
// runtime's remove_all here stops at MAX_PATH, and a test makes deeper ones.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE found = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (found != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // Following "." or ".." would recurse without end. continue in a do-while jumps to the
      // condition, so the search still moves on.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (folder && !link) {
        remove_tree(child);
      } else if (folder) {
        // A link to a folder is removed as a link and never entered, so what it points to
        // survives.
        RemoveDirectoryW(child.c_str());
      } else {
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(found, &entry) != 0);
    // Comes before RemoveDirectoryW because an open search handle keeps the folder from going
    // away.
    FindClose(found);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace
#endif

TempDir::TempDir() {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = fs::temp_directory_path() / ("udc-test-" + std::to_string(entropy()));
    // Returns false when the folder already exists, so test processes running at the same time
    // never share one; another number is then tried.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  // The evidence stays where a failing test, or a developer, wants it.
  const char* keep = std::getenv("UDC_KEEP_TEST_DATA");
  // The hook may be unset, which counts as "did not fail".
  const bool failed = current_test_failed != nullptr && current_test_failed();
  if (failed || (keep != nullptr && std::string_view(keep) == "1")) {
    std::cerr << (failed ? "data folder of the failing test, kept: " : "test data kept: ") << path_.string() << "\n";
    return;
  }
  // A destructor must not throw, so errors while cleaning up are dropped.
  std::error_code ignored;
  // Some tests take permissions away; give them back so everything goes.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
#ifdef _WIN32
  // Windows takes a path with this prefix literally, without resolving relative parts or forward
  // slashes, so it has to be absolute and in native form already.
  remove_tree(L"\\\\?\\" + fs::absolute(path_).make_preferred().wstring());
#else
  fs::remove_all(path_, ignored);
#endif
}

Key random_key() {
  std::random_device entropy;
  Key key{};
  for (auto& b : key) b = static_cast<std::byte>(entropy() & 0xFFU);
  return key;
}

std::string random_bytes(std::size_t count) {
  std::random_device entropy;
  std::string out(count, '\0');
  for (auto& c : out) c = static_cast<char>(entropy() & 0xFFU);
  return out;
}

// Changes only the first byte, which is enough for a different key; applying it twice gives the
// first key back.
Key other_key(const Key& key) {
  Key other = key;
  other[0] ^= std::byte{0x5A};
  return other;
}

// Keeps ASCII letters and digits and turns each run of other characters into one underscore,
// dropping a leading run but not a trailing one: "re-key (old)" becomes "re_key_old_".
std::string test_name(std::string_view what) {
  std::string name;
  for (const char c : what) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

std::string read_file(const fs::path& file) {
  // Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// open_data_folder checks for this layout, so the two have to change together.
std::string bootstrap_bytes(const Key& key) {
  std::string out(1, '\x01');
  for (const auto b : key) out.push_back(static_cast<char>(b));
  return out;
}

void exec(sqlite3* db, std::string_view sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &error);
  // Copied before the free below, because the message belongs to SQLite's allocator; it is null
  // when nothing went wrong.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + message + "\n" + std::string(sql));
}

namespace {

sqlite3* open_with_flags(const fs::path& file, int flags) {
  sqlite3* db = nullptr;
  // The library takes UTF-8 file names on every system.
  const std::u8string name = file.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null only when memory ran out.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("fixture cannot open " + file.string() + ": " + message);
  }
  return db;
}

}  // namespace

sqlite3* open_keyed(const fs::path& file, const Key& key, bool read_only) {
  sqlite3* db = open_with_flags(file, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  // Must come before any statement. Setting a key does not test it, so a wrong one shows up only
  // when the store is first read.
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("fixture cannot key " + file.string());
  }
  return db;
}

namespace {

// Runs `sql` on `db` and closes it, also when the SQL fails.
void exec_and_close(sqlite3* db, std::string_view sql) {
  try {
    exec(db, sql);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace

void create_store(const fs::path& file, const Key& key, std::string_view sql) {
  sqlite3* db = open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  exec_and_close(db, sql);
}

DataFolder make_data_folder(const fs::path& parent, std::string_view schema, std::string_view name) {
  // Going through u8string makes the name UTF-8 on Windows too, where a narrow string would be
  // read in the system code page.
  DataFolder folder{parent / fs::path(std::u8string(name.begin(), name.end())), random_key()};
  fs::create_directories(folder.path);
  write_file(folder.key_file(), bootstrap_bytes(folder.key));
  create_store(folder.store(), folder.key, schema);
  return folder;
}

void run_sql(const DataFolder& folder, std::string_view sql) { exec_and_close(open_keyed(folder.store(), folder.key), sql); }

std::vector<std::vector<std::string>> query(const DataFolder& folder, std::string_view sql) {
  sqlite3* db = open_keyed(folder.store(), folder.key);
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(db, std::string(sql).c_str(), -1, &st, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("fixture query failed: " + message);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The text is fetched before its byte count, so the count is that of the UTF-8 form, and
      // embedded NULs survive. SQL NULL comes back as the word "NULL", the same as a text with
      // that content.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row.emplace_back(text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                                       : std::string("NULL"));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

void add_filler(const DataFolder& folder, int rows) {
  // The recursion counts from 1 up to rows and each row's body is 500 letters, so 200 rows add
  // about 100,000 bytes. The first row comes before the limit is tested, so 0 also inserts one.
  run_sql(folder,
          "CREATE TABLE IF NOT EXISTS filler(id INTEGER PRIMARY KEY, body TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(rows) + ") INSERT INTO filler(body) SELECT printf('%.500c', 'x') FROM n;");
}

void create_plain_database(const fs::path& file) {
  exec_and_close(open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), MINIMAL_SCHEMA);
}

void flip_byte(const fs::path& file, std::uintmax_t offset) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  io.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  io.get(c);
  // get() has moved the position on by one, and a file stream needs a seek between reading and
  // writing. An offset past the end makes get() fail, so nothing is written and the check below
  // throws.
  io.seekp(static_cast<std::streamoff>(offset));
  // The complement differs from the old byte whatever its value, and a second flip restores it.
  io.put(static_cast<char>(~c));
  if (!io) throw std::runtime_error("cannot flip a byte of " + file.string());
}

}  // namespace fixtures
