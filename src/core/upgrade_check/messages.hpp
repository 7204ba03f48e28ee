#pragma once

// Every sentence the tool can print, in one place. Paths arrive in their
// display form (parts that are not valid Unicode already shown as U+FFFD).

#include "core/profiles/profile_error.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace upgrade_check::messages {

inline constexpr std::string_view USAGE = "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n";
inline constexpr std::string_view ERROR_PREFIX = "upgrade-data-check: ";
inline constexpr std::string_view FAILED_PRINTING_TO = "failed printing to";
inline constexpr std::string_view UNLOCK_FAILED = profiles::UNLOCK_ERROR_MESSAGE;  // one sentence, both layers
inline constexpr std::string_view RANDOM_SOURCE_FAILED =
    "the system's random source failed, so no row ids could be made";
inline constexpr std::string_view NO_HISTORY_TABLE =
    "the store has no query_run_history table; the previous build is too old for this check";

std::string store_missing(std::string_view store_path);
std::string bootstrap_key_missing(std::string_view key_path);
std::string bootstrap_key_invalid(std::string_view key_path);
std::string store_does_not_open(std::string_view profile_error_message);
std::string sqlite_error(std::string_view description);
std::string already_seeded(std::string_view profile_name);

// A name in a message: between double quotes, with `"` and `\` escaped.
std::string quoted(std::string_view name);

// ---- What a printed line is ---------------------------------------------
// The pipeline's steps act on what the tool said, so each sentence above is
// also an entry a line of standard error can be told as.

enum class Entry {
  Usage,                // the usage line (status 2)
  Unrecoverable,        // "failed printing to ..." or "internal error: ..." (status 101)
  StoreMissing,         // <store path> does not exist
  BootstrapKeyMissing,  // <key path> does not exist; the store is keychain-secured, ...
  BootstrapKeyInvalid,  // <key path> is not a valid bootstrap key file
  KeyRefused,           // the library refused the key: the unlock sentence alone
  StoreDoesNotUnlock,   // the store does not open with metadata.bootstrap: <unlock sentence>
  StoreNotVerified,     // the store does not open with metadata.bootstrap: <verify sentence>
  QueryReturnedNoRows,  // SQLite error: Query returned no rows
  SqliteError,          // any other SQLite error: ...
  AlreadySeeded,        // the store already holds a connection named "Upgrade check orders"
  NoHistoryTable,       // the store has no query_run_history table; ...
  RandomSourceFailed,   // the system's random source failed, ...
};

struct CatalogueEntry {
  Entry entry;
  std::string_view name;  // stable, for tables and tests
  // Whether the store library's own log lines before the error line tell
  // more: only an unlock failure, where a page that fails authentication
  // under the key ("hmac check failed") is a wrong key rather than a lock.
  bool library_lines_tell;
};

inline constexpr std::array CATALOGUE = {
    CatalogueEntry{Entry::Usage, "usage", false},
    CatalogueEntry{Entry::Unrecoverable, "unrecoverable", false},
    CatalogueEntry{Entry::StoreMissing, "store-missing", false},
    CatalogueEntry{Entry::BootstrapKeyMissing, "bootstrap-key-missing", false},
    CatalogueEntry{Entry::BootstrapKeyInvalid, "bootstrap-key-invalid", false},
    CatalogueEntry{Entry::KeyRefused, "key-refused", true},
    CatalogueEntry{Entry::StoreDoesNotUnlock, "store-does-not-unlock", true},
    CatalogueEntry{Entry::StoreNotVerified, "store-not-verified", false},
    CatalogueEntry{Entry::QueryReturnedNoRows, "query-returned-no-rows", false},
    CatalogueEntry{Entry::SqliteError, "sqlite-error", false},
    CatalogueEntry{Entry::AlreadySeeded, "already-seeded", false},
    CatalogueEntry{Entry::NoHistoryTable, "no-history-table", false},
    CatalogueEntry{Entry::RandomSourceFailed, "random-source-failed", false},
};

const CatalogueEntry& catalogue_entry(Entry entry);

// What the store library logs when a page fails authentication under the key.
inline constexpr std::string_view LIBRARY_WRONG_KEY_LINE = "hmac check failed";

// The entry a line of the tool's standard error is (without its line feed),
// or nothing for a line that is none of them (one of the library's own).
std::optional<Entry> entry_of(std::string_view line);

}  // namespace upgrade_check::messages
