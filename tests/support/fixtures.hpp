#pragma once

// Data folders made the way a fresh install makes them (a random key in
// "metadata.bootstrap", a store created through the same library with its
// default settings), and the damaged variants the tests need.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace fixtures {

namespace fs = std::filesystem;

using Key = std::array<std::byte, 32>;

// Set by the test binaries: whether the running test has failed.
inline bool (*current_test_failed)() = nullptr;

// A fresh folder under the system's temporary folder, removed with its
// contents, unless the running test failed or UDC_KEEP_TEST_DATA is 1: then
// it is kept and its path printed.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What the tool puts between a data folder and a file name.
#ifdef _WIN32
inline constexpr std::string_view SEPARATOR = "\\";
#else
inline constexpr std::string_view SEPARATOR = "/";
#endif

inline constexpr std::string_view STORE_FILE = "tavrin-metadata.sqlite3";
inline constexpr std::string_view KEY_FILE = "metadata.bootstrap";

// Enough of the application's schema for the store to be a real one.
inline constexpr std::string_view MINIMAL_SCHEMA =
    "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at TEXT);"
    "INSERT INTO schema_migrations(version, applied_at) VALUES (1, '2025-01-01T00:00:00.000Z');";

Key random_key();
Key other_key(const Key& key);
std::string random_bytes(std::size_t count);

std::string read_file(const fs::path& file);
// A case's description as a test name: letters and digits kept, every other
// run of characters one underscore.
std::string test_name(std::string_view what);
void write_file(const fs::path& file, std::string_view bytes);

// The 33-byte bootstrap key file: version 1, then the key.
std::string bootstrap_bytes(const Key& key);

// Creates a store at `file` keyed with `key` and runs `sql` in it.
void create_store(const fs::path& file, const Key& key, std::string_view sql = MINIMAL_SCHEMA);

// Opens an existing store with `key`, read-write unless `read_only`; the
// caller closes it with sqlite3_close.
sqlite3* open_keyed(const fs::path& file, const Key& key, bool read_only = false);

// Runs `sql` on a connection and fails the test on error.
void exec(sqlite3* db, std::string_view sql);

struct DataFolder {
  fs::path path;
  Key key;
  fs::path store() const { return path / STORE_FILE; }
  fs::path key_file() const { return path / KEY_FILE; }
};

// A data folder as a fresh install leaves it, inside `parent`.
DataFolder make_data_folder(const fs::path& parent, std::string_view schema = MINIMAL_SCHEMA,
                            std::string_view name = "data");

// Runs `sql` on the folder's store.
void run_sql(const DataFolder& folder, std::string_view sql);

// The rows `sql` returns, each value as text ("NULL" for a null).
std::vector<std::vector<std::string>> query(const DataFolder& folder, std::string_view sql);

// Adds rows until the store spans several pages.
void add_filler(const DataFolder& folder, int rows);

// A plain, unencrypted SQLite database at `file`.
void create_plain_database(const fs::path& file);

// Flips every bit of the byte at `offset`.
void flip_byte(const fs::path& file, std::uintmax_t offset);

}  // namespace fixtures
