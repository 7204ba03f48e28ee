/*
 * Implements the same helpers with Win32 calls on UTF-16 strings. run_program opens the child's
 * three streams as inheritable handles, names them in an attribute list, builds one quoted command
 * line, then starts the child and waits for its exit code. The Handle objects close what they hold
 * on every return, while the attribute list is deleted by hand.
 */
#include "platform/child_process.hpp"

#include "platform/windows_support.hpp"

#include <vector>

namespace platform {
namespace {

using windows::Handle;

std::string system_message(DWORD code) { return windows::system_message(code) + " (error " + std::to_string(code) + ")"; }

// A file the child inherits: created or emptied for writing, or the empty input.
HANDLE inheritable(const std::wstring& path, bool write) {
  // The handle itself must be inheritable, or it could not be put in the child's handle list.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::optional<OsString> environment_variable(std::string_view name) {
  const std::wstring wide = utf8_to_utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A result of 0 means either an unset or an empty variable, and only the last error tells them
    // apart, so an older error must be cleared first.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return OsString();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    // When the buffer is too small, `n` is the size needed, terminator included. A value of 300
    // characters gives 301 here, then 300 on the next pass. The loop also copes with a value that
    // grows in between.
    value.resize(n);
  }
}

std::expected<OsString, std::string> own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(system_message(GetLastError()));
    // A cut-off path gives exactly the buffer's size, so only a smaller result is complete;
    // otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

OsString program_file_name(std::string_view name) { return utf8_to_utf16(name) + L".exe"; }

std::expected<int, std::string> run_program(OsStringView program, std::span<const OsString> arguments,
                                            OsStringView out_file, OsStringView err_file) {
  const Handle in(inheritable(L"NUL", false));
  if (!in.valid()) return std::unexpected("cannot open NUL: " + system_message(GetLastError()));
  const Handle out(inheritable(std::wstring(out_file), true));
  if (!out.valid()) return std::unexpected("cannot write " + to_display(out_file) + ": " + system_message(GetLastError()));
  const Handle err(inheritable(std::wstring(err_file), true));
  if (!err.valid()) return std::unexpected("cannot write " + to_display(err_file) + ": " + system_message(GetLastError()));

  // Only these three handles reach the child, whatever else is inheritable.
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(system_message(GetLastError()));
  // The list keeps a pointer to this array, not a copy, so the array must live until the list is
  // deleted.
  HANDLE handles[] = {in.get(), out.get(), err.get()};
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                sizeof handles, nullptr, nullptr) != 0;
  // Saved at once, since deleting the list may overwrite the last error; `start_error` below is
  // taken early for the same reason.
  const DWORD list_error = GetLastError();
  if (!listed) {
    DeleteProcThreadAttributeList(attributes);
    return std::unexpected(system_message(list_error));
  }

  // The child gets one string, with the program as its first argument. An argument `a b` is added
  // as `"a b"`, so the child's parser sees it as one.
  std::wstring line = windows_command_line_argument(program);
  for (const auto& a : arguments) line += L" " + windows_command_line_argument(a);
  STARTUPINFOEXW startup{};
  // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT
  // below; without that flag the handle list would not be used.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const std::wstring application(program);
  // The program is passed on its own, so no search path is consulted, and the line goes in as a
  // writable buffer because CreateProcessW may change it. Inheritance must be TRUE for the listed
  // handles to be passed on.
  const bool started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                                      &process) != 0;
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected(system_message(start_error));
  const Handle child(process.hProcess);
  const Handle thread(process.hThread);
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected("cannot wait for it: " + system_message(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) return std::unexpected(system_message(GetLastError()));
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  return static_cast<int>(code);
}

void sleep_seconds(unsigned seconds) { Sleep(seconds * 1000U); }

std::string host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Going in, `size` is the room including the terminator; coming out, it is the length without
  // it.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size) || size == 0) return "localhost";
  return utf16_to_utf8_lossy(std::wstring_view(name, size));
}

}  // namespace platform
