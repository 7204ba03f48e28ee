#pragma once

// The application's schema as it would create it at successive versions, and
// the migrations of simulated newer builds, so that every verdict of the check
// can be produced on a real store.

#include "support/fixtures.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

enum class SchemaVersion {
  WithoutHistory = 1,         // an early build: no query_run_history
  HistoryWithoutSqlText = 2,  // query_run_history without sql_text
  Current = 3,                // query_run_history with sql_text
};

// The statements a fresh install of a build at `version` runs, with each
// applied migration recorded in schema_migrations.
std::string schema_sql(SchemaVersion version);

// A data folder as a fresh install of that build leaves it.
DataFolder make_app_data_folder(const fs::path& parent, SchemaVersion version = SchemaVersion::Current,
                                std::string_view name = "data");

// An existing data folder, with the key from its bootstrap key file.
DataFolder open_data_folder(const fs::path& path);

struct Migration {
  std::string_view name;
  std::string_view effect;  // what the newer build does, to the rows or to the store itself
  std::function<void(const DataFolder&)> apply;
};

// What simulated newer builds do to a store when they first open it: first
// to its rows, then to the store itself.
std::span<const Migration> newer_build_migrations();

// Those of them that are SQL the newer build runs, as that SQL.
struct SqlMigration {
  std::string_view name;
  std::string_view effect;
  std::string_view sql;
};
std::vector<SqlMigration> sql_migrations();

// Runs the named migration on the folder's store; throws for an unknown name.
void apply_migration(const DataFolder& folder, std::string_view name);

}  // namespace fixtures
