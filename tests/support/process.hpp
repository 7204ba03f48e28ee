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
  std::string last_error_line() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
  }
};

// Runs `argv` (argv[0] is the program) with no standard input and collects
// both output streams. With `stdout_reader_gone`, standard output is a pipe
// whose reading end is already closed. `cwd`, when not empty, is the child's
// working folder.
ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_reader_gone = false,
                          const std::filesystem::path& cwd = {});

#ifdef _WIN32
// Runs a whole command line as it is, for arguments that UTF-8 cannot carry
// (unpaired surrogates) or for a shell's own syntax, with no standard input.
ProcessResult run_command_line(std::wstring command_line, const std::filesystem::path& cwd = {});
#endif

// A child process running alongside the test, with its standard output piped.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // Reads standard output until `line` appears; false when the child ended first.
  bool wait_for_line(const std::string& line);
  // Waits for the child to end and returns its exit status.
  int wait();

 private:
#ifdef _WIN32
  void* process_ = nullptr;
  void* out_ = nullptr;
#else
  int pid_ = -1;
  int out_ = -1;
#endif
  std::string seen_;
};

}  // namespace fixtures
