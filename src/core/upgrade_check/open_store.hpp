#pragma once

#include "core/store/sqlite.hpp"
#include "core/upgrade_check/core_error.hpp"
#include "platform/platform.hpp"

#include <expected>
#include <string_view>

namespace upgrade_check {

inline constexpr std::string_view STORE_FILE_NAME = "tavrin-metadata.sqlite3";
inline constexpr int BUSY_TIMEOUT_MS = 5000;

enum class OpenMode { ReadOnly, ReadWrite };

// The flags given to the library's open call: never create, never a URI.
int open_flags(OpenMode mode);

// An open connection to the metadata store, keyed, verified, with foreign
// keys on and a busy timeout; closed when destroyed.
class StoreConnection {
 public:
  explicit StoreConnection(store::Connection connection) : connection_(std::move(connection)) {}

  sqlite3* get() const { return connection_.get(); }

 private:
  store::Connection connection_;
};

// The one road from a data folder to a usable store connection. The store is
// never created, and the key is wiped before this returns, on every path.
std::expected<StoreConnection, CoreError> open_store(platform::OsStringView data_folder, OpenMode mode);

}  // namespace upgrade_check
