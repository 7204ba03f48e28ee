#pragma once

// A test-only wrapper around the default VFS that counts every write, sync,
// truncate and delete of the files the store library opens (the store, its
// journal, its WAL), and can fail one of them or kill the process just
// before it. It wraps whichever file layer the build has: the Unix one on
// Debian, the Windows one in the Windows build.

#include <string>
#include <vector>

namespace faults {

enum class Action { Off, Count, Fail, Crash };

// The exit status of a process killed by Action::Crash, on either system
// (128 + SIGKILL, as a shell reports it).
inline constexpr int KILLED_STATUS = 137;

// Registers the wrapper as the default VFS; safe to call more than once.
void install();

// From now on: count operations, and act on the one with index `target`.
void arm(Action action, int target = -1);

// While on, every store file is deleted just before the library opens it, as
// if it vanished after the tool saw it.
void vanish_on_open(bool on);

// Operations seen since the last arm(), as "write", "sync", "truncate" or "delete" with the file's kind.
const std::vector<std::string>& operations();

// The index of the operation that Action::Fail failed since the last arm(), or -1.
int failed_operation();

}  // namespace faults
