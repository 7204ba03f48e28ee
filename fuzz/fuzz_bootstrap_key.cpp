// Fuzzes the bootstrap key file reader: any file is a key exactly when it is
// 33 bytes beginning with 1, and the key is then bytes 1 to 32.

#include "core/profiles/bootstrap_key.hpp"
#include "scratch_folder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string key_path() {
  static const fuzz::ScratchFolder folder("udc-fuzz-key-");
  return folder.path() + "/metadata.bootstrap";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = key_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const auto result = profiles::read_bootstrap_key(path);
  const bool valid = size == 33 && data[0] == 1;
  if (!result) {
    if (valid || result.error().code() != 24) std::abort();
  } else {
    if (!valid || !result->has_value()) std::abort();
    if (std::memcmp((*result)->bytes().data(), data + 1, 32) != 0) std::abort();
  }
  return 0;
}
