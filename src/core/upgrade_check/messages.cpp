/*
 * Builds the sentences that carry a run-time value. Each function copies its argument into a new
 * string, so the result stays valid after the viewed text is gone.
 */
#include "core/upgrade_check/messages.hpp"

namespace upgrade_check::messages {

std::string store_missing(std::string_view store_path) { return std::string(store_path) + " does not exist"; }

std::string bootstrap_key_missing(std::string_view key_path) {
  return std::string(key_path) +
         " does not exist; the store is keychain-secured, and this check needs a data folder a fresh install "
         "created";
}

// open_store picks this when reading the key fails, and the sentence above when the read succeeds
// but yields no key.
std::string bootstrap_key_invalid(std::string_view key_path) {
  return std::string(key_path) + " is not a valid bootstrap key file";
}

std::string store_does_not_open(std::string_view profile_error_message) {
  // The fixed file name, never the path: the sentence names the key's origin.
  return "the store does not open with metadata.bootstrap: " + std::string(profile_error_message);
}

std::string sqlite_error(std::string_view description) { return "SQLite error: " + std::string(description); }

std::string already_seeded(std::string_view profile_name) {
  return "the store already holds a connection named " + quoted(profile_name);
}

// The name a"b\c comes out as "a\"b\\c", so a quote inside it cannot be taken for the closing one.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  // Going byte by byte is fine for UTF-8: a multi-byte character contains no byte equal to a quote
  // or a backslash.
  for (const char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace upgrade_check::messages
