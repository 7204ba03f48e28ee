// What the Windows side of the platform layer does that POSIX cannot show:
// separators, drive letters and UNC paths, UTF-16 with unpaired surrogates,
// and the system's classes of file errors.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::ReadFailure;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

class TempDir {
 public:
  TempDir() {
    const auto base = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path_ = base / ("udc-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
      if (fs::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::wstring operator/(const std::wstring& name) const { return (path_ / name).wstring(); }
  std::wstring str() const { return path_.wstring(); }

 private:
  fs::path path_;
};

void write_file(const std::wstring& path, std::string_view bytes) {
  std::ofstream out(fs::path(path), std::ios::binary);
  out << bytes;
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

TEST(WindowsPaths, JoinTakesBothSeparatorsAndKeepsDriveAndUncForms) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"", L"x.db"},
      {L"data", L"data\\x.db"},
      {L"C:\\Users\\me\\AppData\\Tavrin", L"C:\\Users\\me\\AppData\\Tavrin\\x.db"},
      {L"C:\\Tavrin\\", L"C:\\Tavrin\\x.db"},
      {L"C:/Tavrin/", L"C:/Tavrin/x.db"},
      {L"C:\\", L"C:\\x.db"},
      {L"C:", L"C:x.db"},  // the current folder of drive C, not its root
      {L"\\\\server\\share", L"\\\\server\\share\\x.db"},
      {L"\\\\server\\share\\", L"\\\\server\\share\\x.db"},
      {L"//server/share/", L"//server/share/x.db"},
      {L"\\\\?\\C:\\long\\", L"\\\\?\\C:\\long\\x.db"},
      {std::wstring{L'd', 0xD800}, std::wstring{L'd', 0xD800, L'\\', L'x', L'.', L'd', L'b'}},
  };
  for (const auto& [folder, joined] : cases) {
    EXPECT_TRUE(platform::join_path(folder, "x.db") == joined) << platform::to_display(folder);
  }
}

TEST(WindowsPaths, DisplayAndLibraryFormsOfUtf16) {
  EXPECT_EQ(platform::to_display(L"C:\\caf\u00e9\\"), "C:\\caf\xC3\xA9\\");
  EXPECT_EQ(platform::to_utf8(L"C:\\caf\u00e9\\"), "C:\\caf\xC3\xA9\\");
  const std::wstring unpaired{L'C', L':', L'\\', 0xDC00, L'x'};
  EXPECT_EQ(platform::to_display(unpaired), "C:\\" + R + "x");
  EXPECT_FALSE(platform::to_utf8(unpaired).has_value());
  EXPECT_TRUE(platform::from_utf8("tavrin-metadata.sqlite3") == L"tavrin-metadata.sqlite3");
}

TEST(WindowsFiles, ReadFileHeadTellsNotFoundApartFromEverythingElse) {
  TempDir dir;
  const auto file = dir / L"f";
  write_file(file, "hello world");
  std::array<std::byte, 5> buffer{};

  EXPECT_EQ(platform::read_file_head(file, buffer), 5U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 5), "hello");
  std::array<std::byte, 64> large{};
  EXPECT_EQ(platform::read_file_head(file, large), 11U);

  // "file not found" and "path not found" are the not-found class.
  EXPECT_EQ(platform::read_file_head(dir / L"missing", buffer).error(), ReadFailure::NotFound);
  EXPECT_EQ(platform::read_file_head(dir / L"missing\\deeper", buffer).error(), ReadFailure::NotFound);
  EXPECT_EQ(platform::read_file_head(dir.str() + L"/missing/deeper", buffer).error(), ReadFailure::NotFound);

  // A folder: the system answers "access denied".
  {
    const Handle raw{CreateFileW(dir.str().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_EQ(raw.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(platform::read_file_head(dir.str(), buffer).error(), ReadFailure::Other);

  // A file that another handle holds without sharing: a sharing violation.
  {
    const Handle exclusive{CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    ASSERT_NE(exclusive.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::read_file_head(file, buffer).error(), ReadFailure::Other);
  }
  EXPECT_EQ(platform::read_file_head(file, buffer), 5U);

  // Devices are never read from: NUL and CON would give nothing or block.
  EXPECT_EQ(platform::read_file_head(L"NUL", buffer).error(), ReadFailure::Other);
}

TEST(WindowsFiles, ReadFileHeadNeverReadsFromAPipe) {
  const std::wstring name = L"\\\\.\\pipe\\udc-test-" + std::to_wstring(GetCurrentProcessId());
  const Handle server{CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0,
                                       nullptr)};
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
  std::array<std::byte, 8> buffer{};
  // Nothing is ever written to the pipe: a read would wait forever.
  EXPECT_EQ(platform::read_file_head(name, buffer).error(), ReadFailure::Other);
}

TEST(WindowsFiles, RegularFileTest) {
  TempDir dir;
  const auto file = dir / L"f";
  write_file(file, "x");
  EXPECT_TRUE(platform::is_regular_file(file));
  EXPECT_TRUE(platform::is_regular_file(dir.str() + L"/f"));
  EXPECT_FALSE(platform::is_regular_file(dir.str()));
  EXPECT_FALSE(platform::is_regular_file(dir / L"missing"));
  EXPECT_FALSE(platform::is_regular_file(dir / L"missing\\deeper"));
  EXPECT_FALSE(platform::is_regular_file(L"NUL"));
  // A file held without sharing still exists as a file.
  const Handle exclusive{CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_NE(exclusive.h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::is_regular_file(file));
}

TEST(WindowsFiles, RegularFileTestFollowsSymbolicLinks) {
  TempDir dir;
  const auto file = dir / L"f";
  write_file(file, "x");
  const auto link = dir / L"link";
  // Windows needs developer mode or a privilege for links; Wine 8 reports
  // success without making one. Either way there is nothing to follow.
  if (CreateSymbolicLinkW(link.c_str(), file.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0 ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system made no symbolic link";
  }
  EXPECT_TRUE(platform::is_regular_file(link));
  const auto folder_link = dir / L"folder-link";
  ASSERT_NE(CreateSymbolicLinkW(folder_link.c_str(), dir.str().c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE),
            0);
  EXPECT_FALSE(platform::is_regular_file(folder_link));
  const auto dangling = dir / L"dangling";
  ASSERT_NE(CreateSymbolicLinkW(dangling.c_str(), (dir / L"gone").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE),
            0);
  EXPECT_FALSE(platform::is_regular_file(dangling));
}

}  // namespace
