// The executable as a Windows process: UTF-16 arguments, the exact bytes on
// the standard streams, the exit status, and a process that stops when it
// cannot restrict where DLLs come from.

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "upgrade_data_check/cli.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <string>

namespace {

// Runs the executable with `arguments` appended to its command line as they are.
fixtures::ProcessResult run_tool(const std::wstring& arguments) {
  return fixtures::run_command_line(L"\"" + platform::from_utf8(UDC_EXECUTABLE) + L"\" " + arguments);
}

const std::string USAGE = "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n";

TEST(WindowsProcess, ArgumentsArriveAsUtf16AndPathsAreJoinedTheWindowsWay) {
  struct Case {
    std::wstring arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::string no_store = " does not exist\n";
  const std::vector<Case> cases = {
      {L"seed C:\\Tavrin\\", 1, "", "upgrade-data-check: C:\\Tavrin\\tavrin-metadata.sqlite3" + no_store},
      {L"seed \"C:\\Program Files\\Tavrin data\"", 1, "",
       "upgrade-data-check: C:\\Program Files\\Tavrin data\\tavrin-metadata.sqlite3" + no_store},
      {L"seed C:\\caf\u00e9\\\U0001F600", 1, "",
       "upgrade-data-check: C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80\\tavrin-metadata.sqlite3" + no_store},
      {L"seed \\\\?\\Z:\\nowhere", 1, "", "upgrade-data-check: \\\\?\\Z:\\nowhere\\tavrin-metadata.sqlite3" + no_store},
      // An unpaired surrogate in the folder: accepted, passed on unchanged, shown as U+FFFD.
      {std::wstring(L"seed C:\\d") + wchar_t(0xD800) + L"x", 1, "",
       "upgrade-data-check: C:\\d\xEF\xBF\xBDx\\tavrin-metadata.sqlite3" + no_store},
      // An unpaired surrogate in the command word: it matches nothing.
      {std::wstring(L"seed") + wchar_t(0xDC00) + L" C:\\d", 2, "", USAGE},
      {L"Seed C:\\d", 2, "", USAGE},
      {L"seed", 2, "", USAGE},
      {L"seed a b", 2, "", USAGE},
      {L"inspect Z:\\nowhere\\", 1, "", "upgrade-data-check: Z:\\nowhere\\tavrin-metadata.sqlite3" + no_store},
      {L"inspect Z:/nowhere", 1, "", "upgrade-data-check: Z:/nowhere\\tavrin-metadata.sqlite3" + no_store},
      {std::wstring(L"inspect Z:\\no") + wchar_t(0xDFFF), 1, "",
       "upgrade-data-check: Z:\\no\xEF\xBF\xBD\\tavrin-metadata.sqlite3" + no_store},
  };
  for (const auto& c : cases) {
    const auto run = run_tool(c.arguments);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);  // exact bytes: "\n", never "\r\n"
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace

namespace {

// The slot of this executable's import table through which it calls
// `function` of `dll`, found by walking the PE headers as the loader does.
void** import_slot(const char* dll, const char* function) {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + table.VirtualAddress); import->Name != 0;
       ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

// Points one import at a stand-in for as long as it lives.
class ImportSwap {
 public:
  ImportSwap(void** slot, void* stand_in) : slot_(slot), original_(*slot) { set(stand_in); }
  ImportSwap(const ImportSwap&) = delete;
  ImportSwap& operator=(const ImportSwap&) = delete;
  ~ImportSwap() { set(original_); }

 private:
  void set(void* target) {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old);
    *slot_ = target;
    VirtualProtect(slot_, sizeof(void*), old, &old);
  }
  void** slot_;
  void* original_;
};

// A Windows where the DLL search cannot be restricted.
BOOL WINAPI refuse_dll_directories(DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

TEST(WindowsProcess, StopsWithStatus101BeforeAnyCommandWhenDllLoadingCannotBeRestricted) {
  void** slot = import_slot("kernel32.dll", "SetDefaultDllDirectories");
  ASSERT_NE(slot, nullptr) << "this test program calls SetDefaultDllDirectories through no kernel32 import";
  {
    ImportSwap swap(slot, reinterpret_cast<void*>(&refuse_dll_directories));
    const auto ready = platform::init_process();
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error().find("cannot restrict DLL loading to System32 (SetDefaultDllDirectories: "),
              std::string::npos)
        << ready.error();

    bool ran = false;
    const auto command = [&ran](platform::OsStringView) -> upgrade_check::CommandResult {
      ran = true;
      return std::unexpected(upgrade_check::CoreError("not reached"));
    };
    std::wstring program = L"upgrade-data-check", word = L"inspect", folder = L"C:\\nowhere";
    wchar_t* argv[] = {program.data(), word.data(), folder.data(), nullptr};
    EXPECT_EQ(cli::run_process(3, argv, cli::Commands{command, command}), cli::EXIT_INTERNAL);
    EXPECT_FALSE(ran) << "a command ran in a process whose DLL search is not restricted";
  }
  EXPECT_TRUE(platform::init_process()) << "the real call fails once the import is restored";
}

}  // namespace
