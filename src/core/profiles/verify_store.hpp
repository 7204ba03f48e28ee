#pragma once

#include "core/profiles/profile_error.hpp"

#include <expected>
#include <string_view>

struct sqlite3;

namespace profiles {

// Proves that a freshly keyed connection can read the store, that every page
// of it as the library reads it (its write-ahead log by the library's own
// recovery, up to the database's size) authenticates, and that its structure
// is sound: error 21 when the store cannot be read with the key (or is held
// past the busy timeout), error 20 when it is damaged (page 1 too, when the
// key authenticates the pages after it; committed frames lost behind a -wal
// header the library rejects) or a check cannot run or reports a problem.
// Runs the first statements on the connection and leaves no statement open.
std::expected<void, ProfileError> verify_store(sqlite3* db);

// A row of the integrity report passes when it reads "ok" in any letter case.
bool integrity_row_passes(std::string_view row);

}  // namespace profiles
