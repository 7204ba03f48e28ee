#pragma once

// What a newer build can do to the store itself, rather than to its rows:
// each is done as a real build would do it, through the store library
// (re-keying, exporting with other settings), except where damage is the point.

#include "support/fixtures.hpp"

#include <string_view>

namespace fixtures {

// Re-keys the store with a new random key; with `write_key_file`, the new key
// replaces the old one in the key file (written aside, then renamed over it).
void rekey_store(const DataFolder& folder, bool write_key_file);

// Re-encrypts the store with the same key and another page size and fewer
// key-derivation iterations.
void reencrypt_with_other_settings(const DataFolder& folder);

// Replaces the store with a plain, unencrypted copy.
void decrypt_store(const DataFolder& folder);

// Overwrites the second half of the last page, as a write torn by a crash leaves it.
void tear_last_page(const DataFolder& folder);

// Cuts the last page of the store file in half.
void cut_last_page(const DataFolder& folder);

// Runs `sql` in WAL mode and exits as a build killed before its last close
// does: the committed frames stay in the -wal, no checkpoint copies them back,
// and the -shm is left beside it only with `keep_shm`.
void exit_in_wal_mode(const DataFolder& folder, std::string_view sql, bool keep_shm);

// Cuts the store file by its last page, whole.
void cut_whole_last_page(const DataFolder& folder);

// Leaves the store in WAL mode with committed frames that no checkpoint has
// copied back, as a build that exits in WAL mode does, and flips a byte in a
// frame of a page that two frames hold: the newest, which every reader
// reads, or the older, which none does. The log's checksums are written anew,
// so that its recovery keeps every frame and authentication alone can tell.
enum class WalFrame { Newest, Superseded };
void damage_wal_frame(const DataFolder& folder, WalFrame which);

// Exits in WAL mode with one more transaction, whose commit frame lost its
// second half in a crash; the -shm is left beside it only with `keep_shm`.
void tear_wal_commit(const DataFolder& folder, bool keep_shm);

// Writes a row with the store's chunk size set to 1 MiB, as an application
// that grows its store in chunks does: zeros past the database's last page.
void grow_in_chunks(const DataFolder& folder);

// Extends the store file to `size` bytes, sparse: zeros past its last page.
void extend_sparse(const DataFolder& folder, std::uintmax_t size);

// Re-keys the store in WAL mode, writes the new key file, and exits before
// any checkpoint: the log holds every page under the new key, the main file
// under the old one.
void rekey_in_wal_before_checkpoint(const DataFolder& folder);

// A write-ahead log header alone: its magic number, `version`, `page_size`,
// random salts and its checksum.
std::string wal_header(std::uint32_t page_size, std::uint32_t version = 3007000);

// Gives the -wal's header another format version, its checksums written anew.
void set_wal_version(const DataFolder& folder, std::uint32_t version);

// The application's own collation `app_natural` and function `app_fold`, as
// it registers them on every connection; false when the library refuses them.
bool register_app_functions(sqlite3* db);

// A table of the application's that needs them: an index under the
// collation, an index on the function, and a CHECK that calls it.
inline constexpr std::string_view APP_NOTES_SQL =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, CHECK (app_fold(title) IS NOT NULL));"
    "CREATE INDEX notes_natural ON notes(title COLLATE app_natural);"
    "CREATE INDEX notes_folded ON notes(app_fold(title));";

// Adds that table with rows; with `break_its_btree`, the first index's root
// is put back as it was before the index grew, which leaves its other pages
// unreferenced.
void index_with_app_collation(const DataFolder& folder, bool break_its_btree);

// Overwrites the second half of the -wal's last frame, as a crash in the
// middle of writing a commit frame leaves it.
void tear_last_wal_frame(const fs::path& wal);

// Leaves an index one write behind its table, as a crash under
// journal_mode=OFF can: each page an authentic old or new version.
void leave_index_behind_its_table(const DataFolder& folder);

// Leaves the store and a hot journal as a crash in the middle of a commit
// leaves them: pages of an uncommitted transaction written to the store file,
// the journal with their old contents still there.
void crash_mid_commit(const DataFolder& folder);

// Damage that the structure check cannot see, one byte flipped where nothing
// it reads depends on it, on each kind of page the verdict judges: a
// free-list leaf; the unused end of a pointer-map page (the store converted
// to auto_vacuum first); a table row's text in the main file; and the same in
// a page whose newest version is a frame of the -wal (the log's checksums
// written anew, so that authentication alone can tell). Without `flip`, the
// store is prepared the same way and left sound.
enum class HiddenDamage { FreeListLeaf, PointerMapPage, TextInMainFile, TextInWalFrame };
void hide_damage(const DataFolder& folder, HiddenDamage where, bool flip);

enum class LockMode { Exclusive, Write };

// Holds a lock on the store as a running application does, calls
// `on_locked`, waits `milliseconds`, then releases it.
void hold_lock(const DataFolder& folder, LockMode mode, int milliseconds, void (*on_locked)());

}  // namespace fixtures
