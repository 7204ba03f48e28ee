#pragma once

// The reads of the application's schema that both commands share. Each runs
// one statement and finalizes it before returning.

#include "core/upgrade_check/core_error.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "core/upgrade_check/report.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upgrade_check {

// Whether a table of this name exists, in any ASCII letter case, as a
// statement would find it (views do not count).
std::expected<bool, CoreError> table_exists(const StoreConnection& connection, std::string_view table);

// Whether `table` has a column that a statement naming `column` would use
// (names match in either ASCII letter case); false when the table is missing.
std::expected<bool, CoreError> column_exists(const StoreConnection& connection, std::string_view table,
                                             std::string_view column);

// The ids of every profile whose name is MARKER_PROFILE_NAME byte for byte,
// sorted and each once; empty when there is none. A newer build may leave
// several, and the rows the store returns come in no promised order.
std::expected<std::vector<std::string>, CoreError> find_marked_profile(const StoreConnection& connection);

// {"latest": highest applied migration or null, "migrations": their number}.
std::expected<Report, CoreError> migration_summary(const StoreConnection& connection);

}  // namespace upgrade_check
