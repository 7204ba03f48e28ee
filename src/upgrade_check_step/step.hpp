#pragma once

// The pipeline's two steps, seed and inspect, around the tool: the job's
// settings from the environment, the tool run as a child with its output
// kept byte for byte, a held store tried again, the triage, the schema gate,
// and the files and outputs each CI system reads. main gives the real
// system; the tests give their own.

#include "platform/platform.hpp"
#include "upgrade_check_step/triage.hpp"
#include "upgrade_check_step/verdict.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace step {

struct Host {
  std::function<std::optional<platform::OsString>(std::string_view name)> environment;
  // Runs the tool with the command word and the data folder, its standard
  // output and error into the two files; its exit status, or why it could
  // not be run, as a sentence.
  std::function<std::expected<int, std::string>(std::string_view command, const platform::OsString& data_folder,
                                                const std::filesystem::path& out, const std::filesystem::path& err)>
      run_tool;
  std::function<void(unsigned seconds)> sleep;
  std::function<void(std::string_view bytes)> out, err;  // the step's own standard output and error
  std::function<std::string()> utc_now;                  // as 2000-01-01T00:00:00
  std::function<long long()> seconds;                    // a monotonic count
  std::string host;
  std::filesystem::path folder;  // the job's working folder, where the files go
};

// The file names the steps write in the working folder.
inline constexpr std::string_view SEED_REPORT = "seed-report.json";
inline constexpr std::string_view SEED_ERRORS = "seed-errors.txt";
inline constexpr std::string_view INSPECT_REPORT = "inspect-report.json";
inline constexpr std::string_view INSPECT_ERRORS = "inspect-errors.txt";
inline constexpr std::string_view SUMMARY_FILE = "upgrade-check-summary.md";
inline constexpr std::string_view JUNIT_FILE = "upgrade-check.junit.xml";

// What the gate's failure line says to do.
inline constexpr std::string_view NOT_MIGRATED_ADVICE =
    "fail the release if it should have; for a build that changes no schema, set UDC_EXPECT_MIGRATION=no";

// Runs the step and gives its exit status (see Outcome).
int run_step(Command command, const Host& host);

// The usage line of the step program, and its status for a bad command line.
inline constexpr std::string_view USAGE = "Usage: upgrade-check-step <seed|inspect>\n";
inline constexpr int EXIT_USAGE = 2;  // as a refused setting: the job needs fixing
inline constexpr int EXIT_INTERNAL = 101;

}  // namespace step
