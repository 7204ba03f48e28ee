#pragma once

// What the pipeline's step program asks of the system beyond the tool's
// needs: its settings from the environment, its own folder, a child process
// with its output in files, a pause. child_process_posix.cpp and
// child_process_windows.cpp implement it; child_process_common.cpp is shared.

#include "platform/platform.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The variable's value, or nothing when it is not set.
std::optional<OsString> environment_variable(std::string_view name);

// The folder the running program's file is in.
std::expected<OsString, std::string> own_folder();

// The file name the system gives a program called `name` ("name.exe" on Windows).
OsString program_file_name(std::string_view name);

// Runs `program` (a path, never looked up) with `arguments`, no shell in
// between; its standard output and standard error go to the two files,
// created or emptied first, and its standard input is empty. Waits for it and
// gives its exit status; a POSIX child killed by a signal gives 128 + the
// signal, as shells report it. The error says what could not be done.
std::expected<int, std::string> run_program(OsStringView program, std::span<const OsString> arguments,
                                            OsStringView out_file, OsStringView err_file);

void sleep_seconds(unsigned seconds);

// The machine's name, for a report's host; "localhost" when it has none.
std::string host_name();

// One argument as Windows' command-line parsers (CommandLineToArgvW and the
// C runtime's) read it back unchanged: quoted when it is empty or holds a
// blank or a quote, with the backslashes before a quote, and at the end,
// doubled.
std::wstring windows_command_line_argument(std::wstring_view argument);

}  // namespace platform
