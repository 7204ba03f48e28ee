#pragma once

// The tool's outer shell: reads the command line, runs one command, prints its
// report or error, and decides the exit status.

#include "core/upgrade_check/report.hpp"
#include "platform/platform.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERNAL = 101;

using Command = std::function<upgrade_check::CommandResult(platform::OsStringView data_folder)>;

struct Commands {
  Command seed;
  Command inspect;
};

// Where output goes; the error is the system's reason for a failed write.
class Output {
 public:
  virtual ~Output() = default;
  virtual std::expected<void, std::string> write(platform::Stream stream, std::string_view bytes) = 0;
};

// The standard streams of the process.
class ProcessOutput final : public Output {
 public:
  std::expected<void, std::string> write(platform::Stream stream, std::string_view bytes) override {
    return platform::write_all(stream, bytes);
  }
};

// Runs the tool on `args` (element 0 is the program) and returns the exit status.
int run(std::span<const platform::OsString> args, const Commands& commands, Output& output);

// The compact JSON form: no whitespace, members in byte order, UTF-8 as itself.
std::string to_compact_json(const upgrade_check::Report& report);

// The last resort for an unexpected failure: a diagnostic where possible, then 101.
int internal_failure(Output& output, std::string_view what);

// The whole process: sets it up, runs `commands` on its arguments through the
// standard streams, and turns anything unexpected into status 101.
int run_process(int argc, platform::OsChar** argv, const Commands& commands) noexcept;

}  // namespace cli
