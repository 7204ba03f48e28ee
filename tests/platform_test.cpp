/*
 * Checks the platform layer: conversion between UTF-8 and UTF-16, console chunking, random bytes,
 * wiping and UUIDs, and outside Windows also path joining and file access. The text tables send
 * each input through both the strict and the lossy conversion, so the two have to agree on what is
 * valid. The file tests build real files, links and a FIFO in a temporary folder, and mainly pin
 * which failures count as "not found" and which do not.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#ifndef _WIN32
#include "support/fixtures.hpp"

#include <sys/stat.h>
#endif

namespace {

struct Utf8Case {
  std::string bytes;
  // Offset of the first byte that is not part of valid text, so the bytes before it can be used as
  // they are.
  std::optional<std::size_t> valid_up_to;  // none: valid
  // Length of the bad part. None beside a set valid_up_to means the input ends inside a sequence
  // that more bytes could complete: "name\xE2\x82" gives 4 and none, while "\xE2\x82x" gives 0 and
  // 2.
  std::optional<std::size_t> error_len;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidationAndLossyConversionFollowMaximalSubparts) {
  // Each bad part becomes one U+FFFD. In ED A0 80 the second byte may not follow ED, so the part
  // is ED alone, and A0 and 80 then count singly: three replacements. F0 9F 98 before "x" is a
  // proper beginning of a sequence, so its three bytes share one. The last literal is split
  // because "c" and "d" would otherwise be read as more hex digits of \x80.
  const std::vector<Utf8Case> cases = {
      {"", std::nullopt, std::nullopt, ""},
      {"plain ascii/\x7F", std::nullopt, std::nullopt, "plain ascii/\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, std::nullopt, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"abc\xFF", 3, 1, "abc" + R},
      {"\xFF\xFE", 0, 1, R + R},
      {"name\xE2\x82", 4, std::nullopt, "name" + R},
      {"\xE2\x82x", 0, 2, R + "x"},
      {"\xC0\xAF", 0, 1, R + R},                 // overlong lead
      {"\xE0\x80\x80", 0, 1, R + R + R},         // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, R + R + R},         // encoded surrogate
      {"\xF4\x90\x80\x80", 0, 1, R + R + R + R}, // above U+10FFFF
      {"\xF0\x9F\x98", 0, std::nullopt, R},
      {"\xF0\x9F\x98x", 0, 3, R + "x"},
      {"ab\x80""cd", 2, 1, "ab" + R + "cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto error = platform::validate_utf8(c.bytes);
    // ASSERT, since the lines below dereference valid_up_to whenever an error was reported.
    ASSERT_EQ(error.has_value(), c.valid_up_to.has_value());
    if (error) {
      EXPECT_EQ(error->valid_up_to, *c.valid_up_to);
      EXPECT_EQ(error->error_len, c.error_len);
    }
    EXPECT_EQ(platform::utf8_lossy(c.bytes), c.lossy);
#ifndef _WIN32
    EXPECT_EQ(platform::to_display(c.bytes), c.lossy);
    EXPECT_EQ(platform::to_utf8(c.bytes).has_value(), !c.valid_up_to.has_value());
#endif
  }
}

struct Utf16Case {
  // Holds even where wchar_t has 32 bits: U+1F600 is written as the two elements 0xD83D and
  // 0xDE00, not as one.
  std::wstring units;     // each element one 16-bit unit
  std::string lossy;      // unpaired surrogates as U+FFFD
  bool valid;
};

TEST(Utf16, UnpairedSurrogatesAreInvalidAndShownAsReplacement) {
  // In D800 D800 DC00 the first unit stands alone, and the second pairs with DC00 to make U+10000,
  // so only one U+FFFD appears. The last row sits on the edges of the UTF-8 lengths: 0x7F takes
  // one byte, 0x80 and 0x7FF two, 0x800 and 0xFFFF three.
  const std::vector<Utf16Case> cases = {
      {L"", "", true},
      {L"C:\\data", "C:\\data", true},
      {std::wstring{0x00E9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC", true},
      {std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", true},  // a pair: U+1F600
      {std::wstring{L'a', 0xD800}, "a" + R, false},               // high surrogate at the end
      {std::wstring{0xD800, L'b'}, R + "b", false},               // high surrogate, then no low one
      {std::wstring{0xDC00, 0xD800}, R + R, false},               // reversed pair
      {std::wstring{0xD800, 0xD800, 0xDC00}, R + "\xF0\x90\x80\x80", false},
      {std::wstring{0x007F, 0x0080, 0x07FF, 0x0800, 0xFFFF}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(platform::utf16_to_utf8_lossy(c.units), c.lossy);
    const auto strict = platform::utf16_to_utf8(c.units);
    ASSERT_EQ(strict.has_value(), c.valid);
    // Only valid text can make the round trip: U+FFFD does not turn back into the surrogate it
    // replaced.
    if (c.valid) {
      EXPECT_EQ(*strict, c.lossy);
      EXPECT_TRUE(platform::utf8_to_utf16(c.lossy) == c.units);  // round trip
    }
  }
  // Invalid UTF-8 becomes U+FFFD on the way to UTF-16 as well.
  EXPECT_TRUE(platform::utf8_to_utf16("a\xFF") == (std::wstring{L'a', 0xFFFD}));
}

TEST(Utf16, ConsoleChunksNeverSplitASurrogatePair) {
  const std::wstring pair_at_the_cut{L'a', L'b', 0xD83D, 0xDE00, L'c'};
  // The result is how many units to write next, at most the given limit. A cut after 3 units would
  // fall between 0xD83D and 0xDE00, so it moves back by one.
  EXPECT_EQ(platform::console_chunk_length(pair_at_the_cut, 3), 2U);  // the pair goes whole into the next chunk
  EXPECT_EQ(platform::console_chunk_length(pair_at_the_cut, 4), 4U);  // the pair ends the chunk
  EXPECT_EQ(platform::console_chunk_length(pair_at_the_cut, 2), 2U);
  EXPECT_EQ(platform::console_chunk_length(pair_at_the_cut, 9), 5U);  // all that is left
  // An unpaired high surrogate has nothing to keep it with.
  EXPECT_EQ(platform::console_chunk_length(std::wstring{L'a', 0xD800, L'b'}, 2), 2U);
}

TEST(Secrets, WipeZeroesAndRandomFills) {
  std::array<std::byte, 64> bytes{};
  ASSERT_TRUE(platform::fill_random(bytes));
  std::array<std::byte, 64> again{};
  ASSERT_TRUE(platform::fill_random(again));
  // Two fills that differ show that the buffers did not just keep their initial zeros, so the wipe
  // below has something to clear.
  EXPECT_NE(bytes, again);
  platform::secure_wipe(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<std::byte, 64>{}));

  const auto uuid = platform::new_uuid_v4();
  ASSERT_TRUE(uuid.has_value());
  ASSERT_EQ(uuid->size(), 36U);
  for (std::size_t i = 0; i < uuid->size(); ++i) {
    const char ch = (*uuid)[i];
    // The hyphens part the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(ch, '-');
    } else {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *uuid;
    }
  }
  // Character 14 opens the third group and is the version. Character 19 opens the fourth, where
  // the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ((*uuid)[14], '4');
  EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos) << *uuid;
  EXPECT_NE(platform::new_uuid_v4(), uuid);
}

#ifndef _WIN32
using fixtures::TempDir;

TEST(Paths, JoinPutsExactlyOneSeparatorBeforeTheName) {
  // An empty folder gives the bare name; a separator there would point at the root directory.
  // Bytes that are not UTF-8 pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "x.db"},
      {"data", "data/x.db"},
      {"data/", "data/x.db"},
      {"/abs/data", "/abs/data/x.db"},
      {"/", "/x.db"},
      {"a b/c\xFF", "a b/c\xFF/x.db"},
  };
  for (const auto& [folder, joined] : cases) EXPECT_EQ(platform::join_path(folder, "x.db"), joined) << folder;
}

TEST(Files, ReadFileHeadTellsNotFoundApartFromEverythingElse) {
  TempDir dir;
  const auto file = dir.path() / "f";
  fixtures::write_file(file, "hello world");
  std::array<std::byte, 5> buffer{};

  EXPECT_EQ(platform::read_file_head(file.string(), buffer), 5U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "hello");

  std::array<std::byte, 64> large{};
  // A file shorter than the buffer is no error: the count, here 11 of 64, tells how much of the
  // buffer was filled.
  EXPECT_EQ(platform::read_file_head(file.string(), large), 11U);

  EXPECT_EQ(platform::read_file_head((dir.path() / "missing").string(), buffer).error(), platform::ReadFailure::NotFound);
  // A missing parent folder counts as not found too, while the directory below exists and so must
  // give the other failure.
  EXPECT_EQ(platform::read_file_head((dir.path() / "missing/deeper").string(), buffer).error(),
            platform::ReadFailure::NotFound);
  EXPECT_EQ(platform::read_file_head(dir.path().string(), buffer).error(), platform::ReadFailure::Other);

  // A FIFO without a writer must neither block nor count as missing.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file_head(fifo.string(), buffer).error(), platform::ReadFailure::Other);

  const auto loop = dir.path() / "loop";
  // A link to itself is there but cannot be resolved, so opening it fails for a reason other than
  // a missing file.
  std::filesystem::create_symlink(loop, loop);
  EXPECT_EQ(platform::read_file_head(loop.string(), buffer).error(), platform::ReadFailure::Other);
}

TEST(Files, RegularFileTestFollowsLinks) {
  TempDir dir;
  const auto file = dir.path() / "f";
  fixtures::write_file(file, "x");
  std::filesystem::create_symlink(file, dir.path() / "link");
  // Creating a link does not need its target to exist. The test follows it, finds nothing and must
  // answer false.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  EXPECT_TRUE(platform::is_regular_file(file.string()));
  EXPECT_TRUE(platform::is_regular_file((dir.path() / "link").string()));
  EXPECT_FALSE(platform::is_regular_file((dir.path() / "dangling").string()));
  EXPECT_FALSE(platform::is_regular_file(dir.path().string()));
  EXPECT_FALSE(platform::is_regular_file((dir.path() / "missing").string()));
}

#endif

}  // namespace
