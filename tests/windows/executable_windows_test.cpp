// What only the Windows executable can show: the store library's log lines
// on standard error, and an OpenSSL that loads nothing at run time.

#include "platform/platform.hpp"
#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using fixtures::DataFolder;
using fixtures::TempDir;
namespace fs = std::filesystem;

const std::string UNLOCK_LINE =
    "upgrade-data-check: the store does not open with metadata.bootstrap: Tavrin could not unlock its encrypted local data.";

fixtures::ProcessResult tool(const std::string& command, const DataFolder& f) {
  return fixtures::run_process({UDC_EXECUTABLE, command, f.path.string()});
}

std::vector<std::string> lines(std::string text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(WindowsExecutable, LibraryLogLinesAreTextAndComeBeforeTheErrorLine) {
  struct Case {
    std::string what;
    std::function<void(const DataFolder&)> damage;
  };
  const std::vector<Case> cases = {
      {"a store keyed with another key",
       [](const DataFolder& f) { fixtures::write_file(f.key_file(), fixtures::bootstrap_bytes(fixtures::other_key(f.key))); }},
      {"a file that is not a store",
       [](const DataFolder& f) {
         fs::remove(f.store());
         fixtures::create_plain_database(f.store());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto f = fixtures::make_app_data_folder(dir.path());
    c.damage(f);
    for (const std::string command : {"inspect", "seed"}) {
      const auto r = tool(command, f);
      SCOPED_TRACE(command + "\n" + r.err);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Readable 8-bit text: no NUL (as UTF-16 would have) and no other control character.
      EXPECT_TRUE(std::ranges::all_of(r.err, [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte >= 0x20U || ch == '\n' || ch == '\r' || ch == '\t';
      }));
      const auto all = lines(r.err);
      ASSERT_GE(all.size(), 2U) << "the library's log lines are missing";
      EXPECT_EQ(all.back(), UNLOCK_LINE);  // the last line, after every log line
      EXPECT_EQ(std::ranges::count(all, UNLOCK_LINE), 1);
      EXPECT_EQ(r.err.back(), '\n');
    }
  }
}

void set_variable(const wchar_t* name, const fs::path& value) {
  ASSERT_NE(SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str()), 0);
}

// A configuration that, if OpenSSL read it, would load the marker DLL as a
// provider module and as an engine.
std::string configuration_loading(const fs::path& dll) {
  const std::string path = dll.generic_string();
  return "openssl_conf = init\n"
         "[init]\nproviders = providers\nengines = engines\n"
         "[providers]\nmarker = marker_provider\n"
         "[marker_provider]\nmodule = " + path + "\nactivate = 1\n"
         "[engines]\nmarker = marker_engine\n"
         "[marker_engine]\ndynamic_path = " + path + "\nengine_id = marker\ninit = 1\n";
}

TEST(WindowsExecutable, LoadsNoOpenSslConfigurationModuleOrDll) {
  if (std::string_view(UDC_OPENSSL_DIR).empty()) GTEST_SKIP() << "only the cross-build's own OpenSSL is known to load nothing";
  TempDir dir;
  const fs::path dll = UDC_MARKER_DLL;
  const fs::path marker = dir.path() / "loaded";
  set_variable(L"UDC_MARKER_FILE", marker);

  // Control: the DLL leaves its marker whenever something loads it.
  HMODULE loaded = LoadLibraryW(dll.c_str());
  ASSERT_NE(loaded, nullptr) << "cannot load " << dll.string();
  FreeLibrary(loaded);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  // One configuration where OpenSSL looks by default, one named by OPENSSL_CONF,
  // and the module and engine folders pointed at the DLL's.
  const fs::path compiled_in = fs::path(UDC_OPENSSL_DIR) / "openssl.cnf";
  std::error_code error;
  fs::create_directories(compiled_in.parent_path(), error);
  if (error) GTEST_SKIP() << "cannot write " << compiled_in.string() << " (needs the rights to write there)";
  fixtures::write_file(compiled_in, configuration_loading(dll));
  const fs::path named = dir.path() / "openssl.cnf";
  fixtures::write_file(named, configuration_loading(dll));
  set_variable(L"OPENSSL_CONF", named);
  set_variable(L"OPENSSL_MODULES", dll.parent_path());
  set_variable(L"OPENSSL_ENGINES", dll.parent_path());

  const auto f = fixtures::make_app_data_folder(dir.path());
  const auto seeded = tool("seed", f);
  const auto inspected = tool("inspect", f);

  fs::remove(compiled_in);
  for (const wchar_t* name : {L"OPENSSL_CONF", L"OPENSSL_MODULES", L"OPENSSL_ENGINES", L"UDC_MARKER_FILE"}) {
    set_variable(name, {});
  }
  EXPECT_EQ(seeded.status, 0) << seeded.err;
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.err, "");
  EXPECT_FALSE(fs::exists(marker)) << "OpenSSL loaded the DLL a configuration named";
}

std::wstring executable() { return platform::from_utf8(UDC_EXECUTABLE); }

std::string string_value(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
  if (VerQueryValueW(info.data(), query.c_str(), &value, &length) == 0 || length == 0) return "<missing>";
  const std::wstring text(static_cast<const wchar_t*>(value), length - 1);  // without its terminating zero
  return {text.begin(), text.end()};                                        // ASCII
}

TEST(WindowsExecutable, CarriesItsVersionResource) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(executable().c_str(), &ignored);
  ASSERT_GT(size, 0U) << "no version resource";
  std::vector<char> info(size);
  ASSERT_NE(GetFileVersionInfoW(executable().c_str(), 0, size, info.data()), 0);

  EXPECT_EQ(string_value(info, L"ProductVersion"), UDC_VERSION);
  EXPECT_EQ(string_value(info, L"FileVersion"), UDC_VERSION);
  EXPECT_EQ(string_value(info, L"ProductName"), "upgrade-data-check");
  EXPECT_EQ(string_value(info, L"OriginalFilename"), "upgrade-data-check.exe");
  EXPECT_NE(string_value(info, L"FileDescription").find("Tavrin"), std::string::npos);
  EXPECT_NE(string_value(info, L"LegalCopyright").find("MIT License"), std::string::npos);

  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_NE(VerQueryValueW(info.data(), L"\\", &fixed, &length), 0);
  const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  const std::string version = std::to_string(HIWORD(numbers->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(numbers->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(numbers->dwFileVersionLS));
  EXPECT_EQ(version, UDC_VERSION);
}

TEST(WindowsExecutable, ItsManifestNeverAsksToElevateAndAllowsLongPaths) {
  HMODULE image = LoadLibraryExW(executable().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "no manifest";
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(image, found)));
  const std::string manifest(bytes, SizeofResource(image, found));
  FreeLibrary(image);
  EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"),
            std::string::npos)
      << manifest;
}

}  // namespace
