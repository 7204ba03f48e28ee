#pragma once

// The reads of the application's schema that both commands share. Each runs
// one statement, reads only its first row, and finalizes it before returning.

#include "core/upgrade_check/core_error.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "core/upgrade_check/report.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace upgrade_check {

// Whether a table of exactly this name exists (views do not count).
std::expected<bool, CoreError> table_exists(const StoreConnection& connection, std::string_view table);

// Whether `table` has a column that a statement naming `column` would use
// (names match in either ASCII letter case); false when the table is missing.
std::expected<bool, CoreError> column_exists(const StoreConnection& connection, std::string_view table,
                                             std::string_view column);

// The id of the first profile named MARKER_PROFILE_NAME, if there is one.
std::expected<std::optional<std::string>, CoreError> find_marked_profile(const StoreConnection& connection);

// {"latest": highest applied migration or null, "migrations": their number}.
std::expected<Report, CoreError> migration_summary(const StoreConnection& connection);

}  // namespace upgrade_check
