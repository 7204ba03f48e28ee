/* Test-only stand-in for bcrypt.dll, planted where a DLL must never be taken
   from: loading it leaves a marker file at the path named by
   UDC_MARKER_FILE, and its "random" bytes are all 0x42, so a test sees both
   the load and whether the tool used what it returned. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"UDC_MARKER_FILE", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }
  return TRUE;
}

__declspec(dllexport) LONG WINAPI BCryptGenRandom(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags) {
  (void)algorithm;
  (void)flags;
  for (ULONG i = 0; i < size; ++i) buffer[i] = 0x42;
  return 0;
}
