// All or nothing under faults: every write, sync and truncate that a seed run
// makes is failed in turn, and the process is killed at each of them in turn.
// Afterwards the store verifies and holds all four marked rows or none.
// Each journal mode's points are dealt out to a few slices, each a test of its
// own, so that CTest spreads them over the cores and none runs for long.

#include "core/upgrade_check/commands.hpp"
#include "core/upgrade_check/open_store.hpp"
#include "support/app_schema.hpp"
#include "support/faulty_vfs.hpp"
#include "support/process.hpp"
#include "upgrade_data_check/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
namespace fs = std::filesystem;

class Capture final : public cli::Output {
 public:
  std::expected<void, std::string> write(platform::Stream stream, std::string_view bytes) override {
    (stream == platform::Stream::Out ? out : err).append(bytes);
    return {};
  }
  std::string out;
  std::string err;
};

struct Run {
  int status;
  std::string out;
  std::string err;
};

Run run_seed(const DataFolder& f) {
  Capture capture;
  const std::vector<platform::OsString> args{platform::from_utf8("upgrade-data-check"), platform::from_utf8("seed"),
                                             f.path.native()};
  const int status = cli::run(args, cli::Commands{upgrade_check::seed, upgrade_check::inspect}, capture);
  return {status, capture.out, capture.err};
}

enum class Journal { Rollback, Wal };

#ifdef __SANITIZE_ADDRESS__
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// The j-th chosen point belongs to slice j % SLICES. Every point, as an
// unsanitized build takes them, in ten slices keeps each test short on two
// cores; a sanitized build takes only the first and the last of each kind,
// and six slices keep one for each.
constexpr int SLICES = SANITIZED ? 6 : 10;
struct Slice {
  Journal journal;
  int index;
};
void PrintTo(const Slice& slice, std::ostream* out) {
  *out << (slice.journal == Journal::Wal ? "WAL" : "rollback journal") << ", every " << SLICES
       << "th chosen point from " << slice.index;
}

DataFolder make_template(const fs::path& parent, Journal journal) {
  auto f = fixtures::make_app_data_folder(parent, fixtures::SchemaVersion::Current, "template");
  if (journal == Journal::Wal) {
    EXPECT_EQ(fixtures::query(f, "PRAGMA journal_mode = WAL"), (std::vector<std::vector<std::string>>{{"wal"}}));
  }
  return f;
}

DataFolder copy_of(const DataFolder& from, const fs::path& to) {
  fs::copy(from.path, to, fs::copy_options::recursive);
  return {to, from.key};
}

// Opens the store afresh the way the tool does (readability probe and
// integrity check), then counts the marked rows: 0 or 4, nothing between.
int verified_marked_rows(const DataFolder& f) {
  {
    auto connection = upgrade_check::open_store(f.path.native(), upgrade_check::OpenMode::ReadWrite);
    EXPECT_TRUE(connection) << connection.error().message();
  }
  const auto rows = fixtures::query(
      f,
      "SELECT (SELECT COUNT(*) FROM workspaces WHERE name = 'Upgrade check') || ',' ||"
      " (SELECT COUNT(*) FROM environments WHERE name = 'Release') || ',' ||"
      " (SELECT COUNT(*) FROM connection_profiles WHERE custom_name = 'Upgrade check orders') || ',' ||"
      " (SELECT COUNT(*) FROM query_run_history WHERE job_id = 'upgrade-check-run')");
  if (rows.at(0).at(0) == "0,0,0,0") return 0;
  if (rows.at(0).at(0) == "1,1,1,1") return 4;
  ADD_FAILURE() << "partial marked rows: " << rows[0][0];
  return -1;
}

class AllOrNothing : public testing::TestWithParam<Slice> {
 protected:
  void SetUp() override {
    faults::install();
    template_ = make_template(dir_.path(), GetParam().journal);
    // Count the operations of a clean run first.
    const auto clean = copy_of(template_, dir_.path() / "clean");
    faults::arm(faults::Action::Count);
    const auto run = run_seed(clean);
    operations_ = faults::operations();
    faults::arm(faults::Action::Off);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(points().empty()) << "this slice would run no point: " << chosen().size() << " points chosen of "
                                   << operations_.size() << " for " << SLICES << " slices";
    ASSERT_EQ(verified_marked_rows(clean), 4);
  }
  std::string journal() const { return GetParam().journal == Journal::Wal ? "wal" : "rollback"; }
  // The points this build takes, in order.
  std::vector<int> chosen() const {
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(operations_.size()); ++i) {
      if (!SANITIZED || first_or_last_of_its_kind(i)) out.push_back(i);
    }
    return out;
  }
  // This slice's share of them: the chosen points are dealt out in turn, so
  // that every slice gets one while there are at least as many as slices.
  std::vector<int> points() const {
    const auto all = chosen();
    std::vector<int> out;
    for (auto j = static_cast<std::size_t>(GetParam().index); j < all.size(); j += SLICES) out.push_back(all[j]);
    return out;
  }
  // The sanitizer build takes the first and the last point of each kind of
  // operation on each kind of file ("write journal", "sync store", ...): every
  // error path, in the library and in ours, that a failing call can take, at
  // both ends of the run. The release build takes every point.
  bool first_or_last_of_its_kind(int i) const {
    const auto& kind = operations_[static_cast<std::size_t>(i)];
    const auto begin = operations_.begin();
    return std::find(begin, operations_.end(), kind) - begin == i ||
           operations_.rend() - std::find(operations_.rbegin(), operations_.rend(), kind) - 1 == i;
  }

  TempDir dir_;
  DataFolder template_;
  std::vector<std::string> operations_;
  int operations_failed_after_commit_ = 0;
};

TEST_P(AllOrNothing, EveryFailedWriteSyncOrTruncateRollsBack) {
  int survived = 0;
  for (const int i : points()) {
    SCOPED_TRACE("failing operation " + std::to_string(i) + ": " + operations_[static_cast<std::size_t>(i)]);
    const auto f = copy_of(template_, dir_.path() / ("fail-" + std::to_string(i)));
    faults::arm(faults::Action::Fail, i);
    const auto run = run_seed(f);
    const auto seen = faults::operations();
    const int failed = faults::failed_operation();
    faults::arm(faults::Action::Off);
    // The armed fault fired, at the operation this table names, so that a
    // run that ends with status 0 failed after the commit and did not miss
    // its fault.
    ASSERT_EQ(failed, i) << "the armed fault did not fire";
    EXPECT_EQ(seen.at(static_cast<std::size_t>(i)), operations_[static_cast<std::size_t>(i)])
        << "the fault hit another operation than the one the table names";
    // The verdict matches the store: an error and none of the rows, or (for a
    // failure after the commit, such as the WAL checkpoint when the connection
    // closes) the report and all four.
    const int rows = verified_marked_rows(f);
    if (run.status == 1) {
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("upgrade-data-check: SQLite error: ")) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(rows, 0);
      if (rows == 0) ++survived;
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out.starts_with("{\"historyJobId\":")) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(rows, 4);
      if (run.status == 0 && rows == 4) ++survived;
    }
    operations_failed_after_commit_ += run.status == 0 ? 1 : 0;
  }
  RecordProperty("fault_points_" + journal(), static_cast<int>(points().size()));
  RecordProperty("fault_points_after_commit_" + journal(), operations_failed_after_commit_);
  RecordProperty("fault_points_survived_" + journal(), survived);
}

TEST_P(AllOrNothing, KilledAtEveryWriteSyncOrTruncate) {
  int survived = 0;
  for (const int i : points()) {
    SCOPED_TRACE("killed before operation " + std::to_string(i) + ": " + operations_[static_cast<std::size_t>(i)]);
    const auto f = copy_of(template_, dir_.path() / ("kill-" + std::to_string(i)));
    const auto killed = fixtures::run_process({UDC_FAULT_CHILD, f.path.string(), std::to_string(i)});
    EXPECT_EQ(killed.status, faults::KILLED_STATUS) << "the run did not reach the operation\n" << killed.err;
    // The child counts on its own; it must have died at the operation this table names.
    const std::string named = "killed before operation " + std::to_string(i) + ": " + operations_[static_cast<std::size_t>(i)];
    EXPECT_TRUE(killed.err.find(named + "\n") != std::string::npos || killed.err.find(named + "\r\n") != std::string::npos)
        << "the child was not killed where this table says (" << named << "):\n" << killed.err;

    const int rows = verified_marked_rows(f);
    EXPECT_TRUE(rows == 0 || rows == 4);
    const auto again = run_seed(f);
    if (rows == 0) {
      EXPECT_EQ(again.status, 0) << again.err;
    } else {
      EXPECT_EQ(again.err, "upgrade-data-check: the store already holds a connection named \"Upgrade check orders\"\n");
    }
    if ((rows == 0 && again.status == 0) || (rows == 4 && again.status == 1)) ++survived;
  }
  RecordProperty("crash_points_" + journal(), static_cast<int>(points().size()));
  RecordProperty("crash_points_survived_" + journal(), survived);
}

TEST(NeverCreated, StoreThatVanishesBeforeTheOpen) {
  faults::install();
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  for (const auto mode : {upgrade_check::OpenMode::ReadOnly, upgrade_check::OpenMode::ReadWrite}) {
    fixtures::write_file(f.store(), "x");
    faults::vanish_on_open(true);
    const auto connection = upgrade_check::open_store(f.path.native(), mode);
    faults::vanish_on_open(false);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "SQLite error: unable to open database file: " + f.store().string());
    EXPECT_FALSE(fs::exists(f.store()));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator()), 1);
  }
}

std::vector<Slice> all_slices() {
  std::vector<Slice> out;
  for (const auto journal : {Journal::Rollback, Journal::Wal}) {
    for (int index = 0; index < SLICES; ++index) out.push_back({journal, index});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Journals, AllOrNothing, testing::ValuesIn(all_slices()), [](const auto& param_info) {
  return std::string(param_info.param.journal == Journal::Wal ? "Wal" : "Rollback") + "_" +
         std::to_string(param_info.param.index + 1) + "of" + std::to_string(SLICES);
});

}  // namespace
