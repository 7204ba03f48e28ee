#pragma once

#include "core/store/store_error.hpp"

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

}  // namespace upgrade_check
