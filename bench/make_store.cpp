// Makes a benchmark data folder: the application's current schema, seeded
// rows, and filler until the store reaches about the asked size.
//   udc_make_store <data-folder> <size in KiB> <rollback|wal>

#include "support/app_schema.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path path = std::filesystem::absolute(argv[1]);
  const std::uintmax_t target = std::stoull(argv[2]) * 1024;
  const bool wal = std::string(argv[3]) == "wal";
  const auto folder = fixtures::make_app_data_folder(path.parent_path(), fixtures::SchemaVersion::Current,
                                                     path.filename().string());
  if (wal) fixtures::query(folder, "PRAGMA journal_mode = WAL");
  // About 600 bytes a row; filled in chunks so no transaction grows huge.
  while (std::filesystem::file_size(folder.store()) < target) {
    const auto missing = target - std::filesystem::file_size(folder.store());
    fixtures::add_filler(folder, static_cast<int>(std::min<std::uintmax_t>(missing / 600 + 1, 200000)));
  }
  std::cout << folder.store().string() << " " << std::filesystem::file_size(folder.store()) << " bytes\n";
  return 0;
}
