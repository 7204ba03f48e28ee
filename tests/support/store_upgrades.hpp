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
// frame whose page a later frame writes again, which no reader then reads.
void damage_superseded_wal_frame(const DataFolder& folder);

// Leaves an index one write behind its table, as a crash under
// journal_mode=OFF can: each page an authentic old or new version.
void leave_index_behind_its_table(const DataFolder& folder);

// Leaves the store and a hot journal as a crash in the middle of a commit
// leaves them: pages of an uncommitted transaction written to the store file,
// the journal with their old contents still there.
void crash_mid_commit(const DataFolder& folder);

enum class LockMode { Exclusive, Write };

// Holds a lock on the store as a running application does, calls
// `on_locked`, waits `milliseconds`, then releases it.
void hold_lock(const DataFolder& folder, LockMode mode, int milliseconds, void (*on_locked)());

}  // namespace fixtures
