// What only the Windows executable can show: the store library's log lines
// on standard error, and an OpenSSL that loads nothing at run time.

#include "platform/platform.hpp"
#include "support/app_schema.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>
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

// A configuration whose effect needs no DLL: if OpenSSL read it, every
// algorithm fetch would ask for a FIPS implementation, which this build does
// not have, so the key derivation and the page cipher would fail.
const std::string FIPS_ONLY_CONFIGURATION =
    "openssl_conf = init\n"
    "[init]\nalg_section = algorithms\n"
    "[algorithms]\ndefault_properties = fips=yes\n";

TEST(WindowsExecutable, ReadsNoOpenSslConfiguration) {
  if (std::string_view(UDC_OPENSSL_DIR).empty()) GTEST_SKIP() << "only the cross-build's own OpenSSL is known to read none";
  TempDir dir;
  // Made first, while this process's own OpenSSL has no configuration to read.
  const auto f = fixtures::make_app_data_folder(dir.path());
  // One configuration where OpenSSL looks by default, one named by OPENSSL_CONF.
  const fs::path compiled_in = fs::path(UDC_OPENSSL_DIR) / "openssl.cnf";
  std::error_code error;
  fs::create_directories(compiled_in.parent_path(), error);
  if (error) GTEST_SKIP() << "cannot write " << compiled_in.string() << " (needs the rights to write there)";
  // Gone again even when the test fails: it would break every later OpenSSL user in this prefix.
  struct Planted {
    fs::path file;
    ~Planted() {
      std::error_code ignored;
      fs::remove(file, ignored);
      SetEnvironmentVariableW(L"OPENSSL_CONF", nullptr);
    }
  } planted{compiled_in};
  fixtures::write_file(compiled_in, FIPS_ONLY_CONFIGURATION);
  const fs::path named = dir.path() / "openssl.cnf";
  fixtures::write_file(named, FIPS_ONLY_CONFIGURATION);

  // The control: read on purpose by this build's OpenSSL, into a context of
  // its own, the configuration leaves no AES-256-CBC to fetch, while the
  // default context still has it. So the runs below passing means "not read",
  // not "read but harmless".
  {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(OSSL_LIB_CTX_load_config(context, named.string().c_str()), 1) << "the configuration does not load";
    EVP_CIPHER* constrained = EVP_CIPHER_fetch(context, "AES-256-CBC", nullptr);
    EVP_CIPHER* plain = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EXPECT_EQ(constrained, nullptr) << "the planted configuration would change nothing if it were read";
    EXPECT_NE(plain, nullptr) << "this build has no AES-256-CBC at all";
    EVP_CIPHER_free(constrained);
    EVP_CIPHER_free(plain);
    OSSL_LIB_CTX_free(context);
  }
  set_variable(L"OPENSSL_CONF", named);

  const auto seeded = tool("seed", f);
  const auto inspected = tool("inspect", f);

  EXPECT_EQ(seeded.status, 0) << "OpenSSL read a configuration: " << seeded.err;
  EXPECT_EQ(inspected.status, 0) << "OpenSSL read a configuration: " << inspected.err;
  EXPECT_EQ(inspected.err, "");
}

TEST(WindowsExecutable, LoadsNoDllFromItsOwnFolderOrTheCurrentOne) {
  // A bcrypt.dll planted beside a copy of the .exe and in the folder it runs
  // in. Windows searches the .exe's folder first for a DLL that is not one of
  // its KnownDLLs; Wine does so only with the load order "n,b" for it, which
  // Wine reads from the environment it was started with (the CTest preset's).
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    wchar_t order[256] = {};
    const DWORD length = GetEnvironmentVariableW(L"WINEDLLOVERRIDES", order, 256);
    ASSERT_TRUE(length > 0 && length < 256 && std::wstring_view(order).find(L"bcrypt=n,b") != std::wstring_view::npos)
        << "under Wine this test needs WINEDLLOVERRIDES=bcrypt=n,b, as Windows loads such a DLL";
  }
  TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path cwd = dir.path() / "cwd";
  fs::create_directories(app);
  fs::create_directories(cwd);
  fs::copy_file(UDC_EXECUTABLE, app / "upgrade-data-check.exe");
  fs::copy_file(UDC_STEP_EXECUTABLE, app / "upgrade-check-step.exe");
  fs::copy_file(UDC_PLANTED_BCRYPT, app / "bcrypt.dll");
  fs::copy_file(UDC_PLANTED_BCRYPT, cwd / "bcrypt.dll");
  const fs::path marker = dir.path() / "loaded";
  set_variable(L"UDC_MARKER_FILE", marker);

  // Control: the planted DLL leaves its marker when it is loaded (a copy under
  // another name, since this process has its own bcrypt.dll already).
  fs::copy_file(UDC_PLANTED_BCRYPT, dir.path() / "control.dll");
  HMODULE loaded = LoadLibraryW((dir.path() / "control.dll").c_str());
  ASSERT_NE(loaded, nullptr);
  FreeLibrary(loaded);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  const auto f = fixtures::make_app_data_folder(dir.path());
  const auto seeded = fixtures::run_process({(app / "upgrade-data-check.exe").string(), "seed", f.path.string()}, false, cwd);
  const auto inspected = fixtures::run_process({(app / "upgrade-data-check.exe").string(), "inspect", f.path.string()}, false, cwd);
  // The step program, which starts the tool of its folder, on a folder of its own.
  const auto g = fixtures::make_app_data_folder(dir.path() / "steps");
  set_variable(L"TAVRIN_DATA", g.path);
  set_variable(L"UDC_EXPECT_MIGRATION", "no");
  const auto step_seeded = fixtures::run_process({(app / "upgrade-check-step.exe").string(), "seed"}, false, cwd);
  const auto step_inspected = fixtures::run_process({(app / "upgrade-check-step.exe").string(), "inspect"}, false, cwd);
  for (const auto* name : {L"UDC_MARKER_FILE", L"TAVRIN_DATA", L"UDC_EXPECT_MIGRATION"}) set_variable(name, {});

  EXPECT_FALSE(fs::exists(marker)) << "a program loaded the bcrypt.dll planted beside it or in its current folder";
  EXPECT_EQ(step_seeded.status, 0) << step_seeded.err;
  EXPECT_EQ(step_inspected.status, 0) << step_inspected.err;
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(seeded.out, id, std::regex(R"re("profileId":"([0-9a-f-]{36})")re"))) << seeded.out;
  EXPECT_NE(id[1].str(), "42424242-4242-4242-8242-424242424242") << "the profile id came from the planted DLL";
  EXPECT_EQ(inspected.status, 0) << inspected.err;
}

// Run by check_signing.sh on a signed copy of the .exe that it names in
// UDC_SIGNED_EXECUTABLE; disabled in the ordinary run, which has none.
TEST(WindowsExecutable, DISABLED_SignedCopySeedsAndInspects) {
  wchar_t path[4096];
  const DWORD length = GetEnvironmentVariableW(L"UDC_SIGNED_EXECUTABLE", path, 4096);
  ASSERT_TRUE(length > 0 && length < 4096) << "UDC_SIGNED_EXECUTABLE names no signed .exe";
  const std::string signed_exe = platform::to_display(std::wstring_view(path, length));
  TempDir dir;
  const auto f = fixtures::make_app_data_folder(dir.path());
  const auto seeded = fixtures::run_process({signed_exe, "seed", f.path.string()});
  EXPECT_EQ(seeded.status, 0) << seeded.err;
  const auto inspected = fixtures::run_process({signed_exe, "inspect", f.path.string()});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find(R"("ok":true)"), std::string::npos) << inspected.out;
}

// The release's two programs: each carries its own resources.
struct Program {
  const char* path;
  std::string name;
};
const Program PROGRAMS[] = {{UDC_EXECUTABLE, "upgrade-data-check"}, {UDC_STEP_EXECUTABLE, "upgrade-check-step"}};

std::string string_value(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
  if (VerQueryValueW(info.data(), query.c_str(), &value, &length) == 0 || length == 0) return "<missing>";
  const std::wstring text(static_cast<const wchar_t*>(value), length - 1);  // without its terminating zero
  return {text.begin(), text.end()};                                        // ASCII
}

TEST(WindowsExecutable, CarriesItsVersionResource) {
  for (const auto& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const std::wstring executable = platform::from_utf8(program.path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), &ignored);
    ASSERT_GT(size, 0U) << "no version resource";
    std::vector<char> info(size);
    ASSERT_NE(GetFileVersionInfoW(executable.c_str(), 0, size, info.data()), 0);

    EXPECT_EQ(string_value(info, L"ProductVersion"), UDC_VERSION);
    EXPECT_EQ(string_value(info, L"FileVersion"), UDC_VERSION);
    EXPECT_EQ(string_value(info, L"ProductName"), "upgrade-data-check");
    EXPECT_EQ(string_value(info, L"InternalName"), program.name);
    EXPECT_EQ(string_value(info, L"OriginalFilename"), program.name + ".exe");
    EXPECT_NE(string_value(info, L"FileDescription").find(program.name == "upgrade-data-check" ? "Tavrin" : "seed and inspect"),
              std::string::npos);
    EXPECT_NE(string_value(info, L"LegalCopyright").find("MIT License"), std::string::npos);
    EXPECT_EQ(string_value(info, L"Comments"), std::string("commit ") + UDC_COMMIT_ID);

    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_NE(VerQueryValueW(info.data(), L"\\", &fixed, &length), 0);
    const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    const std::string version = std::to_string(HIWORD(numbers->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(numbers->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(numbers->dwFileVersionLS));
    EXPECT_EQ(version, UDC_VERSION);
  }
}

void expect_manifest(const std::wstring& executable) {
  HMODULE image = LoadLibraryExW(executable.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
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

TEST(WindowsExecutable, ItsManifestNeverAsksToElevateAndAllowsLongPaths) {
  for (const auto& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    EXPECT_NO_FATAL_FAILURE(expect_manifest(platform::from_utf8(program.path)));
  }
}

}  // namespace
