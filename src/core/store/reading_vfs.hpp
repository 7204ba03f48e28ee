#pragma once

// A file layer for connections that only read: the library's default one,
// except that it creates no file beside the store. A store in WAL mode makes
// the default layer create its -wal and -shm for any reader, and a read-only
// one can never remove them again.
//   - A -wal that is not there reads as an empty log.
//   - An existing -wal is opened for reading only.
//   - Without a -shm, the log's index lives in this process's memory. No
//     other process can be using the log then: one that shares it keeps a
//     -shm, and one that does not holds the store's exclusive lock.
//   - An existing -shm is shared as the default layer shares it.
//   - It removes and truncates nothing: the library deletes a -wal or a
//     journal beside an empty store, and a reader must leave them.
//   - It opens regular files only, and finds that out without opening:
//     a -wal, journal or -shm that is a FIFO, a folder or a device fails the
//     read at once instead of waiting for a writer.

namespace store {

// The layer's name for the library's open call; registered on first use.
// Null when it could not be registered.
const char* reading_vfs();

}  // namespace store
