// A developer tool, not part of upgrade-data-check: makes throwaway data
// folders the way a fresh install of the application would, applies the
// migrations of simulated newer builds to them, holds a store locked, and
// runs SQL on a store with its key file. It never prints the key.

#include "support/app_schema.hpp"
#include "support/store_upgrades.hpp"

#include <sqlite3.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::string_view USAGE =
    "Usage: udc-fixture create <data-folder> [--schema 1|2|3]\n"
    "       udc-fixture migrate <data-folder> <migration>\n"
    "       udc-fixture migrations\n"
    "       udc-fixture hold <data-folder> <seconds>\n"
    "       udc-fixture sql [--write] <data-folder> <statement>...\n";

int usage() {
  std::cerr << USAGE;
  return 2;
}

int create(const std::vector<std::string>& args) {
  fixtures::SchemaVersion version = fixtures::SchemaVersion::Current;
  if (args.size() == 4 && args[2] == "--schema" && args[3].size() == 1 && args[3][0] >= '1' && args[3][0] <= '3') {
    version = static_cast<fixtures::SchemaVersion>(args[3][0] - '0');
  } else if (args.size() != 2) {
    return usage();
  }
  const std::filesystem::path folder = std::filesystem::absolute(args[1]);
  if (std::filesystem::exists(folder) && !std::filesystem::is_empty(folder)) {
    std::cerr << "udc-fixture: " << folder.string() << " exists and is not empty\n";
    return 1;
  }
  fixtures::make_app_data_folder(folder.parent_path(), version, folder.filename().string());
  std::cout << "made " << folder.string() << " (schema version " << static_cast<int>(version) << ")\n";
  return 0;
}

int migrate(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage();
  fixtures::apply_migration(fixtures::open_data_folder(args[1]), args[2]);
  std::cout << "applied " << args[2] << " to " << args[1] << "\n";
  return 0;
}

int list() {
  for (const auto& m : fixtures::newer_build_migrations()) std::cout << m.name << ": " << m.effect << "\n";
  std::cout << "(still-running: the application still holds the store; a lock outlives no process, so run "
               "\"udc-fixture hold <data-folder> <seconds>\" beside inspect)\n";
  return 0;
}

// Holds the store locked against readers and writers, as the running application does.
int hold(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[2].empty() || args[2].find_first_not_of("0123456789") != std::string::npos) return usage();
  fixtures::hold_lock(fixtures::open_data_folder(args[1]), fixtures::LockMode::Exclusive, std::stoi(args[2]) * 1000, [] {
    std::cout << "holding the store locked\n" << std::flush;
  });
  return 0;
}

// Runs statements on the folder's store, opened with its key file (read-only
// unless --write), and prints each row's values separated by tabs.
int sql(std::vector<std::string> args) {
  const bool write = args.size() > 1 && args[1] == "--write";
  if (write) args.erase(args.begin() + 1);
  if (args.size() < 3) return usage();
  const auto folder = fixtures::open_data_folder(args[1]);
  sqlite3* db = fixtures::open_keyed(folder.store(), folder.key, !write);
  int status = 0;
  for (auto statement = args.begin() + 2; statement != args.end() && status == 0; ++statement) {
    const char* rest = statement->c_str();
    while (*rest != '\0' && status == 0) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, rest, -1, &st, &rest) != SQLITE_OK) {
        std::cerr << "udc-fixture: " << sqlite3_errmsg(db) << "\n";
        status = 1;
        break;
      }
      if (st == nullptr) continue;  // only white space or a comment was left
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          std::cout << (i == 0 ? "" : "\t") << (text != nullptr ? text : "NULL");
        }
        std::cout << "\n";
      }
      if (rc != SQLITE_DONE) {
        std::cerr << "udc-fixture: " << sqlite3_errmsg(db) << "\n";
        status = 1;
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) return usage();
    if (args[0] == "create") return create(args);
    if (args[0] == "migrate") return migrate(args);
    if (args[0] == "migrations" && args.size() == 1) return list();
    if (args[0] == "hold") return hold(args);
    if (args[0] == "sql") return sql(args);
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "udc-fixture: " << e.what() << "\n";
    return 1;
  }
}
