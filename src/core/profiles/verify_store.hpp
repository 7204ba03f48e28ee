#pragma once

#include "core/profiles/profile_error.hpp"

#include <expected>
#include <string_view>

struct sqlite3;

namespace profiles {

// Proves that a freshly keyed connection can read the store and that every
// page authenticates: error 21 when the store cannot be read with the key,
// error 20 when the integrity check cannot run or reports a problem. Runs the
// first statements on the connection and leaves no statement open.
std::expected<void, ProfileError> verify_store(sqlite3* db);

// A row of the integrity report passes when it reads "ok" in any letter case.
bool integrity_row_passes(std::string_view row);

}  // namespace profiles
