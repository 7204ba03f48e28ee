// No copy of the 32 key bytes survives open_store, on success or failure:
// checked by scanning the memory of a process that just ran it.

#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;

// Writes the high half of each byte first, so 0x3c becomes "3c" and 32 bytes become the 64 digits
// that the scanner insists on.
std::string hex(const fixtures::Key& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(digits[std::to_integer<unsigned>(b) >> 4U]);
    out.push_back(digits[std::to_integer<unsigned>(b) & 0xFU]);
  }
  return out;
}

// Scans a fresh process for `key` after it ran open_store on `folder`.
std::string scan(const DataFolder& folder, const fixtures::Key& key, const std::string& mode) {
  // A new mask for each scan keeps the plain key out of the child's arguments. With key byte 0x5a
  // and mask 0x0f the child gets 0x55, and a byte in memory matches when XOR with 0x0f gives 0x55.
  const auto mask = fixtures::random_key();
  fixtures::Key masked{};
  for (std::size_t i = 0; i < key.size(); ++i) masked[i] = key[i] ^ mask[i];
  const auto r = fixtures::run_process({UDC_KEY_SCAN, folder.path.string(), mode, hex(masked), hex(mask)});
  // The scanner exits with 0 even when open_store fails, so another status means that the scan
  // itself did not finish.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Under AddressSanitizer the process maps terabytes of shadow memory, which a
// scan of every readable byte cannot get through; the release suite runs it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SCAN_POSSIBLE = false;
#else
// A constant rather than an #if around the tests, so that they compile in both builds and show up
// as skipped.
constexpr bool SCAN_POSSIBLE = true;
#endif

// The expected first_line is searched for anywhere in the output, so a case may give just the part
// of a message that follows the path.
struct Case {
  std::string what;
  std::function<void(const DataFolder&)> change;
  std::string mode;
  std::string first_line;
};

TEST(KeyInMemory, NoCopySurvivesOpenStore) {
  if (!SCAN_POSSIBLE) GTEST_SKIP() << "memory scan skipped under AddressSanitizer";
  const std::vector<Case> cases = {
      {"sound store, read-only", [](const DataFolder&) {}, "ro", "opened"},
      {"sound store, read-write", [](const DataFolder&) {}, "rw", "opened"},
      {"store made with another key",
       [](const DataFolder& f) { fixtures::create_store(f.store().string() + ".tmp", fixtures::other_key(f.key)); 
                                 // The key file keeps the folder's own key, which no longer fits
                                 // the store. That key is still the one read, and so the one to
                                 // scan for.
                                 std::filesystem::rename(f.store().string() + ".tmp", f.store()); },
       "ro", "error: the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data."},
      {"damaged store",
       [](const DataFolder& f) {
         // The filler comes first because the flipped byte is counted back from the final size.
         fixtures::add_filler(f, 40);
         fixtures::flip_byte(f.store(), std::filesystem::file_size(f.store()) - 1000);
       },
       "rw", "error: the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified."},
      {"key file one byte too long",
       [](const DataFolder& f) { fixtures::write_file(f.key_file(), fixtures::bootstrap_bytes(f.key) + "\n"); }, "ro",
       "is not a valid bootstrap key file"},
  };
  int clean = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto folder = fixtures::make_app_data_folder(dir.path());
    c.change(folder);
    const auto out = scan(folder, folder.key, c.mode);
    EXPECT_NE(out.find(c.first_line), std::string::npos) << out;
    // The newline on each side makes the count exact. A Linux scan that cannot open the process's
    // memory reports SIZE_MAX, so it fails here and does not pass as zero hits.
    EXPECT_NE(out.find("\nhits 0\n"), std::string::npos) << out;
    if (out.find(c.first_line) != std::string::npos && out.find("\nhits 0\n") != std::string::npos) ++clean;
  }
  RecordProperty("key_scan_paths", static_cast<int>(cases.size()));
  RecordProperty("key_scan_paths_clean", clean);
}

// Without this control, a scanner that never finds anything would pass the test above.
TEST(KeyInMemory, TheScanFindsACopyThatIsThere) {
  if (!SCAN_POSSIBLE) GTEST_SKIP() << "memory scan skipped under AddressSanitizer";
  TempDir dir;
  const auto folder = fixtures::make_app_data_folder(dir.path());
  const auto out = scan(folder, folder.key, "control");
  EXPECT_EQ(out.find("\nhits 0\n"), std::string::npos) << out;
  // The child holds the whole key file, 33 bytes, until after the scan. A copy that was never read
  // would print "control 0".
  EXPECT_NE(out.find("control 33"), std::string::npos) << out;
}

}  // namespace
