#pragma once

// Every sentence the tool can print, in one place. Paths arrive in their
// display form (parts that are not valid Unicode already shown as U+FFFD).

#include "core/profiles/profile_error.hpp"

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

}  // namespace upgrade_check::messages
