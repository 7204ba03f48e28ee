#pragma once

// Key material lives only in these fixed-size holders, which wipe their bytes
// when they are destroyed or moved from; they never reallocate.

#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace profiles {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::span<std::byte, N> bytes() { return bytes_; }
  std::span<const std::byte, N> bytes() const { return bytes_; }
  void wipe() noexcept { platform::secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  std::array<std::byte, N> bytes_{};
};

inline constexpr std::size_t STORE_KEY_SIZE = 32;

// The 32 key bytes from the bootstrap key file, in file order. Secret.
class StoreKey {
 public:
  explicit StoreKey(std::span<const std::byte, STORE_KEY_SIZE> bytes) {
    std::ranges::copy(bytes, key_.bytes().begin());
  }

  std::span<const std::byte, STORE_KEY_SIZE> bytes() const { return key_.bytes(); }

 private:
  SecretBytes<STORE_KEY_SIZE> key_;
};

}  // namespace profiles
