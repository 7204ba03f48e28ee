// The real entry point as a Windows process (udc_shell_probe): UTF-16
// arguments, the exact bytes on the standard streams, and the exit status.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <thread>

namespace {

struct Run {
  DWORD status;
  std::string out;
  std::string err;
};

// Cuts the test's own path after its last separator, so the probe has to lie in the same folder as
// this executable.
std::wstring probe_path() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"udc_shell_probe.exe";
}

// Ends when the last writing handle of the pipe is closed. The caller must therefore have closed
// its own copy, or the loop would wait forever.
std::string drain(HANDLE pipe) {
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) bytes.append(chunk, got);
  return bytes;
}

// Runs the probe with `arguments` appended to its command line as they are.
// With close_stdout, the reading end of its standard output is closed first.
Run run_probe(const std::wstring& arguments, bool close_stdout = false) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  EXPECT_NE(CreatePipe(&out_read, &out_write, &inherit, 0), 0);
  EXPECT_NE(CreatePipe(&err_read, &err_write, &inherit, 0), 0);
  // The reading ends stay out of the child. If it inherited out_read, closing it here would not
  // break the pipe, as the child would still hold a reader.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (close_stdout) {
    CloseHandle(out_read);
    out_read = nullptr;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  // A named, writable string, because CreateProcessW may modify the command line buffer. The
  // quotes keep a probe path with spaces in one piece.
  std::wstring command_line = L"\"" + probe_path() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
  // From here only the child holds the writing ends, so its exit is what ends both drains.
  CloseHandle(out_write);
  CloseHandle(err_write);
  // The status starts with all bits set, a value no case expects, so a probe that did not start
  // cannot pass for one that exited with 0.
  Run run{~DWORD{0}, {}, {}};
  EXPECT_NE(started, 0) << "cannot start the probe, error " << GetLastError();
  if (started != 0) {
    std::string out;
    // Both pipes are read at the same time. Reading them in turn could hang: the child would block
    // on a full pipe while this side waited for the other one to end.
    std::thread reader([&] {
      if (out_read != nullptr) out = drain(out_read);
    });
    run.err = drain(err_read);
    reader.join();
    run.out = out;
    // If the child is still running after 60 s, the status read next is STILL_ACTIVE (259), which
    // no case expects either.
    WaitForSingleObject(process.hProcess, 60000);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  if (out_read != nullptr) CloseHandle(out_read);
  CloseHandle(err_read);
  return run;
}

const std::string USAGE = "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n";

TEST(WindowsProcess, ArgumentsArriveAsUtf16AndReportsEndWithOneLineFeed) {
  struct Case {
    std::wstring arguments;
    DWORD status;
    std::string out;
    std::string err;
  };
  // Arguments follow Windows rules: the quotes around "C:\Program Files\Tavrin data" go and its
  // backslashes stay, doubled only by the JSON output. For inspect, a folder ending in a backslash
  // gets no second one, while Z:/nowhere keeps its slash and is joined to the file name with a
  // backslash.
  const std::vector<Case> cases = {
      {L"seed C:\\Tavrin\\", 0, "{\"folder\":\"C:\\\\Tavrin\\\\\",\"unicode\":true}\n", ""},
      {L"seed \"C:\\Program Files\\Tavrin data\"", 0,
       "{\"folder\":\"C:\\\\Program Files\\\\Tavrin data\",\"unicode\":true}\n", ""},
      {L"seed \\\\server\\share\\caf\u00e9", 0, "{\"folder\":\"\\\\\\\\server\\\\share\\\\caf\xC3\xA9\",\"unicode\":true}\n",
       ""},
      // An unpaired surrogate in the folder: accepted, passed on unchanged, shown as U+FFFD.
      {std::wstring(L"seed C:\\d") + wchar_t(0xD800) + L"x", 0,
       "{\"folder\":\"C:\\\\d\xEF\xBF\xBDx\",\"unicode\":false}\n", ""},
      // An unpaired surrogate in the command word: it matches nothing.
      {std::wstring(L"seed") + wchar_t(0xDC00) + L" C:\\d", 2, "", USAGE},
      {L"Seed C:\\d", 2, "", USAGE},
      {L"seed", 2, "", USAGE},
      {L"seed a b", 2, "", USAGE},
      {L"inspect Z:\\nowhere\\", 1, "", "upgrade-data-check: Z:\\nowhere\\tavrin-metadata.sqlite3 does not exist\n"},
      {L"inspect Z:/nowhere", 1, "", "upgrade-data-check: Z:/nowhere\\tavrin-metadata.sqlite3 does not exist\n"},
      {std::wstring(L"inspect Z:\\no") + wchar_t(0xDFFF), 1, "",
       "upgrade-data-check: Z:\\no\xEF\xBF\xBD\\tavrin-metadata.sqlite3 does not exist\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_probe(c.arguments);
    // Comes after the run because the trace shows what the probe printed.
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);  // exact bytes: "\n", never "\r\n"
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(WindowsProcess, AClosedPipeEndsWithStatus101) {
  const auto run = run_probe(L"seed C:\\Tavrin", /*close_stdout=*/true);
  EXPECT_EQ(run.status, 101U);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message, the reason for
  // the failure, open.
  EXPECT_EQ(run.err.rfind("failed printing to stdout: ", 0), 0U) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

}  // namespace
