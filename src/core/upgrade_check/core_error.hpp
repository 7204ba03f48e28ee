#pragma once

#include "core/store/store_error.hpp"

#include <expected>
#include <string>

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

// A store-library failure as the error side of a result.
inline std::unexpected<CoreError> store_failure(store::StoreError&& failure) {
  return std::unexpected(CoreError::from_store(std::move(failure)));
}

}  // namespace upgrade_check
