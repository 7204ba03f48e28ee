/* Test-only: starts the command line in UDC_COMMAND_LINE exactly as written,
   as CreateProcess receives it on Windows, and returns its exit status. Wine's
   launcher would quote the arguments of a Unix caller by C runtime rules,
   which cmd does not share, so the line travels beside them. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  static wchar_t line[32768];
  const DWORD length = GetEnvironmentVariableW(L"UDC_COMMAND_LINE", line, 32768);
  if (length == 0 || length >= 32768) {
    fputs("run_command_line: UDC_COMMAND_LINE is unset, empty or too long\n", stderr);
    return 125;
  }
  SetEnvironmentVariableW(L"UDC_COMMAND_LINE", NULL);
  STARTUPINFOW startup = {.cb = sizeof startup};
  PROCESS_INFORMATION process;
  /* Wine on a busy machine now and then fails to start a process with
     ERROR_INTERNAL_ERROR, which Windows never gives for a command line; no
     process started, so trying again runs the line once. */
  BOOL started = FALSE;
  DWORD error = 0;
  for (int attempt = 1; attempt <= 5 && !started; ++attempt) {
    started = CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process);
    error = started ? 0 : GetLastError();
    if (!started && error != ERROR_INTERNAL_ERROR) break;
    if (!started) Sleep(200);
  }
  if (!started) {
    fprintf(stderr, "run_command_line: CreateProcess failed with error %lu\n", error);
    return 125;
  }
  DWORD status = 125;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return (int)status;
}
