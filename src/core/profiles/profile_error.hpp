#pragma once

// The error value of the store-access routines shared with the application:
// a message and a code from the application's error numbering. It is never
// shown on its own; open_store turns it into a CoreError.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace profiles {

class ProfileError {
 public:
  // A fixed text must outlive the value; every error the tool raises uses a literal.
  static constexpr ProfileError fixed(std::string_view message, std::uint8_t code) { return {message, code}; }
  static ProfileError owned(std::string message, std::uint8_t code) { return {std::move(message), code}; }

  std::string_view message() const {
    return std::visit([](const auto& m) { return std::string_view(m); }, message_);
  }
  std::uint8_t code() const { return code_; }

 private:
  constexpr ProfileError(std::string_view message, std::uint8_t code) : message_(message), code_(code) {}
  ProfileError(std::string message, std::uint8_t code) : message_(std::move(message)), code_(code) {}

  std::variant<std::string_view, std::string> message_;
  std::uint8_t code_;
};

inline constexpr std::uint8_t KEYCHAIN_ERROR_CODE = 24;
inline constexpr std::uint8_t UNLOCK_ERROR_CODE = 21;
inline constexpr std::uint8_t VERIFY_ERROR_CODE = 20;

inline constexpr std::string_view KEYCHAIN_ERROR_MESSAGE =
    "Tavrin could not secure saved connections in the system keychain.";
inline constexpr std::string_view UNLOCK_ERROR_MESSAGE = "Tavrin could not unlock its encrypted local data.";
inline constexpr std::string_view VERIFY_ERROR_MESSAGE = "Tavrin's encrypted local data could not be verified.";

}  // namespace profiles
