#pragma once

#include "core/profiles/profile_error.hpp"
#include "core/profiles/store_key.hpp"
#include "platform/platform.hpp"

#include <expected>
#include <optional>

namespace profiles {

inline constexpr std::string_view BOOTSTRAP_KEY_FILE_NAME = "metadata.bootstrap";
inline constexpr std::byte BOOTSTRAP_KEY_VERSION{1};
inline constexpr std::size_t BOOTSTRAP_KEY_FILE_SIZE = 1 + STORE_KEY_SIZE;

// Reads the bootstrap key file: the key, nothing when there is no file at
// `path`, or error 24 when the file cannot be read or is not 33 bytes
// beginning with version 1.
std::expected<std::optional<StoreKey>, ProfileError> read_bootstrap_key(platform::OsStringView path);

}  // namespace profiles
