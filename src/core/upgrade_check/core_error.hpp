#pragma once

#include "core/store/store_error.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace upgrade_check {

// The tool's error value: one complete, final, user-facing sentence.
class CoreError {
 public:
  explicit CoreError(std::string message) : message_(std::move(message)) {}

  // "SQLite error: " followed by the library's description of the failure.
  static CoreError from_store(store::StoreError&& failure);

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A result of the store library's with its failure as the tool's error: the
// one place the two meet (std::expected's transform_error, where the
// standard library has it).
template <typename T>
std::expected<T, CoreError> as_core(std::expected<T, store::StoreError>&& result) {
  if (!result) return std::unexpected(CoreError::from_store(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace upgrade_check
