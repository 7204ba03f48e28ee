/*
 * Compile-time constants that seed binds as parameters and inspect compares with stored rows;
 * changing a marker can make a store seeded with the old value fail inspection.
 */
#pragma once

// The values `seed` writes and `inspect` looks for, defined once.

#include <string_view>

namespace upgrade_check {

inline constexpr std::string_view MARKER_WORKSPACE_NAME = "Upgrade check";
inline constexpr std::string_view MARKER_ENVIRONMENT_NAME = "Release";
inline constexpr std::string_view MARKER_PROFILE_NAME = "Upgrade check orders";
inline constexpr std::string_view MARKER_DATABASE_NAME = "upgrade_check_orders";
inline constexpr std::string_view MARKER_JOB_ID = "upgrade-check-run";
inline constexpr std::string_view MARKER_SQL = "SELECT 'tavrin upgrade check' AS marker";

// The statements in seed and inspect spell these names out themselves, so a rename here must be
// repeated there.
inline constexpr std::string_view HISTORY_TABLE = "query_run_history";
inline constexpr std::string_view HISTORY_SQL_COLUMN = "sql_text";

}  // namespace upgrade_check
