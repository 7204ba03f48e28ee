/*
 * Builds the tool's error sentences and maps a printed line back to the catalogue entry it belongs
 * to. entry_of first tests the two kinds of line that need no error prefix, then strips the prefix
 * and compares openings, exact texts and, last, endings. The order decides the answer, because one
 * sentence can satisfy several tests.
 */
#include "core/upgrade_check/messages.hpp"

#include "core/upgrade_check/markers.hpp"

namespace upgrade_check::messages {
namespace {

// The fixed parts of the composed sentences, shared by the builders and by
// entry_of, so that the two cannot drift apart.
constexpr std::string_view DOES_NOT_EXIST = " does not exist";
constexpr std::string_view KEYCHAIN_SECURED =
    " does not exist; the store is keychain-secured, and this check needs a data folder a fresh install created";
constexpr std::string_view NOT_A_KEY_FILE = " is not a valid bootstrap key file";
constexpr std::string_view DOES_NOT_OPEN = "the store does not open with metadata.bootstrap: ";
constexpr std::string_view SQLITE_ERROR = "SQLite error: ";
constexpr std::string_view NO_ROWS = "Query returned no rows";
constexpr std::string_view ALREADY_HOLDS = "the store already holds a connection named ";
constexpr std::string_view INTERNAL_ERROR = "internal error: ";

}  // namespace

std::string store_missing(std::string_view store_path) { return std::string(store_path) + std::string(DOES_NOT_EXIST); }

std::string bootstrap_key_missing(std::string_view key_path) {
  return std::string(key_path) + std::string(KEYCHAIN_SECURED);
}

std::string bootstrap_key_invalid(std::string_view key_path) {
  return std::string(key_path) + std::string(NOT_A_KEY_FILE);
}

std::string store_does_not_open(std::string_view profile_error_message) {
  // The fixed file name, never the path: the sentence names the key's origin.
  return std::string(DOES_NOT_OPEN) + std::string(profile_error_message);
}

std::string sqlite_error(std::string_view description) { return std::string(SQLITE_ERROR) + std::string(description); }

std::string already_seeded(std::string_view profile_name) { return std::string(ALREADY_HOLDS) + quoted(profile_name); }

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // Quotes and backslashes get a backslash in front: a"b becomes "a\"b". Going byte by byte
    // works for UTF-8, whose multi-byte sequences never contain either character.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

const CatalogueEntry& catalogue_entry(Entry entry) {
  for (const auto& e : CATALOGUE) {
    if (e.entry == entry) return e;
  }
  return CATALOGUE.front();  // unreachable: every Entry is in the catalogue (tested)
}

std::optional<Entry> entry_of(std::string_view line) {
  // USAGE is compared without its last character, so line has to come without it too.
  if (line == USAGE.substr(0, USAGE.size() - 1)) return Entry::Usage;
  if (line.starts_with(FAILED_PRINTING_TO)) return Entry::Unrecoverable;
  if (!line.starts_with(ERROR_PREFIX)) return std::nullopt;
  const auto message = line.substr(ERROR_PREFIX.size());
  if (message.starts_with(INTERNAL_ERROR)) return Entry::Unrecoverable;
  if (message == UNLOCK_FAILED) return Entry::KeyRefused;
  if (message.starts_with(DOES_NOT_OPEN)) {
    const auto why = message.substr(DOES_NOT_OPEN.size());
    if (why == profiles::UNLOCK_ERROR_MESSAGE) return Entry::StoreDoesNotUnlock;
    if (why == profiles::VERIFY_ERROR_MESSAGE) return Entry::StoreNotVerified;
    // An unknown reason ends here instead of falling through to the path tests, where its ending
    // could match by chance.
    return std::nullopt;
  }
  if (message.starts_with(SQLITE_ERROR)) {
    // Only the exact text counts as QueryReturnedNoRows; a longer description that starts the same
    // is a SqliteError.
    return message.substr(SQLITE_ERROR.size()) == NO_ROWS ? Entry::QueryReturnedNoRows : Entry::SqliteError;
  }
  // The sentence is rebuilt for the marker name alone, so this test does not match one about
  // another profile name.
  if (message == already_seeded(MARKER_PROFILE_NAME)) return Entry::AlreadySeeded;
  if (message == NO_HISTORY_TABLE) return Entry::NoHistoryTable;
  if (message == RANDOM_SOURCE_FAILED) return Entry::RandomSourceFailed;
  // The path-led sentences last: a path may hold any of the texts above.
  if (message.ends_with(KEYCHAIN_SECURED)) return Entry::BootstrapKeyMissing;
  if (message.ends_with(NOT_A_KEY_FILE)) return Entry::BootstrapKeyInvalid;
  // KEYCHAIN_SECURED also begins with " does not exist" but ends differently, so "/d/k does not
  // exist" is StoreMissing and the longer sentence cannot match here.
  if (message.ends_with(DOES_NOT_EXIST)) return Entry::StoreMissing;
  return std::nullopt;
}

}  // namespace upgrade_check::messages
