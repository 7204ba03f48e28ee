// Locks held by another process, as a running application holds them.

#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
using std::chrono::milliseconds;

// Both commands must end their error output with this exact text. It carries the same message a
// wrong key gives, so a lock that outlasts the busy timeout cannot be told from a bad key by the
// text alone.
const std::string UNLOCK_LINE =
    "upgrade-data-check: the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";

struct Timed {
  fixtures::ProcessResult result;
  milliseconds took;
};

// std::launch::async starts the run at once; a deferred task would start only at get(), perhaps
// after the lock is gone. The clock runs inside the task, so took covers the whole process from
// start to exit.
std::future<Timed> start_tool(const std::string& command, const DataFolder& f) {
  return std::async(std::launch::async, [command, path = f.path.string()] {
    const auto start = std::chrono::steady_clock::now();
    auto result = fixtures::run_process({UDC_EXECUTABLE, command, path});
    return Timed{std::move(result), std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
  });
}

// Returns only once the helper has printed "locked", so a tool started after this call meets the
// lock.
std::unique_ptr<fixtures::Background> hold(const DataFolder& f, const std::string& mode, int ms) {
  auto holder = std::make_unique<fixtures::Background>(
      std::vector<std::string>{UDC_LOCK_HOLDER, f.path.string(), mode, std::to_string(ms)});
  EXPECT_TRUE(holder->wait_for_line("locked"));
  return holder;
}

// Opens the store itself, so call it only when no exclusive lock is held. COUNT(*) gives a row
// even when nothing matches, so [0][0] exists.
int marked_profiles(const DataFolder& f) {
  return std::stoi(fixtures::query(f, "SELECT COUNT(*) FROM connection_profiles WHERE custom_name = 'Upgrade check orders'")[0][0]);
}

TEST(Locks, ReadersShutOutPastTheBusyTimeoutCannotUnlock) {
  TempDir dir;
  const auto a = fixtures::make_app_data_folder(dir.path(), fixtures::SchemaVersion::Current, "a");
  // 7000 ms outlasts the 5000 ms busy timeout. Both tools start together: run one after the other,
  // the second would begin about 5 s in and get the store 2 s later.
  auto holder = hold(a, "exclusive", 7000);
  auto inspect = start_tool("inspect", a);
  auto seed = start_tool("seed", a);
  for (auto* run : {&inspect, &seed}) {
    const auto [r, took] = run->get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.last_error_line(), UNLOCK_LINE);
    // At least the 5000 ms timeout less 100 ms of slack, and less than the 7000 ms hold, so the
    // failure came while the lock was still there.
    EXPECT_GE(took, milliseconds(4900));
    EXPECT_LT(took, milliseconds(6900));
  }
  // The exclusive lock shuts out the count below as well, so the holder has to exit first.
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(marked_profiles(a), 0);
}

TEST(Locks, WritersShutOutWhenSeedComesToItsFirstInsert) {
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path(), fixtures::SchemaVersion::Current, "locked");
  // A seed with no lock in its way: what a run costs on this machine now.
  const auto free = fixtures::make_app_data_folder(dir.path(), fixtures::SchemaVersion::Current, "free");
  const auto [unhindered, baseline] = start_tool("seed", free).get();
  ASSERT_EQ(unhindered.status, 0) << unhindered.err;

  auto holder = hold(f, "write", 9000);
  const auto [r, took] = start_tool("seed", f).get();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A write lock lets readers in, so the store opens and the error is SQLite's own instead of the
  // unlock message.
  EXPECT_EQ(r.last_error_line(), "upgrade-data-check: SQLite error: database is locked");
  // The library does not wait here: seed already holds the read lock of its
  // transaction, and waiting for the writer, who needs that lock gone to
  // commit, could only deadlock. So it fails at once instead of after 5 s.
  EXPECT_LT(took, baseline + milliseconds(4000));
  RecordProperty("seed_write_lock_wait_ms", static_cast<int>(took.count()));
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(marked_profiles(f), 0);
}

TEST(Locks, ALockReleasedWithinTheTimeoutIsWaitedOut) {
  TempDir dir;
  const auto a = fixtures::make_app_data_folder(dir.path(), fixtures::SchemaVersion::Current, "a");
  const auto b = fixtures::make_app_data_folder(dir.path(), fixtures::SchemaVersion::Current, "b");
  // Seeded while nothing holds the store, so the later inspect runs on one that already has the
  // marked profile.
  ASSERT_EQ(fixtures::run_process({UDC_EXECUTABLE, "seed", b.path.string()}).status, 0);
  auto holder_a = hold(a, "exclusive", 1500);
  auto holder_b = hold(b, "exclusive", 1500);
  auto seed = start_tool("seed", a);
  auto inspect = start_tool("inspect", b);
  for (auto* run : {&seed, &inspect}) {
    const auto [r, took] = run->get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Lower than the 1500 ms hold, because starting the second holder and the tools uses up part
    // of the first lock's time.
    EXPECT_GE(took, milliseconds(1000));
  }
  EXPECT_EQ(marked_profiles(a), 1);
}

}  // namespace
