#pragma once

// A test-only wrapper around the default VFS that counts every write, sync
// and truncate of the files the store library opens (the store, its journal,
// its WAL), and can fail one of them or kill the process just before it.

#include <string>
#include <vector>

namespace faults {

enum class Action { Off, Count, Fail, Crash };

// Registers the wrapper as the default VFS; safe to call more than once.
void install();

// From now on: count operations, and act on the one with index `target`.
void arm(Action action, int target = -1);

// While on, every store file is deleted just before the library opens it, as
// if it vanished after the tool saw it.
void vanish_on_open(bool on);

// Operations seen since the last arm(), as "write", "sync" or "truncate" with the file's kind.
const std::vector<std::string>& operations();

}  // namespace faults
