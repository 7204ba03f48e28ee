#pragma once

// The verdict where each CI system shows one: the job summary (Markdown),
// the error annotation (a workflow command) and the JUnit report. Text from
// the store or the tool comes out as text in all of them.

#include "upgrade_check_step/triage.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace step {

enum class Result { NotRun, Pass, Fail };

struct CheckState {
  Result result = Result::NotRun;
  std::string why;  // for a failure or a check not run; empty: the default reason
};

inline constexpr std::array<std::string_view, 5> CHECK_NAMES = {
    "the store opens with its key file", "every page and the structure verified", "the marked profile intact",
    "its history entry intact", "the store migrated"};

struct Verdict {
  Command step = Command::Inspect;
  int status = 0;            // the step's exit status
  std::string line;          // the log's last line on a failure
  std::string_view kind;     // the failure's type, the outcome's word
  std::array<CheckState, 5> checks;
  std::optional<std::string> seed_report;     // the files' text, when present
  std::optional<std::string> inspect_report;  // this run's, inspect only
};

// Markup, table and command characters as character references, a control
// character as its picture (U+2400 on), and U+FFFE and U+FFFF as U+FFFD:
// text in Markdown and in XML alike.
std::string as_text(std::string_view text);

// The profile names of an inspect report, in its order; none when it holds no list.
std::vector<std::string> profile_names(std::string_view report);

struct Schema {
  std::optional<long long> latest;  // nothing: the report's null
  long long migrations;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A report's "schema", or nothing when the text is no report or holds none.
std::optional<Schema> report_schema(std::string_view report);

// The schema as the report printed it: "schema":{"latest":…,"migrations":…}.
std::string schema_text(const Schema& schema);

// The profile names the summary lists, in bytes: well under GitHub's limit
// of 1 MiB for a step's summary, and what a person reads.
inline constexpr std::size_t SUMMARY_NAMES_BUDGET = 49152;

std::string summary_markdown(const Verdict& verdict);

enum class System { GitHub, Azure, Other };

// The annotation's line for the system, its message escaped as the system
// reads it; empty for a system without annotations.
std::string annotation(System system, std::string_view line);

struct RunFacts {
  long long seconds;      // how long the step ran
  std::string timestamp;  // when it started, UTC, as 2000-01-01T00:00:00
  std::string host;
};

// Valid against Ant's JUnit schema and Jenkins': one test case per check.
std::string junit_xml(const Verdict& verdict, const RunFacts& facts);

}  // namespace step
