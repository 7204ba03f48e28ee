#pragma once

// The stores the migration target starts from, which its inputs' first byte
// picks: each schema version as a fresh install leaves it, and seeded where
// seed takes it (version 1 has no history table).

#include "support/app_schema.hpp"

#include <array>

namespace fuzz {

struct BaseKind {
  const char* name;
  fixtures::SchemaVersion version;
  bool seeded;
};

inline constexpr std::array<BaseKind, 5> BASE_KINDS = {{
    {"version-1", fixtures::SchemaVersion::WithoutHistory, false},
    {"version-2", fixtures::SchemaVersion::HistoryWithoutSqlText, false},
    {"version-2-seeded", fixtures::SchemaVersion::HistoryWithoutSqlText, true},
    {"version-3", fixtures::SchemaVersion::Current, false},
    {"version-3-seeded", fixtures::SchemaVersion::Current, true},
}};

}  // namespace fuzz
