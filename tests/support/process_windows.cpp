/*
 * Starts child processes on Windows with their standard output on a pipe and gathers what they
 * write. For a run to the end, the command line goes to spawn with two fresh pipes, both are read
 * until they break, and the exit status is taken last. A Background child keeps its process and
 * pipe handles between calls, so a test can read part of its output while it runs.
 */
#include "support/process.hpp"

#include "platform/child_process.hpp"
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>
#include <thread>

namespace fixtures {

namespace {

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    line += platform::windows_command_line_argument(platform::from_utf8(arg));
  }
  return line;
}

// ReadFile fails once the last writing handle is closed, so the caller must close its own copy
// first or this blocks after the child has ended.
std::string drain(HANDLE pipe) {
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) bytes.append(chunk, got);
  return bytes;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose writing end the child inherits.
Pipe child_writes() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (CreatePipe(&pipe.read, &pipe.write, &inherit, 0) == 0) throw std::runtime_error("CreatePipe failed");
  // The child needs the writing end alone; a copy of the reading end in the child would keep the
  // pipe whole after this process closes its own.
  SetHandleInformation(pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Starts `line` with no standard input and the given output handles.
HANDLE spawn(std::wstring line, HANDLE out, HANDLE err, const std::filesystem::path& cwd) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out;
  startup.hStdError = err;
  const std::wstring folder = cwd.wstring();
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  // Wine now and then fails a start with ERROR_INTERNAL_ERROR; a second try goes through.
  for (int attempt = 0; attempt < 3 && started == FALSE; ++attempt) {
    // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
    // has to be on for the three standard handles to reach the child.
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    if (started == FALSE && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  CloseHandle(nul);
  if (started == 0) throw std::runtime_error("cannot start a process, error " + std::to_string(GetLastError()));
  CloseHandle(process.hThread);
  return process.hProcess;
}

int wait_for(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

}  // namespace

namespace {

ProcessResult run(std::wstring line, bool stdout_reader_gone, const std::filesystem::path& cwd) {
  Pipe out = child_writes();
  Pipe err = child_writes();
  if (stdout_reader_gone) {
    // Closed before the start, so the child's first write to standard output already finds no
    // reader.
    CloseHandle(out.read);
    out.read = nullptr;
  }
  HANDLE process = nullptr;
  try {
    process = spawn(std::move(line), out.write, err.write, cwd);
  } catch (...) {
    for (HANDLE h : {out.read, out.write, err.read, err.write}) {
      if (h != nullptr) CloseHandle(h);
    }
    throw;
  }
  CloseHandle(out.write);
  CloseHandle(err.write);
  ProcessResult result{};
  // The two pipes are drained at the same time: a child blocked on a full output pipe would not
  // close its error pipe, and reading them in turn could hang.
  std::thread reader([&] {
    if (out.read != nullptr) result.out = drain(out.read);
  });
  result.err = drain(err.read);
  reader.join();
  if (out.read != nullptr) CloseHandle(out.read);
  CloseHandle(err.read);
  result.status = wait_for(process);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_reader_gone,
                          const std::filesystem::path& cwd) {
  return run(command_line(argv), stdout_reader_gone, cwd);
}

ProcessResult run_command_line(std::wstring line, const std::filesystem::path& cwd) {
  return run(std::move(line), false, cwd);
}

Background::Background(const std::vector<std::string>& argv) {
  Pipe out = child_writes();
  try {
    process_ = spawn(command_line(argv), out.write, GetStdHandle(STD_ERROR_HANDLE), {});
  } catch (...) {
    CloseHandle(out.read);
    CloseHandle(out.write);
    throw;
  }
  CloseHandle(out.write);
  out_ = out.read;
}

// Waits for the child instead of killing it, so the child must end by itself.
Background::~Background() {
  if (process_ != nullptr) wait();
  if (out_ != nullptr) CloseHandle(out_);
}

// Text from earlier calls stays in seen_, so a line that has already gone by is found at once,
// without another read.
bool Background::wait_for_line(const std::string& line) {
  char buffer[256];
  while (seen_.find(line + "\n") == std::string::npos) {
    DWORD got = 0;
    if (ReadFile(out_, buffer, sizeof buffer, &got, nullptr) == 0 || got == 0) return false;
    // The helper's C runtime writes "\r\n" to a pipe.
    for (DWORD i = 0; i < got; ++i) {
      if (buffer[i] != '\r') seen_ += buffer[i];
    }
  }
  return true;
}

int Background::wait() {
  const int status = wait_for(process_);
  // wait_for has closed the handle; null keeps the destructor from waiting on it again.
  process_ = nullptr;
  return status;
}

}  // namespace fixtures
