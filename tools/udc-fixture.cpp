// A developer tool, not part of upgrade-data-check: makes throwaway data
// folders the way a fresh install of the application would, and applies the
// migrations of simulated newer builds to them.

#include "support/app_schema.hpp"
#include "support/store_upgrades.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::string_view USAGE =
    "Usage: udc-fixture create <data-folder> [--schema 1|2|3]\n"
    "       udc-fixture migrate <data-folder> <migration>\n"
    "       udc-fixture migrations\n"
    "       udc-fixture hold <data-folder> <seconds>\n";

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) return usage();
    if (args[0] == "create") return create(args);
    if (args[0] == "migrate") return migrate(args);
    if (args[0] == "migrations" && args.size() == 1) return list();
    if (args[0] == "hold") return hold(args);
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "udc-fixture: " << e.what() << "\n";
    return 1;
  }
}
