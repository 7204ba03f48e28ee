#include "core/store/reading_vfs.hpp"

#include "platform/platform.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace store {
namespace {

sqlite3_vfs* real_vfs = nullptr;

// ---- The store file: the real one, with the log's index kept private when
// no -shm is there.

struct StoreFile {
  sqlite3_file base;  // first, so that the library's pointer is ours
  sqlite3_file* real;
  bool private_index;
  bool index_refused;  // a -shm that is not a regular file
  std::vector<std::unique_ptr<char[]>>* regions;
};

StoreFile* store_file(sqlite3_file* file) { return reinterpret_cast<StoreFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return store_file(file)->real; }

int store_close(sqlite3_file* file) {
  StoreFile* f = store_file(file);
  const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->real);
  delete f->regions;
  f->real = nullptr;
  f->regions = nullptr;
  return rc;
}
int store_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}
int store_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xWrite(real_of(file), buffer, amount, offset);
}
// A reader changes no file of the folder.
int store_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_IOERR_TRUNCATE; }
int store_sync(sqlite3_file* file, int flags) { return real_of(file)->pMethods->xSync(real_of(file), flags); }
int store_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int store_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int store_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int store_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int store_file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int store_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int store_device(sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); }

int store_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  StoreFile* f = store_file(file);
  if (f->index_refused) return SQLITE_CANTOPEN;
  if (!f->private_index) return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
  auto& regions = *f->regions;
  const auto index = static_cast<std::size_t>(region);
  if (index >= regions.size() || !regions[index]) {
    if (!extend) {
      *out = nullptr;
      return SQLITE_OK;
    }
    if (index >= regions.size()) regions.resize(index + 1);
    regions[index].reset(new (std::nothrow) char[static_cast<std::size_t>(size)]());
    if (!regions[index]) return SQLITE_NOMEM;
  }
  *out = regions[index].get();
  return SQLITE_OK;
}
int store_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  StoreFile* f = store_file(file);
  // A private index has one user, this connection: every lock is its own.
  if (f->private_index) return SQLITE_OK;
  return f->real->pMethods->xShmLock(f->real, offset, count, flags);
}
void store_shm_barrier(sqlite3_file* file) {
  StoreFile* f = store_file(file);
  if (f->private_index) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  f->real->pMethods->xShmBarrier(f->real);
}
int store_shm_unmap(sqlite3_file* file, int delete_flag) {
  StoreFile* f = store_file(file);
  if (!f->private_index) return f->real->pMethods->xShmUnmap(f->real, delete_flag);
  f->regions->clear();
  return SQLITE_OK;
}
int store_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}
int store_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, page);
}

const sqlite3_io_methods STORE_METHODS = {
    3,
    store_close,
    store_read,
    store_write,
    store_truncate,
    store_sync,
    store_file_size,
    store_lock,
    store_unlock,
    store_check_reserved,
    store_file_control,
    store_sector_size,
    store_device,
    store_shm_map,
    store_shm_lock,
    store_shm_barrier,
    store_shm_unmap,
    store_fetch,
    store_unfetch,
};

// ---- A -wal that is not there: an empty log, which is all a reader needs.

int empty_close(sqlite3_file*) { return SQLITE_OK; }
int empty_read(sqlite3_file*, void* buffer, int amount, sqlite3_int64) {
  std::memset(buffer, 0, static_cast<std::size_t>(amount));
  return SQLITE_IOERR_SHORT_READ;
}
int empty_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int empty_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int empty_sync(sqlite3_file*, int) { return SQLITE_OK; }
int empty_file_size(sqlite3_file*, sqlite3_int64* size) {
  *size = 0;
  return SQLITE_OK;
}
int empty_lock(sqlite3_file*, int) { return SQLITE_OK; }
int empty_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int empty_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int empty_sector_size(sqlite3_file*) { return 4096; }
int empty_device(sqlite3_file*) { return 0; }

const sqlite3_io_methods EMPTY_METHODS = {
    1,           empty_close,       empty_read,        empty_write,  empty_truncate,
    empty_sync,  empty_file_size,   empty_lock,        empty_lock,   empty_check_reserved,
    empty_file_control, empty_sector_size, empty_device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool exists(const char* name) {
  int found = 0;
  return real_vfs->xAccess(real_vfs, name, SQLITE_ACCESS_EXISTS, &found) == SQLITE_OK && found != 0;
}

// Only regular files are opened: opening a FIFO waits for a writer, and a
// folder or a device is no part of a store.
bool other_than_file(const std::string& name) { return platform::is_other_than_file(platform::from_utf8(name)); }

int reading_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr;
  const bool wal = (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr;
  file->pMethods = nullptr;  // until it is open, the library closes nothing
  if (name != nullptr && other_than_file(name)) return SQLITE_CANTOPEN;
  if (wal) {
    if (!exists(name)) {
      file->pMethods = &EMPTY_METHODS;
      if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
      return SQLITE_OK;
    }
    return real_vfs->xOpen(real_vfs, name, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL, out_flags);
  }
  if (!main_db) return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);

  StoreFile* f = store_file(file);
  f->base.pMethods = nullptr;  // until it is open, the library closes nothing
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
  f->regions = new (std::nothrow) std::vector<std::unique_ptr<char[]>>();
  if (f->real == nullptr || f->regions == nullptr) {
    sqlite3_free(f->real);
    delete f->regions;
    return SQLITE_NOMEM;
  }
  std::memset(f->real, 0, static_cast<std::size_t>(real_vfs->szOsFile));
  const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    delete f->regions;
    return rc;
  }
  const std::string index = std::string(name) + "-shm";
  f->index_refused = other_than_file(index);
  f->private_index = !exists(index.c_str());
  f->base.pMethods = &STORE_METHODS;
  return SQLITE_OK;
}

// A reader removes no file of the folder: the library deletes a -wal or a
// journal beside an empty store, which a reader would then have lost.
int reading_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// Everything else is the default layer's.
int reading_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int reading_full_path(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* reading_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void reading_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*reading_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void reading_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int reading_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int reading_sleep(sqlite3_vfs*, int microseconds) { return real_vfs->xSleep(real_vfs, microseconds); }
int reading_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int reading_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError != nullptr ? real_vfs->xGetLastError(real_vfs, size, out) : 0;
}
int reading_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

sqlite3_vfs* registered() {
  real_vfs = sqlite3_vfs_find(nullptr);
  if (real_vfs == nullptr || real_vfs->iVersion < 2 || real_vfs->xCurrentTimeInt64 == nullptr) return nullptr;
  static sqlite3_vfs vfs = {
      2,
      static_cast<int>(std::max<std::size_t>(sizeof(StoreFile), static_cast<std::size_t>(real_vfs->szOsFile))),
      real_vfs->mxPathname,
      nullptr,
      "udc-reading",
      nullptr,
      reading_open,
      reading_delete,
      reading_access,
      reading_full_path,
      reading_dl_open,
      reading_dl_error,
      reading_dl_sym,
      reading_dl_close,
      reading_randomness,
      reading_sleep,
      reading_current_time,
      reading_last_error,
      reading_current_time_int64,
      nullptr,
      nullptr,
      nullptr,
  };
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* reading_vfs() {
  static sqlite3_vfs* const vfs = registered();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace store
