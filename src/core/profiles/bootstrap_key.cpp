#include "core/profiles/bootstrap_key.hpp"

namespace profiles {

std::expected<std::optional<StoreKey>, ProfileError> read_bootstrap_key(platform::OsStringView path) {
  const auto invalid = std::unexpected(ProfileError::fixed(KEYCHAIN_ERROR_MESSAGE, KEYCHAIN_ERROR_CODE));
  // One byte more than a valid file tells "too long" apart without reading
  // further; the buffer holds key bytes, so it wipes itself.
  SecretBytes<BOOTSTRAP_KEY_FILE_SIZE + 1> contents;
  const auto read = platform::read_file_head(path, contents.bytes());
  if (!read) {
    if (read.error() == platform::ReadFailure::NotFound) return std::optional<StoreKey>{};
    return invalid;
  }
  if (*read != BOOTSTRAP_KEY_FILE_SIZE || contents.bytes()[0] != BOOTSTRAP_KEY_VERSION) return invalid;
  return std::optional<StoreKey>{StoreKey(contents.bytes().subspan<1, STORE_KEY_SIZE>())};
}

}  // namespace profiles
