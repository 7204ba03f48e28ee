#pragma once

// The fixed, public key of the fuzzing data folders (never a real key).

#include <array>
#include <cstdint>

namespace fuzz {

inline std::array<std::uint8_t, 33> bootstrap_file() {
  std::array<std::uint8_t, 33> bytes{};
  bytes[0] = 1;
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return bytes;
}

}  // namespace fuzz
