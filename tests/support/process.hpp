#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

struct ProcessResult {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;

  // The last line of standard error, without its line feed.
  std::string last_error_line() const;
};

// Runs `argv` (argv[0] is the program) with no standard input and collects
// both output streams. With `stdout_reader_gone`, standard output is a pipe
// whose reading end is already closed.
ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_reader_gone = false);

}  // namespace fixtures
