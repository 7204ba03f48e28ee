#pragma once

#include "core/upgrade_check/report.hpp"
#include "platform/platform.hpp"

namespace upgrade_check {

// Writes the marked workspace, environment, connection profile and history
// entry in one transaction and returns the seed report. Refuses a store that
// was seeded before or has no history table; on any failure nothing it wrote
// remains.
CommandResult seed(platform::OsStringView data_folder);

// Opens the store read-only, checks the marked rows and returns the inspect
// report, whose "ok" is the verdict. Never writes.
CommandResult inspect(platform::OsStringView data_folder);

}  // namespace upgrade_check
