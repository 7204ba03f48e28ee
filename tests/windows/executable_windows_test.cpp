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
  set_variable(L"UDC_MARKER_FILE", {});

  EXPECT_FALSE(fs::exists(marker)) << "the .exe loaded the bcrypt.dll planted beside it or in its current folder";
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

// The PowerShell seed and inspect scripts let cmd write the report files. PowerShell
// hands cmd a single-quoted argument that holds blanks inside double quotes,
// so cmd's command line is: cmd /d /v:off /c "<the line>". The files must
// hold the tool's bytes, whatever the profile names and the data folder are,
// a folder whose name holds !...! among them.
TEST(WindowsExecutable, ThePowerShellSnippetsCmdLinesKeepTheReportsBytes) {
  // The build joins the two scripts the zip ships into one file.
  const std::string snippet = fixtures::read_file(UDC_PIPELINE_POWERSHELL);
  ASSERT_FALSE(snippet.empty()) << UDC_PIPELINE_POWERSHELL;
  // Each cmd line as PowerShell passes it: the single-quoted part wrapped in double quotes.
  const std::string cmd_prefix = "cmd /d /v:off /c '";
  std::vector<std::string> cmd_lines;
  for (auto line : lines(snippet)) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.starts_with("cmd ")) {
      ASSERT_TRUE(line.starts_with(cmd_prefix) && line.ends_with("'")) << "not in the form " << cmd_prefix << "...': " << line;
      cmd_lines.push_back(line.substr(cmd_prefix.size(), line.size() - cmd_prefix.size() - 1));
    }
  }
  ASSERT_EQ(cmd_lines.size(), 2u) << snippet;
  ASSERT_NE(cmd_lines[0].find(" seed "), std::string::npos);
  ASSERT_NE(cmd_lines[1].find(" inspect "), std::string::npos);
  // The file each line writes its standard output to: the word after " > ".
  const auto written = [](const std::string& line) {
    const auto start = line.find(" > ") + 3;
    return line.substr(start, line.find(' ', start) - start);
  };
  ASSERT_TRUE(written(cmd_lines[0]).starts_with("seed-report.json")) << cmd_lines[0];
  ASSERT_EQ(written(cmd_lines[1]), "inspect-report.json") << cmd_lines[1];

  TempDir dir;
  const fs::path work = dir.path() / "pipeline";
  fs::create_directories(work);
  fs::copy_file(UDC_EXECUTABLE, work / "upgrade-data-check.exe");
  // With delayed expansion on, cmd would put UDC_EXE's value in place of the folder's !UDC_EXE!.
  const fs::path runner_folder = dir.path() / "runner !UDC_EXE! work";
  fs::create_directories(runner_folder);
  const auto f = fixtures::make_app_data_folder(runner_folder, fixtures::SchemaVersion::Current,
                                                "Tavrin \xC3\x9C" "ber \xE6\x95\xB0\xE6\x8D\xAE");
  const auto u8 = f.path.u8string();
  const std::string folder(u8.begin(), u8.end());
  set_variable(L"TAVRIN_DATA", f.path);
  set_variable(L"UDC_EXE", work / "upgrade-data-check.exe");
  const auto cmd = [&](const std::string& line) {
    return fixtures::run_command_line(L"cmd /d /v:off /c \"" + platform::from_utf8(line) + L"\"", work);
  };

  // A locked-down runner: cmd may not search the current folder for
  // programs, its AutoRun command prints into whatever it runs, and the
  // registry turns delayed expansion on. The controls say whether Wine's cmd
  // honours each; the lines must hold whether it does or not.
  const std::wstring command_processor = L"Software\\Microsoft\\Command Processor";
  const std::wstring autorun = L"echo AUTORUN-PRINTED";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, command_processor.c_str(), L"AutoRun", REG_SZ, autorun.c_str(),
                            static_cast<DWORD>((autorun.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  struct Restore {
    std::wstring key;
    ~Restore() {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"AutoRun");
      RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"DelayedExpansion");
      SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", nullptr);
      SetEnvironmentVariableW(L"UDC_EXE", nullptr);
    }
  } restore{command_processor};
  const DWORD delayed_expansion = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, command_processor.c_str(), L"DelayedExpansion", REG_DWORD,
                            &delayed_expansion, sizeof delayed_expansion),
            ERROR_SUCCESS);
  ASSERT_NE(SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", L"1"), 0);
  const auto autorun_probe = fixtures::run_command_line(L"cmd /c \"echo probe\"", work);
  const bool autorun_honoured = autorun_probe.out.find("AUTORUN-PRINTED") != std::string::npos;
  const auto search_probe = fixtures::run_command_line(L"cmd /d /c \"upgrade-data-check.exe\"", work);
  const bool search_honoured = search_probe.status != 2;
  const bool delayed_honoured =
      fixtures::run_command_line(L"cmd /d /c \"echo [!UDC_EXE!]\"", work).out.find("[!UDC_EXE!]") == std::string::npos;
  // The switch itself works on this cmd: /v:on expands what /v:off keeps.
  const auto switched_on = fixtures::run_command_line(L"cmd /d /v:on /c \"echo [!UDC_EXE!]\"", work);
  ASSERT_EQ(switched_on.out.find("[!UDC_EXE!]"), std::string::npos) << switched_on.out;
  const auto switched_off = fixtures::run_command_line(L"cmd /d /v:off /c \"echo [!UDC_EXE!]\"", work);
  ASSERT_NE(switched_off.out.find("[!UDC_EXE!]"), std::string::npos) << switched_off.out;
  RecordProperty("cmd_delayed_expansion_from_registry_honoured", delayed_honoured ? 1 : 0);
  RecordProperty("cmd_autorun_honoured", autorun_honoured ? 1 : 0);
  RecordProperty("cmd_no_current_directory_honoured", search_honoured ? 1 : 0);
  std::cout << "this cmd " << (autorun_honoured ? "runs" : "ignores") << " AutoRun, and "
            << (search_honoured ? "honours" : "ignores") << " NoDefaultCurrentDirectoryInExePath (status "
            << search_probe.status << " for the .exe by its bare name), and "
            << (delayed_honoured ? "takes" : "ignores") << " DelayedExpansion from the registry\n";

  const auto seeded = cmd(cmd_lines[0]);
  ASSERT_EQ(seeded.status, 0) << seeded.out << seeded.err;
  const std::string seed_report = fixtures::read_file(work / written(cmd_lines[0]));
  EXPECT_TRUE(seed_report.starts_with("{\"historyJobId\":") && seed_report.ends_with("}\n") &&
              seed_report.find('\r') == std::string::npos)
      << seed_report;

  fixtures::run_sql(f, "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) "
                       "SELECT 'u', environment_id, '\xC3\x9C" "berwachung', 'pg', 'h', 1 FROM connection_profiles LIMIT 1;"
                       "INSERT INTO connection_profiles(id, environment_id, custom_name, engine, host, port) "
                       "SELECT 'z', environment_id, '\xE6\x95\xB0\xE6\x8D\xAE', 'pg', 'h', 1 FROM connection_profiles LIMIT 1");
  const auto inspected = cmd(cmd_lines[1]);
  set_variable(L"TAVRIN_DATA", {});
  ASSERT_EQ(inspected.status, 0) << inspected.out << inspected.err;
  const auto direct = fixtures::run_process({UDC_EXECUTABLE, "inspect", folder});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_NE(direct.out.find("\"\xC3\x9C" "berwachung\""), std::string::npos) << direct.out;
  EXPECT_NE(direct.out.find("\"\xE6\x95\xB0\xE6\x8D\xAE\""), std::string::npos) << direct.out;
  EXPECT_EQ(fixtures::read_file(work / written(cmd_lines[1])), direct.out);
}

}  // namespace
