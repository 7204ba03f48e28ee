// Writes the seed inputs for fuzz_open_inspect: store files keyed with the
// fuzzing key, fresh and seeded, in rollback-journal and WAL mode.
// Usage: make_store_seed <corpus-folder>

#include "core/upgrade_check/commands.hpp"
#include "fuzz_key.hpp"
#include "support/app_schema.hpp"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path corpus = argv[1];
  std::filesystem::create_directories(corpus);
  fixtures::TempDir dir;
  const auto bytes = fuzz::bootstrap_file();
  fixtures::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::byte>(bytes[i + 1]);

  for (const bool wal : {false, true}) {
    const auto folder = dir.path() / (wal ? "wal" : "rollback");
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / "metadata.bootstrap", fixtures::bootstrap_bytes(key));
    fixtures::create_store(folder / "tavrin-metadata.sqlite3", key, fixtures::schema_sql(fixtures::SchemaVersion::Current));
    const fixtures::DataFolder data{folder, key};
    if (wal) fixtures::query(data, "PRAGMA journal_mode = WAL");
    std::filesystem::copy_file(data.store(), corpus / (std::string(wal ? "wal" : "rollback") + "-fresh"));
    if (!upgrade_check::seed(folder.string())) return 1;
    std::filesystem::copy_file(data.store(), corpus / (std::string(wal ? "wal" : "rollback") + "-seeded"));
  }
  std::cout << "seed stores written to " << corpus.string() << "\n";
  return 0;
}
