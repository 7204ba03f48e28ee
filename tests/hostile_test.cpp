// Hostile data folders run through the executable: every outcome is a
// catalogued message or a report, never a crash, a hang or another status.

#include "support/app_schema.hpp"
#include "support/process.hpp"
#include "support/store_upgrades.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
namespace fs = std::filesystem;

// Joined in front of each expected message below; the comparisons are exact, so the space after
// the colon counts.
const std::string PREFIX = "upgrade-data-check: ";
const std::string UNLOCK = "the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";
const std::string UNVERIFIED =
    "the store does not open with metadata.bootstrap: Tavrin's encrypted local data could not be verified.";

// The += appends to the file name itself and adds no separator, so "-wal" names a sibling of the
// store; the / operator would name an entry inside it.
fs::path beside(const DataFolder& f, const std::string& suffix) { return fs::path(f.store()) += suffix; }

// Expected for more than an absent store: a folder, FIFO, link loop or dangling link in its place
// gets the same wording.
std::string store_missing(const DataFolder& f) { return f.store().string() + " does not exist"; }
// Expected only when following the key path finds nothing: the file is removed, or is a link whose
// target is gone. A folder, FIFO or link loop there gives key_invalid instead.
std::string key_missing(const DataFolder& f) {
  return f.key_file().string() +
         " does not exist; the store is keychain-secured, and this check needs a data folder a fresh install created";
}
std::string key_invalid(const DataFolder& f) { return f.key_file().string() + " is not a valid bootstrap key file"; }

// The file has to go first, since create_directory does not replace a regular file.
void replace_with_folder(const fs::path& p) { fs::remove(p); fs::create_directory(p); }
#ifndef _WIN32
// mkfifo fails on an existing path, hence the remove, which is harmless when nothing is there, as
// for -wal. A failed ASSERT_EQ returns from this helper only; the calling test runs on.
void replace_with_fifo(const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }
// The link points at itself, so resolving it ends in an error rather than at a file or at a
// missing target.
void replace_with_loop(const fs::path& p) { fs::remove(p); fs::create_symlink(p, p); }
void replace_with_dangling_link(const fs::path& p) { fs::remove(p); fs::create_symlink(p.string() + ".gone", p); }
#endif
void replace_with_noise(const fs::path& p, std::size_t size) { fixtures::write_file(p, fixtures::random_bytes(size)); }

// The message is a function because its paths lie in a temporary folder that does not exist yet
// when the table is built.
struct Case {
  std::string what;
  std::function<void(const DataFolder&)> damage;
  std::function<std::string(const DataFolder&)> message;  // the error line without prefix
};

TEST(HostileFolders, EveryOutcomeIsACataloguedMessage) {
  // These two messages contain no path, so the folder is ignored.
  const auto unlock = [](const DataFolder&) { return UNLOCK; };
  const auto unverified = [](const DataFolder&) { return UNVERIFIED; };
  const std::vector<Case> cases = {
      // What the library opens beside the store is a regular file, or the
      // store cannot be verified; found at once, never waited on.
      {"-wal is a folder", [](const DataFolder& f) { fs::create_directory(beside(f, "-wal")); }, unverified},
      {"-journal is a folder", [](const DataFolder& f) { fs::create_directory(beside(f, "-journal")); }, unverified},
      {"-shm is a folder beside a -wal",
       [](const DataFolder& f) {
         // The WAL-mode write comes first, while the -shm path is still free for the library to
         // use; only then does the folder take that place.
         fixtures::exit_in_wal_mode(f, "CREATE TABLE notes(body TEXT)", false);
         fs::create_directory(beside(f, "-shm"));
       },
       unverified},
      {"store is a folder", [](const DataFolder& f) { replace_with_folder(f.store()); }, store_missing},
      {"key file is a folder", [](const DataFolder& f) { replace_with_folder(f.key_file()); }, key_invalid},
      {"no key file", [](const DataFolder& f) { fs::remove(f.key_file()); }, key_missing},
#ifndef _WIN32
      {"store is a FIFO", [](const DataFolder& f) { replace_with_fifo(f.store()); }, store_missing},
      {"store is a link loop", [](const DataFolder& f) { replace_with_loop(f.store()); }, store_missing},
      {"store is a dangling link", [](const DataFolder& f) { replace_with_dangling_link(f.store()); }, store_missing},
      {"key file is a FIFO without a writer", [](const DataFolder& f) { replace_with_fifo(f.key_file()); }, key_invalid},
      {"key file is a link loop", [](const DataFolder& f) { replace_with_loop(f.key_file()); }, key_invalid},
      {"key file is a dangling link", [](const DataFolder& f) { replace_with_dangling_link(f.key_file()); }, key_missing},
      {"-wal is a FIFO without a writer", [](const DataFolder& f) { replace_with_fifo(beside(f, "-wal")); }, unverified},
      {"-journal is a FIFO without a writer", [](const DataFolder& f) { replace_with_fifo(beside(f, "-journal")); },
       unverified},
      {"-shm is a FIFO without a writer, beside a -wal",
       [](const DataFolder& f) {
         fixtures::exit_in_wal_mode(f, "CREATE TABLE notes(body TEXT)", false);
         // Unlike a bare create call, this also clears a -shm left behind by the step above.
         replace_with_fifo(beside(f, "-shm"));
       },
       unverified},
#endif
#ifdef _WIN32
      // The byte is a first page that fails authentication.
      {"store of 1 byte", [](const DataFolder& f) { replace_with_noise(f.store(), 1); }, unlock},
#else
      // The library's POSIX file layer reports a 1-byte file as empty, and an
      // empty store verifies; the commands then miss the application's tables.
      {"store of 1 byte", [](const DataFolder& f) { replace_with_noise(f.store(), 1); },
       [](const DataFolder&) { return std::string("SQLite error: no such table: connection_profiles"); }},
#endif
      {"store of 512 bytes", [](const DataFolder& f) { replace_with_noise(f.store(), 512); }, unlock},
      {"store of 4095 bytes", [](const DataFolder& f) { replace_with_noise(f.store(), 4095); }, unlock},
      {"store of 4097 bytes", [](const DataFolder& f) { replace_with_noise(f.store(), 4097); }, unlock},
      // The key authenticates the pages after it: page 1 is damaged, not locked.
      {"garbage over the schema page",
       [](const DataFolder& f) {
         auto bytes = fixtures::read_file(f.store());
         const auto noise = fixtures::random_bytes(4096 - 16);
         // Keeps bytes 0 to 15 and overwrites 16 to 4095: 4080 bytes out, 4080 in. The file keeps
         // its length and everything from offset 4096 on stays intact.
         bytes.replace(16, noise.size(), noise);
         fixtures::write_file(f.store(), bytes);
       },
       unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh folder per case, but both commands share it: seed runs on what inspect left behind,
    // so inspect must not change the outcome.
    const auto f = fixtures::make_app_data_folder(dir.path());
    c.damage(f);
    for (const std::string command : {"inspect", "seed"}) {
      const auto r = fixtures::run_process({UDC_EXECUTABLE, command, f.path.string()});
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.out, "");
      // Only the last line of standard error is compared, so earlier lines would not fail the
      // case.
      EXPECT_EQ(r.last_error_line(), PREFIX + c.message(f)) << command;
    }
  }
  // The 2 stands for the two commands in the loop above; change both together.
  RecordProperty("hostile_runs", static_cast<int>(cases.size() * 2));
}

// The library deletes a -wal beside an empty store when it opens it; inspect
// refuses to, says the store cannot be verified, and leaves the -wal as it was.
TEST(HostileFolders, AnEmptyStoreBesideAWalKeepsItsWal) {
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  fixtures::write_file(f.store(), "");
  // The header is followed by the length of one WAL frame: a 24-byte frame header and a 4096-byte
  // page, 4120 random bytes.
  const std::string log = fixtures::wal_header(4096) + fixtures::random_bytes(4096 + 24);
  fixtures::write_file(beside(f, "-wal"), log);
  const auto r = fixtures::run_process({UDC_EXECUTABLE, "inspect", f.path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Compares all of standard error, so a second line would fail here.
  EXPECT_EQ(r.err, PREFIX + UNVERIFIED + "\n");
  // Fatal, because the next line reads the file.
  ASSERT_TRUE(fs::exists(beside(f, "-wal")));
  EXPECT_EQ(fixtures::read_file(beside(f, "-wal")), log);
  // Opening the store in WAL mode would normally create a -shm, so its absence shows that the log
  // was not taken up.
  EXPECT_FALSE(fs::exists(beside(f, "-shm")));
  EXPECT_EQ(fs::file_size(f.store()), 0U);
}

#ifndef _WIN32
// Unreadable files need a user that the permissions apply to: root reads anything.
TEST(HostileFolders, UnreadableFiles) {
  std::vector<std::string> as_other_user;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv to drop privileges";
    // The groups are dropped along with the user, so that no membership kept from root grants
    // access to the files.
    as_other_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const auto run = [&](const std::string& command, const DataFolder& f) {
    // Copies the prefix, so that arguments from one call do not pile up in the next.
    auto argv = as_other_user;
    argv.insert(argv.end(), {UDC_EXECUTABLE, command, f.path.string()});
    return fixtures::run_process(argv);
  };

  TempDir dir;
  // The other user must be able to pass through both folders; otherwise the path, not the file's
  // own mode, would stop it.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  auto f = fixtures::make_app_data_folder(dir.path());
  fs::permissions(f.path, fs::perms::all, fs::perm_options::add);
  // Without an option, permissions replaces the whole mode: the store becomes 0600 and the key
  // file 0604.
  fs::permissions(f.store(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(f.key_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const auto probe = run("inspect", f);
  // 126 and 127 are the customary statuses for a program that cannot be executed or is not found,
  // so they say nothing about the store.
  if (probe.status == 126 || probe.status == 127) GTEST_SKIP() << "the executable cannot be run as another user here";

  // Store unreadable, key readable: the library cannot open the store.
  for (const std::string command : {"inspect", "seed"}) {
    const auto r = run(command, f);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.last_error_line(), PREFIX + "SQLite error: unable to open database file: " + f.store().string());
  }
  // Key unreadable.
  fs::permissions(f.store(), fs::perms::all);
  // The modes swap, leaving the key as the only obstacle. A key that is present but unreadable
  // counts as invalid, not missing.
  fs::permissions(f.key_file(), fs::perms::owner_read | fs::perms::owner_write);
  for (const std::string command : {"inspect", "seed"}) {
    const auto r = run(command, f);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.last_error_line(), PREFIX + key_invalid(f));
  }
  // Two loops of two commands; the probe is not counted.
  RecordProperty("unreadable_runs", 4);
}
#endif

}  // namespace
