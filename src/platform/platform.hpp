#pragma once

// Everything the tool asks of the operating system, behind one header.
// platform_posix.cpp and platform_windows.cpp implement it for each system;
// utf8.cpp and portable.cpp are shared by all.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

#ifdef _WIN32
using OsChar = wchar_t;
#else
using OsChar = char;
#endif
using OsString = std::basic_string<OsChar>;
using OsStringView = std::basic_string_view<OsChar>;

// ---- Process -------------------------------------------------------------

// Arguments as the system hands them, in order; element 0 is the program.
std::vector<OsString> arguments(int argc, OsChar** argv);

// Readies the process before it reads anything: a vanished reader becomes a
// failed write instead of a death by signal, and on Windows every DLL loaded
// later comes from System32 only. The error says what could not be set; the
// process must stop then, before it reads a key.
std::expected<void, std::string> init_process();

enum class Stream { Out, Err };

// Writes all bytes, unbuffered. The error is the system's reason.
std::expected<void, std::string> write_all(Stream stream, std::string_view bytes);

// ---- Text ----------------------------------------------------------------

// The UTF-8 form of a system string, or nothing when it is not valid Unicode.
std::optional<std::string> to_utf8(OsStringView text);

// The UTF-8 form for messages: every part that is not valid Unicode becomes U+FFFD.
std::string to_display(OsStringView text);

// A system string from ASCII or UTF-8 text (file names, test literals).
OsString from_utf8(std::string_view text);

// ---- Paths ---------------------------------------------------------------

// The folder, a separator unless it is empty or already ends with one, the name.
OsString join_path(OsStringView folder, std::string_view file_name);

// ---- Files ---------------------------------------------------------------

enum class ReadFailure { NotFound, Other };

// Reads the file at `path` into `buffer`, at most buffer.size() bytes, and
// returns how many it read. Anything but a regular file (a folder, a FIFO,
// a device) is ReadFailure::Other and is never read from, so it cannot block.
std::expected<std::size_t, ReadFailure> read_file_head(OsStringView path, std::span<std::byte> buffer);

// Whether `path` names an existing regular file, following links.
bool is_regular_file(OsStringView path);

// Whether `path` names something that exists but is not a regular file (a
// folder, a FIFO, a device), following links; found without opening it, so
// it cannot block.
bool is_other_than_file(OsStringView path);

// ---- Randomness and secrets ---------------------------------------------

// Fills `out` from the system's cryptographic random source.
bool fill_random(std::span<std::byte> out);

// A random version-4 UUID in its 36-character lower-case hyphenated form,
// or nothing when the random source fails.
std::optional<std::string> new_uuid_v4();

// Overwrites with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors() noexcept;

// ---- UTF-8 (portable) ----------------------------------------------------

struct Utf8Error {
  std::size_t valid_up_to;               // length of the longest valid prefix
  std::optional<std::size_t> error_len;  // maximal invalid subpart; none when the text ends inside a sequence
};

// Nothing when `bytes` is valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- UTF-16 (portable) ---------------------------------------------------
// Windows strings are UTF-16 code units that need not pair up. These take
// each wchar_t as one 16-bit unit, whatever the width of wchar_t.

// The UTF-8 form, or nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8(std::wstring_view units);

// The UTF-8 form with each unpaired surrogate shown as U+FFFD.
std::string utf16_to_utf8_lossy(std::wstring_view units);

// UTF-16 units from UTF-8; each maximal invalid subpart becomes U+FFFD.
std::wstring utf8_to_utf16(std::string_view bytes);

// How many units of `units` to write at once, at most `limit` (at least 2),
// so that a surrogate pair is never split between two writes.
std::size_t console_chunk_length(std::wstring_view units, std::size_t limit);

}  // namespace platform
