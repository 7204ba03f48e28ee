// Fuzzes the whole road from a data folder to a report: each input is the
// store file of a data folder whose bootstrap key file holds a fixed key.
// Any outcome is fine but a crash, a hang or a sanitizer report.

#include "core/upgrade_check/commands.hpp"
#include "fuzz_key.hpp"
#include "scratch_folder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& data_folder() {
  static const fuzz::ScratchFolder folder("udc-fuzz-store-");
  static const bool keyed = [] {
    const std::string key_file = folder.path() + "/metadata.bootstrap";
    std::FILE* file = std::fopen(key_file.c_str(), "wb");
    if (file == nullptr) std::abort();
    const auto bytes = fuzz::bootstrap_file();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return true;
  }();
  (void)keyed;
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string store = data_folder() + "/tavrin-metadata.sqlite3";
  std::FILE* file = std::fopen(store.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  // Remove what a previous input may have left behind.
  std::remove((store + "-journal").c_str());
  std::remove((store + "-wal").c_str());
  std::remove((store + "-shm").c_str());

  const auto report = upgrade_check::inspect(data_folder());
  if (report) (void)report->dump();
  return 0;
}
