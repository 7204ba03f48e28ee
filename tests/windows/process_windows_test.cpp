// The executable as a Windows process: UTF-16 arguments, the exact bytes on
// the standard streams, and the exit status.

#include "platform/platform.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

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
