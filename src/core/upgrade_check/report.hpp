#pragma once

#include "core/upgrade_check/core_error.hpp"

#include <nlohmann/json.hpp>

#include <expected>

namespace upgrade_check {

// A command's report. Objects keep their members in ascending byte order of
// their names (std::map with std::string keys), whatever the insertion order.
using Report = nlohmann::json;

using CommandResult = std::expected<Report, CoreError>;

}  // namespace upgrade_check
