#include "core/profiles/verify_store.hpp"

#include "core/store/sqlite.hpp"
#include "core/try.hpp"
#include "platform/platform.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace profiles {
namespace {

constexpr std::string_view READABILITY_PROBE = "SELECT COUNT(*) FROM sqlite_master";
// Whether page N of the store file, as the file holds it, authenticates with
// the key: read from the file by the library, never through its pager, so a
// page that fails logs nothing and leaves no error behind. Page 1 first, then
// a few more, to tell a damaged page 1 from a wrong key.
constexpr std::array<std::string_view, 9> PAGE_AUTHENTICATES = {
    "PRAGMA cipher_page_authenticates = 1", "PRAGMA cipher_page_authenticates = 2",
    "PRAGMA cipher_page_authenticates = 3", "PRAGMA cipher_page_authenticates = 4",
    "PRAGMA cipher_page_authenticates = 5", "PRAGMA cipher_page_authenticates = 6",
    "PRAGMA cipher_page_authenticates = 7", "PRAGMA cipher_page_authenticates = 8",
    "PRAGMA cipher_page_authenticates = 9"};
// Every page of the snapshot the open read sees, authenticated once, on
// the threads given: for each page up to the database's size, its newest
// committed version (a frame of the -wal the library's recovery accepts,
// else the main file), free-list and pointer-map pages included; superseded
// versions and bytes past the database's size are no part of it. "1" when
// all authenticate; the pager then decrypts them without a second HMAC for
// the rest of the read.
constexpr std::string_view SNAPSHOT_CHECK = "PRAGMA cipher_snapshot_authenticate = ";
// The page pass scales to the 15 processors measured (over a 1 GiB store:
// 1220 ms on one, 181 on 8, 135 on 12, 119 on 15), by less with each;
// past 16 the rest of the check outweighs it many times over.
constexpr unsigned SNAPSHOT_THREADS_MAX = 16;
// The first page, decrypted: its header's byte 19 (the read version) is 2 in
// WAL mode; its length is the store's page size.
constexpr std::string_view FIRST_PAGE = "SELECT hex(substr(data, 20, 1)), length(data) FROM sqlite_dbpage WHERE pgno = 1";
// The structure as SQLite checks it: every b-tree, the free list, and each
// index against its table, which a crash without a journal can leave out of
// step while every page on its own still authenticates. An index or a
// constraint that needs a collation or function only the application
// registers has its b-tree checked, not its entries.
constexpr std::string_view STRUCTURE_CHECK = "PRAGMA integrity_check";

constexpr std::string_view LOG_LEVEL = "PRAGMA cipher_log_level";
// The statements that set each level the library can report, so that the
// level it had is put back as it was.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LOG_LEVELS = {{
    {"NONE", "PRAGMA cipher_log_level = NONE"},
    {"ERROR", "PRAGMA cipher_log_level = ERROR"},
    {"WARN", "PRAGMA cipher_log_level = WARN"},
    {"INFO", "PRAGMA cipher_log_level = INFO"},
    {"DEBUG", "PRAGMA cipher_log_level = DEBUG"},
    {"TRACE", "PRAGMA cipher_log_level = TRACE"},
}};

// The library's log, off while one lives. It reports each page that fails as
// it reads it, in the lines a wrong key gives; for a store already known to
// be damaged, those would blame the key, and the verdict says it all.
class QuietLog {
 public:
  explicit QuietLog(sqlite3* db) : db_(db) {
    auto statement = store::Statement::prepare(db, LOG_LEVEL);
    if (!statement || !statement->step_row()) return;
    const auto level = statement->column_text(0);
    if (!level) return;
    for (const auto& [name, restore] : LOG_LEVELS) {
      if (name == *level) restore_ = restore;
    }
    // A level it could not put back is left alone.
    if (restore_ && !store::execute(db, LOG_LEVELS[0].second)) restore_.reset();
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  ~QuietLog() {
    if (restore_) (void)store::execute(db_, *restore_);
  }

 private:
  sqlite3* db_;
  std::optional<std::string_view> restore_;
};

// Whether page `index + 1` of the store file authenticates with the key.
bool page_authenticates(sqlite3* db, std::size_t index) {
  auto statement = store::Statement::prepare(db, PAGE_AUTHENTICATES.at(index));
  if (!statement || !statement->step_row()) return false;
  const auto answer = statement->column_text(0);
  return answer && *answer == "1";
}

// Page 1 of the file fails, and the key authenticates a page after it: page 1
// is damaged, the key is right.
bool first_page_damaged(sqlite3* db) {
  if (page_authenticates(db, 0)) return false;
  for (std::size_t i = 1; i < PAGE_AUTHENTICATES.size(); ++i) {
    if (page_authenticates(db, i)) return true;
  }
  return false;
}

enum class Probe { Readable, Locked, Damaged };

// Loading the schema is the first read through the pager: a wrong key, a
// file that is not an encrypted store, or a lock held too long all fail
// here. So does a store the library finds damaged, a -wal it cannot read (of
// another format version, or not a regular file), and a store that the
// library would change to read (a -wal it deletes beside an empty store),
// which the reading layer refuses; those are damage. With page 1 known
// damaged, any failure but a held lock is that damage.
Probe probe_schema(sqlite3* db, bool first_page_is_damaged) {
  const auto failed = [&](const store::StoreError& error) {
    const auto* failure = std::get_if<store::LibraryFailure>(&error);
    const int code = failure != nullptr ? failure->code : SQLITE_ERROR;
    switch (code & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: return Probe::Locked;
      case SQLITE_CORRUPT:
      case SQLITE_CANTOPEN: return Probe::Damaged;
      default: break;
    }
    if (code == SQLITE_IOERR_DELETE || first_page_is_damaged) return Probe::Damaged;
    return Probe::Locked;
  };
  auto statement = store::Statement::prepare(db, READABILITY_PROBE);
  if (!statement) return failed(statement.error());
  // The count itself is not used; a store whose schema is empty passes.
  const auto row = statement->step_row();
  if (!row) return failed(row.error());
  return statement->column_int64(0).has_value() ? Probe::Readable : Probe::Locked;
}

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) | (std::uint32_t{bytes[2]} << 8U) |
         std::uint32_t{bytes[3]};
}

// The -wal's header as the library's recovery judges it: its magic number, a
// page size it can use, and its checksum (over its first 24 bytes, in the
// byte order the magic number's low bit names). A header it rejects makes the
// log empty: the library reads the main file alone.
bool wal_header_accepted(const std::array<unsigned char, 32>& header) {
  const std::uint32_t magic = big_endian(header.data());
  if ((magic & 0xFFFFFFFEU) != 0x377F0682U) return false;
  const std::uint32_t page_size = big_endian(header.data() + 8);
  if ((page_size & (page_size - 1)) != 0 || page_size < 512 || page_size > 65536) return false;
  const bool big = (magic & 1U) != 0;
  const auto word = [&](std::size_t at) {
    const unsigned char* b = header.data() + at;
    return big ? big_endian(b)
               : (std::uint32_t{b[3]} << 24U) | (std::uint32_t{b[2]} << 16U) | (std::uint32_t{b[1]} << 8U) |
                     std::uint32_t{b[0]};
  };
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t at = 0; at < 24; at += 8) {
    s1 += word(at) + s2;
    s2 += word(at + 4) + s1;
  }
  return s1 == big_endian(header.data() + 24) && s2 == big_endian(header.data() + 28);
}

// Frames that no reader will ever see: the store's header says WAL mode, at
// least one whole frame follows the -wal's header, and the library rejects
// that header, so it reads the main file alone. Beside a store in rollback
// mode, or with no frame, nothing is lost.
std::expected<bool, store::StoreError> wal_frames_lost(sqlite3* db) {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || wal == nullptr ||
      wal->pMethods == nullptr) {
    return false;
  }
  sqlite3_int64 size = 0;
  if (wal->pMethods->xFileSize(wal, &size) != SQLITE_OK) return std::unexpected(store::LibraryFailure{SQLITE_IOERR, {}});
  std::array<unsigned char, 32> header{};
  if (size < static_cast<sqlite3_int64>(header.size())) return false;
  if (wal->pMethods->xRead(wal, header.data(), static_cast<int>(header.size()), 0) != SQLITE_OK) {
    return std::unexpected(store::LibraryFailure{SQLITE_IOERR, {}});
  }
  if (wal_header_accepted(header)) return false;

  UDC_TRY_ASSIGN(auto first_page, store::Statement::prepare(db, FIRST_PAGE));
  UDC_TRY_ASSIGN(const bool any_page, first_page.step());
  if (!any_page) return false;  // an empty store has no header to say WAL mode
  UDC_TRY_ASSIGN(const bool wal_mode, first_page.column_is_text(0, "02"));
  UDC_TRY_ASSIGN(const auto page_size, first_page.column_int64(1));
  return wal_mode && size >= static_cast<sqlite3_int64>(header.size()) + 24 + page_size;
}

// Runs a check to its end; it fails when the library does, or at the first
// row that `passes` refuses: the verdict needs no more.
template <typename Passes>
bool check_passes(sqlite3* db, std::string_view check, Passes passes) {
  auto statement = store::Statement::prepare(db, check);
  if (!statement) return false;
  for (;;) {
    const auto row = statement->step();
    if (!row) return false;
    if (!*row) return true;
    if (!passes(*statement)) return false;
  }
}

// The page pass answers in one row, "1" when every page authenticates.
bool pages_authenticate(sqlite3* db) {
  const unsigned threads = std::min(platform::usable_processors(), SNAPSHOT_THREADS_MAX);
  const std::string check = std::string(SNAPSHOT_CHECK) + std::to_string(threads);
  bool answered = false;
  return check_passes(db, check,
                      [&](const store::Statement& statement) {
                        const auto answer = statement.column_text(0);
                        answered = !answered && answer && *answer == "1";
                        return answered;
                      }) &&
         answered;
}

// The structure check passes when every row it returns reads "ok".
bool structure_sound(sqlite3* db) {
  return check_passes(db, STRUCTURE_CHECK, [](const store::Statement& statement) {
    const auto text = statement.column_text(0);
    return text && integrity_row_passes(*text);
  });
}

}  // namespace

bool integrity_row_passes(std::string_view row) {
  // The library reports a clean check as the one row "ok"; its letter case is
  // no part of that answer, so any passes, and no other text does.
  return row.size() == 2 && (row[0] == 'o' || row[0] == 'O') && (row[1] == 'k' || row[1] == 'K');
}

std::expected<void, ProfileError> verify_store(sqlite3* db) {
  const auto unverified = std::unexpected(ProfileError::fixed(VERIFY_ERROR_MESSAGE, VERIFY_ERROR_CODE));
  // The key is derived here, once: the pager takes the derived key from here on.
  const bool first_page_is_damaged = first_page_damaged(db);
  // One read, from the schema's first load to the structure check, so that
  // every check judges the same snapshot. It writes nothing; leaving it
  // rolls it back.
  const auto transaction = store::Transaction::begin(db);
  if (!transaction) return unverified;
  {
    std::optional<QuietLog> quiet;
    if (first_page_is_damaged) quiet.emplace(db);
    switch (probe_schema(db, first_page_is_damaged)) {
      case Probe::Readable: break;
      case Probe::Locked: return std::unexpected(ProfileError::fixed(UNLOCK_ERROR_MESSAGE, UNLOCK_ERROR_CODE));
      case Probe::Damaged: return unverified;
    }
  }
  const QuietLog quiet(db);
  const auto lost = wal_frames_lost(db);
  if (!lost || *lost) return unverified;
  // Every page authenticates, each once, then the structure they make is sound.
  if (!pages_authenticate(db) || !structure_sound(db)) return unverified;
  return {};
}

}  // namespace profiles
