#include "core/upgrade_check/open_store.hpp"

#include "core/profiles/bootstrap_key.hpp"
#include "core/profiles/verify_store.hpp"
#include "core/store/reading_vfs.hpp"
#include "core/try.hpp"
#include "core/upgrade_check/messages.hpp"

#include <sqlite3.h>

#include <array>
#include <string_view>

namespace upgrade_check {
namespace {

// Refuses a library that is built or configured without mutexes.
bool library_is_multithreaded() {
  if (sqlite3_threadsafe() == 0) return false;
  sqlite3_mutex* probe = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  if (probe == nullptr) return false;
  sqlite3_mutex_free(probe);
  return true;
}

std::expected<store::Connection, store::StoreError> open_connection(const std::string& file_name,
                                                                    const std::string& display_path,
                                                                    OpenMode mode) {
  if (!library_is_multithreaded()) return std::unexpected(store::SingleThreaded{});
  sqlite3* raw = nullptr;
  // A reader creates nothing beside the store; see reading_vfs.hpp.
  const char* vfs = mode == OpenMode::ReadOnly ? store::reading_vfs() : nullptr;
  const int rc = sqlite3_open_v2(file_name.c_str(), &raw, open_flags(mode), vfs);
  store::Connection connection(raw);  // owns even a failed handle, so it is closed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(store::NoConnection{display_path});
    const char* message = sqlite3_errmsg(raw);
    if (message == nullptr) return std::unexpected(store::LibraryFailure{rc, std::nullopt});
    return std::unexpected(store::CannotOpen{message, display_path});
  }
  const int timeout_rc = sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  if (timeout_rc != SQLITE_OK) return std::unexpected(store::error_from_handle(raw, timeout_rc));
  return connection;
}

// The files the library opens beside the store. One that is there but is not
// a regular file (a FIFO, a folder, a device) is no part of a store, and
// opening a FIFO would wait for a writer: the store cannot be verified.
constexpr std::array<std::string_view, 3> COMPANIONS = {"-wal", "-journal", "-shm"};

bool companion_not_a_file(platform::OsStringView store_path) {
  for (const auto suffix : COMPANIONS) {
    if (platform::is_other_than_file(platform::OsString(store_path) + platform::from_utf8(suffix))) return true;
  }
  return false;
}

// Hands the key to the library and wipes our copy on return; the library
// keeps its own only until it has derived the page key.
bool set_key(sqlite3* db, profiles::StoreKey key) {
  const auto bytes = key.bytes();
  return sqlite3_key(db, bytes.data(), static_cast<int>(bytes.size())) == SQLITE_OK;
}

}  // namespace

int open_flags(OpenMode mode) {
  const int access = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // NOMUTEX: a connection is only ever used by the thread that opened it, so
  // its own mutex is pure cost; the library's shared state stays guarded by
  // its thread-safe build. EXRESCODE: extended result codes from the open on,
  // so that a failed open already names its cause (a folder, a lock, ...).
  return access | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
}

std::expected<StoreConnection, CoreError> open_store(platform::OsStringView data_folder, OpenMode mode) {
  const platform::OsString store_path = platform::join_path(data_folder, STORE_FILE_NAME);
  const std::string store_display = platform::to_display(store_path);
  if (!platform::is_regular_file(store_path)) return std::unexpected(CoreError(messages::store_missing(store_display)));

  const platform::OsString key_path = platform::join_path(data_folder, profiles::BOOTSTRAP_KEY_FILE_NAME);
  auto key = profiles::read_bootstrap_key(key_path);
  if (!key) {
    return std::unexpected(CoreError(messages::bootstrap_key_invalid(platform::to_display(key_path))));
  }
  if (!key->has_value()) {
    return std::unexpected(CoreError(messages::bootstrap_key_missing(platform::to_display(key_path))));
  }
  // From here the key lives in `key`: moved into set_key below, which wipes
  // it once the library has it, before the slow verification.
  const auto file_name = platform::to_utf8(store_path);
  if (!file_name) return std::unexpected(CoreError::from_store(store::InvalidPath{store_display}));
  if (companion_not_a_file(store_path)) {
    return std::unexpected(CoreError(messages::store_does_not_open(profiles::VERIFY_ERROR_MESSAGE)));
  }

  UDC_TRY_ASSIGN(auto connection, as_core(open_connection(*file_name, store_display, mode)));
  sqlite3* db = connection.get();

  if (!set_key(db, std::move(**key))) return std::unexpected(CoreError(std::string(messages::UNLOCK_FAILED)));

  if (auto verified = profiles::verify_store(db); !verified) {
    return std::unexpected(CoreError(messages::store_does_not_open(verified.error().message())));
  }

  UDC_TRY(as_core(store::execute(db, "PRAGMA foreign_keys = ON;")));
  return StoreConnection(std::move(connection));
}

}  // namespace upgrade_check
