#include "platform/platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/windows_support.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <string>

namespace platform {

namespace {

// The process holds a store key: any DLL it loads at run time comes from
// System32 only, never from the executable's folder or the current one,
// where anyone who can write there could plant one. That covers the DLLs
// that system DLLs load in turn (advapi32's crypto provider imports
// bcrypt.dll).
bool restrict_dll_search() noexcept { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

#if defined(__GNUC__)
// Before every ordinary constructor: the stack protector's runtime seeds its
// guard from a constructor through advapi32's crypto provider, which loads
// DLLs of its own. A failure here is reported by init_process, which asks again.
__attribute__((constructor(101))) void restrict_dll_search_first() { (void)restrict_dll_search(); }
#endif

using windows::Handle;
using windows::system_message;

}  // namespace

std::expected<void, std::string> init_process() {
  if (!restrict_dll_search()) {
    const DWORD code = GetLastError();
    return std::unexpected("cannot restrict DLL loading to System32 (SetDefaultDllDirectories: " +
                           system_message(code) +
                           "); the process stops before it reads a key, since a DLL planted beside the .exe or "
                           "in the current folder could be loaded into it");
  }
  // The C runtime's stderr stays in text mode: the store library writes its
  // log lines there with fputws, which in text mode turns them into 8-bit
  // text; in binary mode they would come out as UTF-16.
  return {};
}

namespace {


// Whether an open handle is an ordinary file on a disk (not a folder, a
// pipe, a console or another device).
bool is_disk_file(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::expected<void, std::string> write_all(Stream stream, std::string_view bytes) {
  // The store library's log lines wait in the C runtime's stream; they come
  // before anything the tool writes.
  (void)std::fflush(stream == Stream::Out ? stdout : stderr);
  const HANDLE handle = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return std::unexpected(std::string("the handle is not available"));
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    // A console shows UTF-16; bytes would be read in its code page instead.
    std::wstring text = utf8_to_utf16(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(console_chunk_length(rest, 8192));
      if (WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) == 0) {
        return std::unexpected(system_message(GetLastError()));
      }
      if (written == 0) return std::unexpected(std::string("the console took nothing"));
      rest.remove_prefix(written);
    }
    return {};
  }
  // Pipes and files get the bytes exactly: UTF-8, "\n" never "\r\n".
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20U));
    if (WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0) {
      return std::unexpected(system_message(GetLastError()));
    }
    if (written == 0) return std::unexpected(std::string("the stream took nothing"));
    bytes.remove_prefix(written);
  }
  return {};
}

std::optional<std::string> to_utf8(OsStringView text) { return utf16_to_utf8(text); }

std::string to_display(OsStringView text) { return utf16_to_utf8_lossy(text); }

OsString from_utf8(std::string_view text) { return utf8_to_utf16(text); }

OsString join_path(OsStringView folder, std::string_view file_name) {
  OsString out(folder);
  const bool ends_with_separator = !out.empty() && (out.back() == L'\\' || out.back() == L'/');
  // "C:" alone is the current folder of drive C; "C:\" would be its root.
  const bool bare_drive = out.size() == 2 && out[1] == L':' &&
                          ((out[0] >= L'A' && out[0] <= L'Z') || (out[0] >= L'a' && out[0] <= L'z'));
  if (!out.empty() && !ends_with_separator && !bare_drive) out.push_back(L'\\');
  out.append(utf8_to_utf16(file_name));
  return out;
}

std::expected<std::size_t, ReadFailure> read_file_head(OsStringView path, std::span<std::byte> buffer) {
  const OsString p(path);
  const Handle file(CreateFileW(p.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    return std::unexpected(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadFailure::NotFound
                                                                                          : ReadFailure::Other);
  }
  // A console, a pipe or another device could block a read forever.
  if (!is_disk_file(file.get())) return std::unexpected(ReadFailure::Other);

  std::size_t total = 0;
  while (total < buffer.size()) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1U << 20U));
    if (ReadFile(file.get(), buffer.data() + total, want, &got, nullptr) == 0) return std::unexpected(ReadFailure::Other);
    if (got == 0) break;
    total += got;
  }
  return total;
}

bool is_regular_file(OsStringView path) {
  const OsString p(path);
  // No access rights asked and no reparse flag: links and junctions are
  // followed to what they name, and folders open too (backup semantics).
  const Handle file(CreateFileW(p.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && is_disk_file(file.get());
}

bool is_other_than_file(OsStringView path) {
  const OsString p(path);
  const Handle file(CreateFileW(p.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && !is_disk_file(file.get());
}

namespace {

using GenRandom = LONG(WINAPI*)(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags);
constexpr ULONG USE_SYSTEM_PREFERRED_RNG = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

// bcrypt.dll is not one of Windows' KnownDLLs, so importing it would make
// Windows look for it beside the executable first. It is loaded from
// System32 alone, once.
GenRandom system_gen_random() {
  static const GenRandom function = [] {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return GenRandom{nullptr};
    // Through void (*)(), the one function pointer type every other converts to without a warning.
    return reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(GetProcAddress(module, "BCryptGenRandom")));
  }();
  return function;
}

}  // namespace

bool fill_random(std::span<std::byte> out) {
  const GenRandom gen_random = system_gen_random();
  if (gen_random == nullptr) return false;
  while (!out.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    const LONG status = gen_random(nullptr, reinterpret_cast<unsigned char*>(out.data()), chunk, USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;  // any failure status is negative
    out = out.subspan(chunk);
  }
  return true;
}

unsigned usable_processors() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size == 0) return;
  SecureZeroMemory(data, size);
}

std::string windows::system_message(DWORD code) {
  std::string out;
  // English where the system has it, else the user's language. The wide form,
  // because the narrow one is in the ANSI code page, which is not UTF-8.
  for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length != 0 && text != nullptr) out = utf16_to_utf8_lossy(std::wstring_view(text, length));
    if (text != nullptr) LocalFree(text);
    if (!out.empty()) break;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

}  // namespace platform
