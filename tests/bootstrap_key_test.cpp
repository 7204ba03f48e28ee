/*
 * Checks how reading a key file sorts what it finds into a key, an absence or an error, and that a
 * moved key clears its source. Most tests put something on disk in their own temporary folder and
 * pass its path to outcome_of, which folds the nested result into one value to compare.
 */
#include "core/profiles/bootstrap_key.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using fixtures::TempDir;
using profiles::read_bootstrap_key;

enum class Outcome { Key, Absent, Invalid };

// The outer result fails on a bad file, while an empty optional inside a good result means no
// file. Code and message are checked here, so each Invalid case covers them too.
Outcome outcome_of(const std::filesystem::path& path) {
  const auto result = read_bootstrap_key(path.string());
  if (!result) {
    EXPECT_EQ(result.error().code(), 24);
    EXPECT_EQ(result.error().message(), "Tavrin could not secure saved connections in the system keychain.");
    return Outcome::Invalid;
  }
  return result->has_value() ? Outcome::Key : Outcome::Absent;
}

TEST(BootstrapKey, FileContentsDecideTheOutcome) {
  const std::string key(32, '\x07');
  // Version 0 is built with a count because a literal "\0" would convert to an empty string, which
  // would make it the same case as the key without a version.
  const std::vector<std::tuple<std::string, std::string, Outcome>> cases = {
      {"version 1 and 32 bytes", "\x01" + key, Outcome::Key},
      {"all-zero key", std::string("\x01", 1) + std::string(32, '\0'), Outcome::Key},
      {"version 0", std::string(1, '\0') + key, Outcome::Invalid},
      {"version 2", "\x02" + key, Outcome::Invalid},
      {"key without version", key, Outcome::Invalid},
      {"line feed added", "\x01" + key + "\n", Outcome::Invalid},
      {"much longer", "\x01" + key + std::string(4096, 'x'), Outcome::Invalid},
      {"empty", "", Outcome::Invalid},
  };
  for (const auto& [what, bytes, expected] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    fixtures::write_file(dir.path() / "metadata.bootstrap", bytes);
    EXPECT_EQ(outcome_of(dir.path() / "metadata.bootstrap"), expected);
  }
}

TEST(BootstrapKey, KeyBytesAreTakenInFileOrder) {
  TempDir dir;
  const auto key = fixtures::random_key();
  fixtures::write_file(dir.path() / "k", fixtures::bootstrap_bytes(key));
  const auto result = read_bootstrap_key((dir.path() / "k").string());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE(std::ranges::equal((*result)->bytes(), key));
}

TEST(BootstrapKey, WhatIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang here
  // instead of failing.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  EXPECT_EQ(outcome_of(dir.path() / "missing"), Outcome::Absent);
  EXPECT_EQ(outcome_of(dir.path() / "no-folder" / "metadata.bootstrap"), Outcome::Absent);
  EXPECT_EQ(outcome_of(dir.path() / "dangling"), Outcome::Absent);
  EXPECT_EQ(outcome_of(dir.path() / "folder"), Outcome::Invalid);
  EXPECT_EQ(outcome_of(dir.path() / "fifo"), Outcome::Invalid);
  // Reading creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(StoreKey, MovingWipesTheSource) {
  std::array<std::byte, 32> bytes{};
  bytes.fill(std::byte{0xAB});
  profiles::StoreKey key(bytes);
  profiles::StoreKey moved(std::move(key));
  EXPECT_TRUE(std::ranges::equal(moved.bytes(), bytes));
  // The moved-from key holds zeros only.
  EXPECT_TRUE(std::ranges::all_of(key.bytes(), [](std::byte b) { return b == std::byte{0}; }));  // NOLINT(bugprone-use-after-move)
}

}  // namespace
