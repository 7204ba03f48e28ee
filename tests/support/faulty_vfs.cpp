/*
 * Puts a VFS of its own in front of SQLite's default one and forwards the calls for each open file
 * to the real handle behind it. Writes, truncates, syncs and deletes pass through hit() first,
 * which logs them and decides whether they go ahead, fail or end the process. install() has to run
 * before the databases to be watched are opened, and arm() starts a new count. The state is plain
 * globals without a lock, so operations must not run concurrently.
 */
#include "support/faulty_vfs.hpp"

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace faults {
namespace {

// SQLite sees only base, which must stay the first member because the callbacks cast its address
// back to the whole struct. kind points at a string literal and is never freed.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* kind;
};

// Null until install() has run, which makes it the "already installed" flag as well.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs fault_vfs{};
sqlite3_io_methods fault_methods{};
Action action = Action::Off;
// Indexes start at 0, so -1 matches no operation.
int target = -1;
int failed = -1;
std::vector<std::string> seen;
bool vanish = false;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// Ends the process at once, as a power cut or a kill would: no destructor,
// no flush, no unlock.
[[noreturn]] void die_now() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), KILLED_STATUS);
#else
  std::raise(SIGKILL);
#endif
  // Reached only if the kill above came back; it keeps the [[noreturn]] promise.
  std::abort();
}

// Counts an operation; true when it must fail.
bool hit(const char* what, const char* kind) {
  if (action == Action::Off) return false;
  // The log's length before the push is this operation's index, so the first one after arm() is
  // number 0.
  const int index = static_cast<int>(seen.size());
  seen.push_back(std::string(what) + " " + kind);
  if (index != target) return false;
  if (action == Action::Crash) {
    // Named before dying, so that the test can check that this is the point
    // its own count calls `target`, and not one that a drifted run reached.
    std::fprintf(stderr, "killed before operation %d: %s\n", index, seen.back().c_str());
    std::fflush(stderr);
    die_now();
  }
  if (action != Action::Fail) return false;
  // Later operations get higher indexes, so one arm() fails a single operation and whatever SQLite
  // does to recover goes through.
  failed = index;
  return true;
}
bool hit(sqlite3_file* f, const char* what) { return hit(what, reinterpret_cast<FaultFile*>(f)->kind); }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return real_of(f)->pMethods->xRead(real_of(f), buf, n, off); }
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // Returns before the real call, so a failed write leaves the file untouched.
  if (hit(f, "write")) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (hit(f, "truncate")) return SQLITE_IOERR_TRUNCATE;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (hit(f, "sync")) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return real_of(f)->pMethods->xFetch(real_of(f), off, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

const char* kind_of(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return "store";
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return "journal";
  if (flags & SQLITE_OPEN_WAL) return "wal";
  return "other";
}

// A deleted file's kind, from its name: the library deletes journals and WALs by name.
const char* kind_of_name(const char* name) {
  // A string_view must not be built from a null pointer, so a missing name becomes an empty one
  // and counts as "other".
  const std::string_view n = name != nullptr ? name : "";
  if (n.ends_with("-journal")) return "journal";
  if (n.ends_with("-wal")) return "wal";
  return "other";
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (hit("delete", kind_of_name(name))) return SQLITE_IOERR_DELETE;
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  // The real handle lies directly behind the wrapper, in the room that install() asks for through
  // szOsFile.
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  wrapper->kind = kind_of(flags);
  // Temporary files may come without a name, hence the null test. Only the main database is
  // removed, so its journal or WAL stays.
  if (vanish && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) std::remove(name);
  const int rc = real_vfs->xOpen(real_vfs, name, wrapper->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. Copying the real
  // handle's state makes sure that it is closed exactly when it needs to be.
  wrapper->base.pMethods = wrapper->real->pMethods != nullptr ? &fault_methods : nullptr;
  return rc;
}

}  // namespace

void install() {
  // After the first call the default VFS is the wrapper itself; wrapping it again would make
  // x_open call itself without end.
  if (real_vfs != nullptr) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  // Starts as a copy, so every entry not replaced below still runs the real VFS's own function.
  fault_vfs = *real_vfs;
  fault_vfs.zName = "faulty";
  fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
  fault_vfs.xOpen = x_open;
  fault_vfs.xDelete = x_delete;
  // Version 3 tells SQLite that the shared-memory and fetch methods exist, so the forwards rely on
  // the wrapped file having them.
  fault_methods = sqlite3_io_methods{3,          x_close,       x_read,      x_write,        x_truncate,   x_sync,
                                     x_file_size, x_lock,        x_unlock,    x_check_reserved, x_file_control,
                                     x_sector_size, x_device,    x_shm_map,   x_shm_lock,     x_shm_barrier,
                                     x_shm_unmap, x_fetch,       x_unfetch};
  sqlite3_vfs_register(&fault_vfs, 1);
}

void arm(Action next, int index) {
  action = next;
  target = index;
  failed = -1;
  seen.clear();
}

void vanish_on_open(bool on) { vanish = on; }

// Refers to the live log, which the next arm() empties; copy it to keep it.
const std::vector<std::string>& operations() { return seen; }

int failed_operation() { return failed; }

}  // namespace faults
