// Fuzzes what a newer build's migration can do to the store. An input is a
// base store (its first byte picks one of BASE_KINDS, and whether the store is
// left in WAL mode, with or without its -shm) and a migration (the rest: SQL
// text). The migration runs on a plaintext copy of the base, bounded the
// way SQLite's own fuzzers bound their inputs; the result is written as an
// encrypted store keyed with the data folder's bootstrap key, as the
// application leaves it, and `inspect` runs on it in-process.
//
// The oracle is this target's own plain reading of the marked rows in the
// written store: the raw values and storage types of every marked column,
// compared byte for byte here with what `seed` wrote (it shares no comparison
// SQL with inspect):
//   - rows intact: inspect must report "ok":true;
//   - rows not intact: a report with "ok":false, or a catalogued message;
//   - a report's "seededProfile", "seededHistory", "profiles" and "schema"
//     must be what the plain reading found.
// Every row that could be the marked one counts, whatever order the store
// returns them in: each profile whose name is the marker's bytes, each row
// with such a profile's id, their environments and workspaces, and each
// history row of the job and such a profile; all must be as seed wrote them.
// Where the two may rightly differ, and only there:
//   - rows that only a declared collation or affinity may join to the marked
//     profile or find as its history, beside rows as seed wrote them: either
//     verdict for that check;
//   - a report that cannot be made (a profile name that is not UTF-8 text, a
//     migration summary that is not integers): inspect must fail with a
//     catalogued message, whatever the rows.
// Any other outcome aborts: a crash, a sanitizer report, an uncatalogued
// message, a verdict other than the plain reading's, or inspect changing the
// store's files.
//
// A transaction the migration leaves open is rolled back, as it is when the
// build exits. A migrated database that cannot be written back as a store
// (the export fails) never reaches the tool, and the input ends there.
//
// A store whose migration left no marked rows is also seeded, and the seeded
// store is checked the same way: `seed` must seed it or refuse with a
// catalogued message.

#include "core/upgrade_check/commands.hpp"
#include "core/upgrade_check/markers.hpp"
#include "core/upgrade_check/messages.hpp"
#include "fuzz_key.hpp"
#include "migration_bases.hpp"
#include "scratch_folder.hpp"
#include "support/store_upgrades.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using upgrade_check::MARKER_DATABASE_NAME;
using upgrade_check::MARKER_ENVIRONMENT_NAME;
using upgrade_check::MARKER_JOB_ID;
using upgrade_check::MARKER_PROFILE_NAME;
using upgrade_check::MARKER_SQL;
using upgrade_check::MARKER_WORKSPACE_NAME;

// The bounds of one migration.
constexpr std::size_t MAX_MIGRATION_BYTES = 8192;
constexpr int PROGRESS_OPS = 1000;               // virtual machine steps between progress calls
constexpr int MAX_PROGRESS_CALLS = 200;          // so at most 200000 steps
constexpr sqlite3_int64 MAX_HEAP = 64ll << 20;  // bytes the library may hold while it runs
constexpr int MAX_PAGES = 4096;                  // 16 MiB of 4096-byte pages

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_migration: %s\n", what.c_str());
  std::abort();
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Stmt prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Stmt();
  }
  return Stmt(stmt);
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void exec_or_fail(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    fail("setting up: " + message + " in: " + sql);
  }
}

// Attaches `file` as `name`, keyed with `key` (a passphrase; empty for plaintext), runs
// sqlcipher_export into it and detaches it. With `wal`, the file is left in
// WAL mode as a build killed before its last close leaves it: every page in
// committed frames of its -wal, none copied back.
bool export_to(sqlite3* db, const fs::path& file, std::string_view key, bool wal = false) {
  Stmt attach = prepare(db, "ATTACH DATABASE ?1 AS exported KEY ?2");
  if (!attach) return false;
  bind_text(attach.get(), 1, file.string());
  sqlite3_bind_blob(attach.get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(attach.get()) != SQLITE_DONE) return false;
  attach.reset();
  // A scratch copy: no journal and no sync, which would cost more than the rest of an input.
  const char* journal = wal ? "PRAGMA exported.journal_mode = WAL; PRAGMA exported.synchronous = OFF"
                            : "PRAGMA exported.journal_mode = OFF; PRAGMA exported.synchronous = OFF";
  if (wal) {
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  const bool exported = sqlite3_exec(db, journal, nullptr, nullptr, nullptr) == SQLITE_OK &&
                        sqlite3_exec(db, "SELECT sqlcipher_export('exported')", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (sqlite3_exec(db, "DETACH DATABASE exported", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot detach");
  if (wal) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    sqlite3_wal_autocheckpoint(db, 1000);  // the library's default
  }
  return exported;
}

// The fuzzing key as the bootstrap key file holds it, and as the passphrase the tool gives the library.
std::string key_file_bytes() {
  const auto bytes = fuzz::bootstrap_file();
  return std::string(bytes.begin(), bytes.end());
}
std::string passphrase() { return key_file_bytes().substr(1); }

struct Base {
  std::string name;
  std::string plaintext;  // the store's pages, decrypted
};

std::vector<Base> make_bases() {
  const fuzz::ScratchFolder scratch("udc-fuzz-bases-");
  std::vector<Base> bases;
  for (const auto& kind : fuzz::BASE_KINDS) {
    const fs::path folder = fs::path(scratch.path()) / kind.name;
    fs::create_directories(folder);
    fixtures::write_file(folder / "metadata.bootstrap", key_file_bytes());
    const fs::path store = folder / "tavrin-metadata.sqlite3";
    const std::string key = passphrase();
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      fail("cannot create a base store");
    Db db(raw);
    sqlite3_key(db.get(), key.data(), static_cast<int>(key.size()));
    exec_or_fail(db.get(), fixtures::schema_sql(kind.version));
    if (kind.app_functions) {
      if (!fixtures::register_app_functions(db.get())) fail("cannot register the application's functions");
      exec_or_fail(db.get(), std::string(fixtures::APP_NOTES_SQL) + "INSERT INTO notes(title) VALUES ('Alpha'), ('beta');");
    }
    db.reset();
    if (kind.seeded && !upgrade_check::seed(folder.string())) fail(std::string("seeding the base ") + kind.name + " failed");
    // (An attached file is created with the main database's open flags.)
    if (sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      fail("cannot reopen a base");
    db.reset(raw);
    sqlite3_key(db.get(), key.data(), static_cast<int>(key.size()));
    if (kind.app_functions && !fixtures::register_app_functions(db.get())) fail("cannot register the application's functions");
    const fs::path plain = folder / "plain.sqlite3";
    if (!export_to(db.get(), plain, "")) fail(std::string("cannot decrypt the base ") + kind.name + ": " + sqlite3_errmsg(db.get()));
    bases.push_back({kind.name, fixtures::read_file(plain)});
  }
  return bases;
}

const std::vector<Base>& bases() {
  static const std::vector<Base> made = make_bases();
  return made;
}

// ---- The migration, bounded.

int progress_calls = 0;
int stop_long_statements(void*) { return ++progress_calls > MAX_PROGRESS_CALLS; }

bool allowed_pragma(const char* name) {
  // What a migration may set; the rest (keys, cipher settings, journal modes,
  // writable_schema, file locations) stays as the application leaves it.
  static constexpr std::string_view allowed[] = {"foreign_keys",     "defer_foreign_keys", "legacy_alter_table",
                                                 "user_version",     "application_id",     "recursive_triggers",
                                                 "foreign_key_check"};
  for (const auto pragma : allowed) {
    if (name != nullptr && sqlite3_stricmp(name, std::string(pragma).c_str()) == 0) return true;
  }
  return false;
}

int authorize(void*, int action, const char* first, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return allowed_pragma(first) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// The base, migrated, in a plaintext in-memory database.
Db migrated(const Base& base, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail("cannot open memory");
  Db db(raw);
  // The application registers its own collation and function on every connection.
  if (!fixtures::register_app_functions(db.get())) fail("cannot register the application's functions");
  auto* pages = static_cast<unsigned char*>(sqlite3_malloc64(base.plaintext.size()));
  if (pages == nullptr) fail("out of memory for a base");
  std::memcpy(pages, base.plaintext.data(), base.plaintext.size());
  if (sqlite3_deserialize(db.get(), "main", pages, static_cast<sqlite3_int64>(base.plaintext.size()),
                          static_cast<sqlite3_int64>(base.plaintext.size()),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
    fail("cannot load a base");
  exec_or_fail(db.get(), "PRAGMA max_page_count = " + std::to_string(MAX_PAGES));
  // As SQLite's fuzzers run their inputs: no way around the library's own
  // rules for the schema. Extensions cannot load: the library is built without them.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(db.get(), SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(MAX_MIGRATION_BYTES));
  sqlite3_limit(db.get(), SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db.get(), SQLITE_LIMIT_COMPOUND_SELECT, 50);
  sqlite3_limit(db.get(), SQLITE_LIMIT_TRIGGER_DEPTH, 10);
  sqlite3_set_authorizer(db.get(), authorize, nullptr);
  progress_calls = 0;
  sqlite3_progress_handler(db.get(), PROGRESS_OPS, stop_long_statements, nullptr);
  const sqlite3_int64 heap = sqlite3_hard_heap_limit64(MAX_HEAP);
  // The migration runs up to its first failing statement, as a build's would.
  sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_hard_heap_limit64(heap);
  sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
  sqlite3_set_authorizer(db.get(), nullptr, nullptr);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 10);
  // A transaction left open is lost when the build exits.
  if (!sqlite3_get_autocommit(db.get())) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return db;
}

// ---- The plain reading.
//
// It shares no comparison with inspect: it reads every row of the marked
// tables, with their raw values and storage types, and picks and compares
// them here.

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 2 && point < 0x80) || (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> utf8_text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  std::string text(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// A stored value as it is: its storage type and its bytes (a number's value for numbers).
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
  double number = 0;
};

Value value_at(sqlite3_stmt* stmt, int column) {
  Value v;
  v.type = sqlite3_column_type(stmt, column);
  if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) v.number = sqlite3_column_double(stmt, column);
  if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
    const auto* data = v.type == SQLITE_TEXT ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, column))
                                             : static_cast<const char*>(sqlite3_column_blob(stmt, column));
    v.bytes.assign(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }
  if (v.type == SQLITE_INTEGER) v.bytes = std::to_string(sqlite3_column_int64(stmt, column));
  return v;
}

bool is_text(const Value& v, std::string_view expected) { return v.type == SQLITE_TEXT && v.bytes == expected; }

// The same stored value: `=` finds these equal under any collation and affinity.
bool same(const Value& a, const Value& b) {
  if (a.type != b.type || a.type == SQLITE_NULL) return false;
  return a.type == SQLITE_FLOAT ? a.number == b.number : a.bytes == b.bytes;
}

std::optional<double> as_number(const Value& v) {
  if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) return v.number;
  if (v.type != SQLITE_TEXT || v.bytes.empty()) return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(v.bytes.c_str(), &end);
  while (end != nullptr && *end == ' ') ++end;
  return end != nullptr && *end == '\0' && end != v.bytes.c_str() ? std::optional<double>(n) : std::nullopt;
}

std::string folded(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// Whether `=` might find these equal under some collation (BINARY, NOCASE,
// RTRIM) or affinity: a wide net for the rows a statement may reach, never a verdict.
bool maybe_equal(const Value& a, const Value& b) {
  if (a.type == SQLITE_NULL || b.type == SQLITE_NULL) return false;
  const auto x = as_number(a), y = as_number(b);
  if (x && y && *x == *y) return true;
  const auto text = [](const Value& v) { return v.type == SQLITE_FLOAT ? std::to_string(v.number) : v.bytes; };
  return folded(text(a)) == folded(text(b));
}

Value text_value(std::string_view text) { return {SQLITE_TEXT, std::string(text), 0}; }

// What the rows a check may read say: all as seed wrote them, not, or it
// depends on rows that the check may or may not reach.
enum class Rows { False, True, Mixed };

// One row a check may read: as seed wrote it, not (a row the check surely
// reaches), or one that only a collation or affinity may join or find.
enum class Row { Exact, Wrong, Either };

Rows combine(const std::vector<Row>& rows) {
  bool exact = false, wrong = false, either = false;
  for (const Row r : rows) (r == Row::Exact ? exact : r == Row::Wrong ? wrong : either) = true;
  if (wrong || (!exact && !either)) return Rows::False;  // a changed row, or none at all
  if (!either) return Rows::True;
  return Rows::Mixed;
}

// Every row of a statement, `columns` raw values each; none when it cannot run
// (a table or column the newer schema dropped: inspect's statement fails too).
std::optional<std::vector<std::vector<Value>>> read_rows(sqlite3* db, std::string_view sql, int columns,
                                                        std::initializer_list<std::string_view> params = {}) {
  Stmt stmt = prepare(db, sql);
  if (!stmt) return std::nullopt;
  int index = 1;
  for (const auto param : params) bind_text(stmt.get(), index++, param);
  std::vector<std::vector<Value>> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < columns; ++c) row.push_back(value_at(stmt.get(), c));
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

// Seed writes the integer 5432; a newer schema may keep it as the real 5432.0
// or the text 5432, and anything else is a change.
Row port_row(const Value& port) {
  if ((port.type == SQLITE_INTEGER || port.type == SQLITE_FLOAT) && port.number == 5432) return Row::Exact;
  return is_text(port, "5432") ? Row::Exact : Row::Wrong;
}

// The profile with this id joined to its environment and workspace: one
// reading for each row that the join may reach, and one for a profile or an
// environment that links to no row (a change, unless only a collation or
// affinity finds the profile).
std::optional<std::vector<Row>> profile_rows(sqlite3* db, const Value& id) {
  const auto profiles = read_rows(
      db, "SELECT id, environment_id, custom_name, database_name, host, port FROM main.connection_profiles", 6);
  const auto environments = read_rows(db, "SELECT id, workspace_id, name FROM main.environments", 3);
  const auto workspaces = read_rows(db, "SELECT id, name FROM main.workspaces", 2);
  if (!profiles || !environments || !workspaces) return std::nullopt;
  std::vector<Row> rows;
  for (const auto& p : *profiles) {
    if (!maybe_equal(p[0], id)) continue;
    const Row unlinked = same(p[0], id) ? Row::Wrong : Row::Either;
    const auto links = [](const std::vector<std::vector<Value>>& rows, const Value& key) {
      return std::ranges::any_of(rows, [&](const auto& row) { return maybe_equal(row[0], key); });
    };
    if (!links(*environments, p[1])) rows.push_back(unlinked);
    for (const auto& e : *environments) {
      if (!maybe_equal(e[0], p[1])) continue;
      if (!links(*workspaces, e[1])) rows.push_back(unlinked);
      for (const auto& w : *workspaces) {
        if (!maybe_equal(w[0], e[1])) continue;
        if (!same(p[0], id) || !same(e[0], p[1]) || !same(w[0], e[1])) {
          rows.push_back(Row::Either);
        } else if (!is_text(p[2], MARKER_PROFILE_NAME) || !is_text(p[3], MARKER_DATABASE_NAME) ||
                   !is_text(p[4], "127.0.0.1") || !is_text(e[2], MARKER_ENVIRONMENT_NAME) ||
                   !is_text(w[1], MARKER_WORKSPACE_NAME)) {
          rows.push_back(Row::Wrong);
        } else {
          rows.push_back(port_row(p[5]));
        }
      }
    }
  }
  return rows;
}

// Names as SQLite resolves them: ASCII letters in either case, nothing else folded.
bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether the store has the history table (in any letter case of its name,
// as a statement finds it) and its sql_text column.
struct HistoryTable {
  bool exists = false;
  bool with_text = false;
};

HistoryTable history_table(sqlite3* db) {
  HistoryTable found;
  const auto tables = read_rows(db, "SELECT type, name FROM main.sqlite_schema", 2);
  if (!tables) return found;
  for (const auto& t : *tables) {
    found.exists = found.exists || (is_text(t[0], "table") && t[1].type == SQLITE_TEXT && same_name(t[1].bytes, "query_run_history"));
  }
  if (!found.exists) return found;
  const auto columns = read_rows(db, "SELECT name FROM pragma_table_xinfo('query_run_history', 'main')", 1);
  if (!columns) return found;
  for (const auto& c : *columns) found.with_text = found.with_text || (c[0].type == SQLITE_TEXT && same_name(c[0].bytes, "sql_text"));
  return found;
}

// The history rows of the job and the profile with this id: one reading for
// each row that the lookup may find.
std::optional<std::vector<Row>> history_rows(sqlite3* db, const HistoryTable& table, const Value& id) {
  const auto rows = read_rows(db,
                              table.with_text ? "SELECT job_id, profile_id, status, sql_text FROM main.query_run_history"
                                              : "SELECT job_id, profile_id, status FROM main.query_run_history",
                              table.with_text ? 4 : 3);
  if (!rows) return std::nullopt;
  const Value job = text_value(MARKER_JOB_ID);
  std::vector<Row> found;
  for (const auto& r : *rows) {
    if (!maybe_equal(r[0], job) || !maybe_equal(r[1], id)) continue;
    if (!same(r[0], job) || !same(r[1], id)) {
      found.push_back(Row::Either);
    } else {
      const bool exact = is_text(r[2], "completed") && (!table.with_text || is_text(r[3], MARKER_SQL));
      found.push_back(exact ? Row::Exact : Row::Wrong);
    }
  }
  return found;
}

struct Plain {
  bool marked = false;  // a profile carries the marked name
  Rows profile = Rows::False;
  Rows history = Rows::False;
  // The rest of a report, when it can be made.
  bool reportable = true;
  std::vector<std::string> names;
  long long migrations = 0;
  std::optional<long long> latest;
};

Plain read_plainly(sqlite3* db) {
  Plain plain;
  // Every profile of the marker's bytes, each id once.
  std::vector<Value> ids;
  bool ids_readable = true;
  if (const auto profiles = read_rows(db, "SELECT id, custom_name FROM main.connection_profiles", 2)) {
    for (const auto& p : *profiles) {
      if (!is_text(p[1], MARKER_PROFILE_NAME)) continue;
      plain.marked = true;
      ids_readable = ids_readable && p[0].type == SQLITE_TEXT && valid_utf8(p[0].bytes);
      if (std::ranges::none_of(ids, [&](const Value& id) { return same(id, p[0]); })) ids.push_back(p[0]);
    }
  }
  if (plain.marked && ids_readable) {
    // Each marked profile needs a row of its own, and so does its history.
    const auto judged = [&](auto rows_of) {
      std::vector<Row> all;
      for (const auto& id : ids) {
        const std::optional<std::vector<Row>> rows = rows_of(id);
        if (!rows || rows->empty()) return Rows::False;
        all.insert(all.end(), rows->begin(), rows->end());
      }
      return combine(all);
    };
    plain.profile = judged([&](const Value& id) { return profile_rows(db, id); });
    const HistoryTable table = history_table(db);
    if (table.exists) plain.history = judged([&](const Value& id) { return history_rows(db, table, id); });
  }
  Stmt names = prepare(db, "SELECT custom_name FROM main.connection_profiles ORDER BY custom_name");
  plain.reportable = names != nullptr;
  int rc = SQLITE_ROW;
  while (plain.reportable && (rc = sqlite3_step(names.get())) == SQLITE_ROW) {
    auto name = utf8_text(names.get(), 0);
    if (!name) plain.reportable = false;
    else plain.names.push_back(std::move(*name));
  }
  if (rc != SQLITE_DONE) plain.reportable = false;
  Stmt summary = prepare(db, "SELECT COUNT(*), MAX(version) FROM main.schema_migrations");
  if (!summary || sqlite3_step(summary.get()) != SQLITE_ROW) {
    plain.reportable = false;
  } else {
    plain.migrations = sqlite3_column_int64(summary.get(), 0);
    const int type = sqlite3_column_type(summary.get(), 1);
    if (type == SQLITE_INTEGER) plain.latest = sqlite3_column_int64(summary.get(), 1);
    else if (type != SQLITE_NULL) plain.reportable = false;
  }
  return plain;
}

// ---- What the tool says, against the plain reading.

// How many inputs reached a verdict check and how many ended before it, said
// when the process ends: the fuzz gate fails a run that judged none, and a run
// of the seed inputs that left one unjudged.
struct Judged {
  long long judged = 0;
  long long unjudged = 0;
  ~Judged() { std::fprintf(stderr, "fuzz_migration: %lld inputs judged, %lld not\n", judged, unjudged); }
};
Judged inputs;

bool catalogued(const std::string& message, bool seeding) {
  using namespace upgrade_check::messages;
  if (message.starts_with("SQLite error: ") && message.size() > 14) return true;
  return seeding && message == NO_HISTORY_TABLE;
}

std::string describe(const Plain& plain) {
  const auto rows = [](Rows r) { return r == Rows::True ? "intact" : r == Rows::False ? "not intact" : "mixed"; };
  return std::string("plain reading: marked profile ") + (plain.marked ? "found" : "absent") + ", profile " +
         rows(plain.profile) + ", history " + rows(plain.history) + (plain.reportable ? "" : ", no report can be made");
}

void check_inspect(const upgrade_check::CommandResult& result, const Plain& plain) {
  if (!result) {
    if (!catalogued(result.error().message(), false))
      fail("inspect failed with an uncatalogued message: " + result.error().message());
    if (plain.reportable && plain.profile == Rows::True && plain.history == Rows::True)
      fail("inspect failed on intact marked rows (" + describe(plain) + "): " + result.error().message());
    return;
  }
  const auto& report = *result;
  if (!plain.reportable) fail("inspect made a report that cannot be made: " + report.dump() + "; " + describe(plain));
  const bool ok = report.at("ok").get<bool>();
  const bool profile = report.at("seededProfile").get<bool>();
  const bool history = report.at("seededHistory").get<bool>();
  // Where several rows may be read and disagree, either answer; elsewhere the plain reading's.
  const auto agrees = [](Rows plain_rows, bool said) { return plain_rows == Rows::Mixed || said == (plain_rows == Rows::True); };
  if (ok != (profile && history) || !agrees(plain.profile, profile) || !agrees(plain.history, history))
    fail("inspect's verdict differs from the plain reading: " + report.dump() + "; " + describe(plain));
  if (report.at("profiles") != nlohmann::json(plain.names))
    fail("inspect's profile names differ from the plain reading's: " + report.dump());
  const auto& schema = report.at("schema");
  if (schema.at("migrations") != plain.migrations ||
      schema.at("latest") != (plain.latest ? nlohmann::json(*plain.latest) : nlohmann::json(nullptr)))
    fail("inspect's migration summary differs from the plain reading's: " + report.dump());
}

Db open_keyed(const fs::path& store, int flags = SQLITE_OPEN_READONLY) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(store.c_str(), &raw, flags, nullptr) != SQLITE_OK) fail("cannot open a seeded store");
  Db db(raw);
  const std::string key = passphrase();
  sqlite3_key(db.get(), key.data(), static_cast<int>(key.size()));
  return db;
}

struct Folders {
  fuzz::ScratchFolder migrated{"udc-fuzz-migrated-"};
  fuzz::ScratchFolder seeded{"udc-fuzz-seeded-"};
  Folders() {
    fixtures::write_file(fs::path(migrated.path()) / "metadata.bootstrap", key_file_bytes());
    fixtures::write_file(fs::path(seeded.path()) / "metadata.bootstrap", key_file_bytes());
  }
};

const char* const STORE_FILES[] = {"", "-journal", "-wal", "-shm"};

void clear_store(const fs::path& store) {
  for (const char* suffix : STORE_FILES) std::remove((store.string() + suffix).c_str());
}

// The store's files and their bytes; a -shm only by its presence, as it is an
// index that any reader shares and may rewrite.
std::vector<std::pair<std::string, std::string>> store_files(const fs::path& store) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* suffix : STORE_FILES) {
    const fs::path file = store.string() + suffix;
    if (!fs::exists(file)) continue;
    files.emplace_back(suffix, std::string_view(suffix) == "-shm" ? std::string() : fixtures::read_file(file));
  }
  return files;
}

// One more transaction in WAL mode, whose commit frame a crash tore: no
// reader sees it. It changes the marked profile where it can.
void tear_a_last_commit(const fs::path& store) {
  const fs::path log = store.string() + "-wal";
  if (!fs::exists(log)) return;
  const auto before = fs::file_size(log);
  Db db = open_keyed(store, SQLITE_OPEN_READWRITE);
  sqlite3_wal_autocheckpoint(db.get(), 0);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_exec(db.get(), "UPDATE connection_profiles SET port = 1", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_changes(db.get()) == 0) {
    sqlite3_exec(db.get(), "CREATE TABLE torn_commit(x)", nullptr, nullptr, nullptr);
  }
  db.reset();
  // Only a transaction that wrote frames has a commit frame to tear.
  if (fs::file_size(log) > before) fixtures::tear_last_wal_frame(log);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  try {
    (void)bases();
  } catch (const std::exception& e) {
    fail(std::string("making the base stores: ") + e.what());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > MAX_MIGRATION_BYTES) {
    ++inputs.unjudged;
    return -1;
  }
  static const Folders folders;
  const fuzz::StoreState state = fuzz::store_state(data[0]);
  const Base& base = bases()[state.base];
  const bool wal = state.wal;
  const bool keep_shm = state.keep_shm;
  const std::string sql(reinterpret_cast<const char*>(data + 1), size - 1);

  const Db db = migrated(base, sql);

  const fs::path store = fs::path(folders.migrated.path()) / "tavrin-metadata.sqlite3";
  clear_store(store);
  // Written as the application leaves its store: encrypted with the bootstrap key.
  exec_or_fail(db.get(), "PRAGMA foreign_keys = OFF");
  if (!export_to(db.get(), store, passphrase(), wal)) {
    ++inputs.unjudged;
    return 0;
  }
  if (state.torn_commit) tear_a_last_commit(store);
  if (wal && !keep_shm) std::remove((store.string() + "-shm").c_str());
  // Grown in chunks: zeros past the database's last page.
  if (state.chunks) fs::resize_file(store, fs::file_size(store) + 65536);
  const auto before = store_files(store);
  const auto result = upgrade_check::inspect(folders.migrated.path());
  if (store_files(store) != before) fail("inspect changed the store's files");
  // Read where inspect reads: the written store returns rows in its own order.
  const Plain plain = read_plainly(open_keyed(store).get());
  check_inspect(result, plain);
  ++inputs.judged;

  if (plain.marked) return 0;
  // No marked rows: seed them, then check that the tool finds them as they are.
  const fs::path seeded = fs::path(folders.seeded.path()) / "tavrin-metadata.sqlite3";
  clear_store(seeded);
  // Not fs::copy_file: libFuzzer's timer signal interrupts its copy, which
  // then throws; the stream helpers retry an interrupted read or write.
  fixtures::write_file(seeded, fixtures::read_file(store));
  if (const fs::path log = store.string() + "-wal"; fs::exists(log)) {
    fixtures::write_file(seeded.string() + "-wal", fixtures::read_file(log));
  }
  const auto seeding = upgrade_check::seed(folders.seeded.path());
  if (!seeding) {
    if (!catalogued(seeding.error().message(), true)) fail("seed failed with an uncatalogued message: " + seeding.error().message());
    return 0;
  }
  // (The migration's triggers may have changed the rows seed wrote: the plain
  // reading says what is there.)
  const auto seeded_result = upgrade_check::inspect(folders.seeded.path());
  const Db seeded_db = open_keyed(seeded);
  check_inspect(seeded_result, read_plainly(seeded_db.get()));
  return 0;
}
