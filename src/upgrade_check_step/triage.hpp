#pragma once

// What a failed run of the tool means for the release, and what to do: one
// table, keyed on the message catalogue's entries. The steps act on it, the
// README shows it (checked against it), and each row has its own outcome and
// exit status.

#include "core/upgrade_check/messages.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace step {

enum class Command { Seed, Inspect };

// The step's exit statuses, stable and documented: each outcome its own.
enum class Outcome {
  Passed = 0,
  FailTheRelease = 1,  // the upgrade lost or changed marked data, or locks it out
  SettingRefused = 2,  // a setting of the job is missing or malformed
  NotMigrated = 3,     // the schema gate: the new build did not migrate the store
  Wait = 4,            // the store was still held after the last try
  FreshFolder = 5,     // the store is damaged, or the folder is not a fresh install's
  Reopen = 6,          // a crash mid-commit left a hot journal
  CannotCheck = 7,     // the key is in the system keychain
  Stop = 8,            // anything else the tool said: read its message
  StepFailed = 9,      // the step itself could not run the tool or keep its files
};

inline int exit_status(Outcome outcome) { return static_cast<int>(outcome); }

// The word an action line starts with, and the JUnit failure's type.
std::string_view outcome_word(Outcome outcome);

// What besides the entry a row asks of the run.
enum class When {
  Always,
  ReportSaysFalse,     // no sentence, and a report whose "ok" is false
  NoVerdict,           // no sentence, and no report that gives a verdict
  LibraryRejectedKey,  // the store library logged a page failing authentication under the key
  JournalBeside,       // a hot journal lies beside the store
  Held,                // neither: the store is held by another process (tried again)
};

// The checks of the verdict, in the order the summary and the JUnit report show them.
enum class Check { Opens = 0, Verified = 1, Profile = 2, History = 3, Migrated = 4 };

struct TriageRow {
  Command step;
  // What the tool said: its line's catalogue entries (a row may take several),
  // or none for a run that ended with no sentence of its own.
  std::vector<upgrade_check::messages::Entry> entries;
  When when;
  int tool_status;        // the tool's exit status this row is about
  Outcome outcome;
  std::string_view action;  // the log's last line after "what to do: "
  // The check this row fails; those before it passed, those after were not
  // run. The report's own findings decide the profile and history checks
  // of a run that gave a false verdict.
  Check fails;
  // The README's columns.
  std::string_view shows, cause, what_to_do;
};

// The table, inspect's rows first; a run no row takes gets catch_all().
std::span<const TriageRow> triage_table();

// The row for a line that is no catalogue entry, or a status no row names.
const TriageRow& catch_all(Command step);

// What the run gave, as the triage reads it.
struct ToolRun {
  int status;
  std::string errors;  // standard error, byte for byte
  bool verdict_false = false;  // its report parsed, with "ok" false
  bool journal_beside = false;
};

// The tool's last line of standard error, without its line ending; empty for none.
std::string last_line(std::string_view errors);

// The row for a failed run (status other than 0).
const TriageRow& triage(Command step, const ToolRun& run);

// README's tables, rendered from the table: the rows for `step`, in its columns.
std::string triage_markdown(Command step);

}  // namespace step
