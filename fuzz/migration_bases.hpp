#pragma once

// The stores the migration target starts from, which its inputs' first byte
// picks: each schema version as a fresh install leaves it, and seeded where
// seed takes it (version 1 has no history table); and one whose application
// registers its own collation and function and has a table that needs them.
// The same byte says how the store is left: in WAL mode (with or without its
// -shm, and with a last commit torn by a crash) and grown in chunks.

#include "support/app_schema.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace fuzz {

struct BaseKind {
  const char* name;
  fixtures::SchemaVersion version;
  bool seeded;
  bool app_functions;
};

inline constexpr std::array<BaseKind, 6> BASE_KINDS = {{
    {"version-1", fixtures::SchemaVersion::WithoutHistory, false, false},
    {"version-2", fixtures::SchemaVersion::HistoryWithoutSqlText, false, false},
    {"version-2-seeded", fixtures::SchemaVersion::HistoryWithoutSqlText, true, false},
    {"version-3", fixtures::SchemaVersion::Current, false, false},
    {"version-3-seeded", fixtures::SchemaVersion::Current, true, false},
    {"version-3-seeded-app-functions", fixtures::SchemaVersion::Current, true, true},
}};

// What an input's first byte says: its low six bits pick the base (modulo the
// number of bases) and, above that, whether the last commit is torn (in WAL
// mode) and whether the store grew in chunks; its top bit leaves the store in
// WAL mode, and the next keeps the -shm beside it.
struct StoreState {
  std::size_t base = 0;
  bool wal = false;
  bool keep_shm = false;
  bool torn_commit = false;
  bool chunks = false;
};

inline StoreState store_state(std::uint8_t first) {
  const std::size_t selector = first & 0x3FU;
  const std::size_t extra = selector / BASE_KINDS.size();
  const bool wal = (first & 0x80U) != 0;
  return {selector % BASE_KINDS.size(), wal, (first & 0x40U) != 0, wal && (extra & 1U) != 0, (extra & 2U) != 0};
}

inline std::uint8_t first_byte(const StoreState& state) {
  const std::size_t extra = (state.torn_commit ? 1U : 0U) | (state.chunks ? 2U : 0U);
  return static_cast<std::uint8_t>((state.base + extra * BASE_KINDS.size()) | (state.wal ? 0x80U : 0U) |
                                   (state.keep_shm ? 0x40U : 0U));
}

}  // namespace fuzz
