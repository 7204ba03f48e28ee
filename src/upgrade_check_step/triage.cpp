/*
 * Turns a failed run of the tool into one row of a fixed table, which holds the outcome, the
 * action text and the check that failed. The run is reduced to its last line of standard error,
 * that line is looked up in the message catalogue, and the table is walked for a row that agrees
 * on step, exit status, entry and condition. A run that fits none gets the step's catch-all row.
 * The same table is rendered as Markdown, so the advice and its documentation come from one
 * source. Rows are built once and handed out by reference.
 */
#include "upgrade_check_step/triage.hpp"

#include <algorithm>
#include <array>

namespace step {
namespace {

using upgrade_check::messages::Entry;

// Shared by the rows whose message already explains itself, and by both catch-all rows. It has to
// keep starting with "stop", the word outcome_word gives for Outcome::Stop.
constexpr std::string_view STOP_READ = "stop: see the message above and the README's triage table";

// The rows, in the order the README shows them. The row for status 0 is the
// README's only: a run that passed is not triaged.
const std::vector<TriageRow>& rows() {
  // Built on the first call and kept until the program ends, so references to its rows stay good.
  // Rows of one step and status either name different entries or set conditions that exclude each
  // other, so at most one fits a run; a new row that overlaps an earlier one would be shadowed by
  // it. The action of each failing row begins with the outcome_word of its outcome, so change the
  // two together. The held row's {tries} is still unfilled when triage returns it.
  static const std::vector<TriageRow> table = {
      // inspect
      {Command::Inspect, {}, When::Always, 0, Outcome::Passed, "", Check::Migrated,
       "no message; `ok` true", "the upgrade kept the marked data", "go on: the schema gate follows"},
      {Command::Inspect, {}, When::ReportSaysFalse, 1, Outcome::FailTheRelease,
       "fail the release: the new build lost or changed marked rows (see the inspect report)", Check::Profile,
       "no message; `ok` false", "the migration lost or changed marked rows (both false: or `seed` never ran here)",
       "fail the release"},
      {Command::Inspect, {Entry::QueryReturnedNoRows}, When::Always, 1, Outcome::FailTheRelease,
       "fail the release: the marked profile lost its environment, or that environment its workspace",
       Check::Profile, "`SQLite error: Query returned no rows`",
       "the marked profile lost its environment, or that its workspace", "fail the release"},
      {Command::Inspect, {Entry::StoreDoesNotUnlock, Entry::KeyRefused}, When::LibraryRejectedKey, 1,
       Outcome::FailTheRelease,
       "fail the release: the store no longer opens with its key file (re-keyed without writing the key file, "
       "other cipher settings, or decrypted)",
       Check::Opens,
       "`… could not unlock its encrypted local data.` after the library's `hmac check failed` lines",
       "the store no longer opens with its key file (re-keyed, other cipher settings, or decrypted)",
       "fail the release"},
      {Command::Inspect, {Entry::StoreDoesNotUnlock, Entry::KeyRefused}, When::JournalBeside, 1, Outcome::Reopen,
       "reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, "
       "close it, run inspect again, and find out why it crashed",
       Check::Opens, "the same, no library lines, a `-journal` beside the store",
       "the new build crashed mid-commit; `inspect`, reading only, cannot roll the journal back",
       "open the folder once with the new build, close it, inspect again; find out why it crashed"},
      {Command::Inspect, {Entry::StoreDoesNotUnlock, Entry::KeyRefused}, When::Held, 1, Outcome::Wait,
       "wait: the store was still held after {tries} tries; make the job wait until the new build has exited",
       Check::Opens, "the same, no library lines, no journal", "the new build still holds the store",
       "the step tries again; still held: make the job wait for the build's exit"},
      {Command::Inspect, {Entry::StoreNotVerified}, When::Always, 1, Outcome::FreshFolder,
       "fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it "
       "is damaged again",
       Check::Verified, "`… could not be verified.`",
       "the store is damaged: a page fails authentication, the file or its `-wal` lost committed pages, its "
       "structure is broken, or a `-wal`, `-journal` or `-shm` is not a regular file",
       "run the check again on a fresh data folder; damaged again: fail the release"},
      {Command::Inspect, {Entry::BootstrapKeyMissing}, When::Always, 1, Outcome::CannotCheck,
       "cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, "
       "otherwise fail the release",
       Check::Opens, "`… metadata.bootstrap does not exist; the store is keychain-secured, …`",
       "the new build moved the key to the system keychain",
       "if it is meant to, check such a build another way; otherwise fail the release"},
      {Command::Inspect,
       {Entry::StoreMissing, Entry::BootstrapKeyInvalid, Entry::SqliteError, Entry::AlreadySeeded,
        Entry::NoHistoryTable, Entry::RandomSourceFailed},
       When::Always, 1, Outcome::Stop, STOP_READ, Check::Opens,
       "any other message (`… does not exist`, `… is not a valid bootstrap key file`, `SQLite error: …`)",
       "the folder is not a fresh install's, or the new build changed the store's layout", "read the message"},
      {Command::Inspect, {}, When::NoVerdict, 1, Outcome::Stop,
       "stop: inspect gave neither a message nor a verdict; see the log", Check::Opens,
       "no message, no report", "the tool was stopped (killed, say)", "read the log; run the check again"},
      {Command::Inspect, {Entry::Usage}, When::Always, 2, Outcome::Stop, STOP_READ, Check::Opens, "the usage line",
       "the command line is wrong", "fix the job"},
      {Command::Inspect, {Entry::Unrecoverable}, When::Always, 101, Outcome::Stop, STOP_READ, Check::Opens,
       "`failed printing to …` or `internal error: …`", "the report could not be written, or a fault in the tool",
       "free the space; report an internal error"},
      // seed
      {Command::Seed, {}, When::Always, 0, Outcome::Passed, "", Check::Opens, "no message",
       "the marked rows are written", "go on"},
      {Command::Seed, {Entry::AlreadySeeded}, When::Always, 1, Outcome::FreshFolder,
       "fresh folder: the folder is already seeded; run the job again from a fresh install of the old build",
       Check::Opens, "`the store already holds a connection named \"Upgrade check orders\"`",
       "the folder is already seeded (a retried step keeps the first attempt's report)",
       "run the job again from a fresh install"},
      {Command::Seed, {Entry::NoHistoryTable}, When::Always, 1, Outcome::CannotCheck,
       "cannot check: the old build predates the query-run history; seed with a later old build", Check::Opens,
       "`the store has no query_run_history table; …`", "the old build predates the query-run history",
       "seed with a later old build"},
      {Command::Seed, {Entry::SqliteError, Entry::QueryReturnedNoRows}, When::Always, 1, Outcome::Stop,
       "stop: close the old build and seed again; failing again, read the message above", Check::Opens,
       "`SQLite error: …`", "the old build still writes (`database is locked`), or its store is not one this check knows",
       "close the old build and seed again; failing again: read the message"},
      {Command::Seed, {Entry::StoreDoesNotUnlock, Entry::KeyRefused}, When::Always, 1, Outcome::Wait,
       "wait: close the old build and seed again; failing again, make the folder with a fresh install",
       Check::Opens, "`… could not unlock its encrypted local data.`",
       "the old build still holds the store, or `metadata.bootstrap` is another store's key",
       "close the old build and seed again; failing again: make the folder with a fresh install"},
      {Command::Seed, {Entry::StoreNotVerified}, When::Always, 1, Outcome::FreshFolder,
       "fresh folder: the store is damaged; make the folder with a fresh install", Check::Opens,
       "`… could not be verified.`", "the store itself is damaged",
       "make the folder with a fresh install"},
      {Command::Seed, {Entry::BootstrapKeyInvalid}, When::Always, 1, Outcome::FreshFolder,
       "fresh folder: metadata.bootstrap is damaged; make the folder with a fresh install", Check::Opens,
       "`… metadata.bootstrap is not a valid bootstrap key file`", "the key file is damaged",
       "make the folder with a fresh install"},
      {Command::Seed, {Entry::BootstrapKeyMissing}, When::Always, 1, Outcome::CannotCheck,
       "cannot check: the folder's key is in the system keychain; seed a folder a fresh install made", Check::Opens,
       "`… metadata.bootstrap does not exist; …`", "the key is in the system keychain",
       "use a folder a fresh install made"},
      {Command::Seed, {Entry::StoreMissing}, When::Always, 1, Outcome::FreshFolder,
       "fresh folder: the folder holds no store; start the old build once so that it makes one, close it, and "
       "check TAVRIN_DATA",
       Check::Opens, "`… tavrin-metadata.sqlite3 does not exist`",
       "`TAVRIN_DATA` names another folder, or the old build has not made its store",
       "start the old build once, close it, and check `TAVRIN_DATA`"},
      {Command::Seed, {Entry::RandomSourceFailed}, When::Always, 1, Outcome::Stop, STOP_READ, Check::Opens,
       "`the system's random source failed, …`", "the system could not give random bytes", "seed again"},
      {Command::Seed, {}, When::NoVerdict, 1, Outcome::Stop, "stop: seed gave no message; see the log",
       Check::Opens, "no message", "the tool was stopped (killed, say)",
       "read the log; run the job again from a fresh install"},
      {Command::Seed, {Entry::Usage}, When::Always, 2, Outcome::Stop, STOP_READ, Check::Opens, "the usage line",
       "the command line is wrong", "fix the job"},
      {Command::Seed, {Entry::Unrecoverable}, When::Always, 101, Outcome::Stop, STOP_READ, Check::Opens,
       "`failed printing to …` or `internal error: …`", "the report could not be written, or a fault in the tool",
       "free the space; report an internal error"},
  };
  return table;
}

// An absent entry, from a line the catalogue does not know, matches no row; that is how such a
// line ends up at catch_all.
bool has(const std::vector<Entry>& entries, std::optional<Entry> entry) {
  return entry && std::ranges::find(entries, *entry) != entries.end();
}

// Searches the whole of standard error, not just its last line, because the library's lines come
// before the tool's own sentence.
bool library_rejected_key(std::string_view errors) {
  return errors.find(upgrade_check::messages::LIBRARY_WRONG_KEY_LINE) != std::string_view::npos;
}

}  // namespace

std::string_view outcome_word(Outcome outcome) {
  // There is no default case, so a compiler that checks enum switches can point out an Outcome
  // added without its word.
  switch (outcome) {
    case Outcome::Passed: return "passed";
    case Outcome::FailTheRelease: return "fail the release";
    case Outcome::SettingRefused: return "fix the setting";
    case Outcome::NotMigrated: return "not migrated";
    case Outcome::Wait: return "wait";
    case Outcome::FreshFolder: return "fresh folder";
    case Outcome::Reopen: return "reopen";
    case Outcome::CannotCheck: return "cannot check";
    case Outcome::Stop: return "stop";
    case Outcome::StepFailed: return "step failed";
  }
  // Reached only by a value that is none of the enumerators, which then reads as the most general
  // failure.
  return "stop";
}

// The span views the static table, so callers may keep it and the rows in it without copying.
std::span<const TriageRow> triage_table() { return rows(); }

// These two rows stand outside the table, so triage_markdown does not show them. Their tool status
// of -1 marks them as tied to no particular exit status, and their README columns stay empty.
const TriageRow& catch_all(Command step) {
  static const TriageRow inspect{Command::Inspect, {}, When::Always, -1, Outcome::Stop, STOP_READ, Check::Opens,
                                 "", "", ""};
  static const TriageRow seed{Command::Seed, {}, When::Always, -1, Outcome::Stop, STOP_READ, Check::Opens,
                              "", "", ""};
  return step == Command::Inspect ? inspect : seed;
}

// Takes off one line ending, "\n" or "\r\n", then returns what follows the last newline left. For
// "a\r\nb\r\n" that is "b"; for "a\n\n" it is empty, because the last line is blank, and triage
// then treats the run as one without a sentence.
std::string last_line(std::string_view errors) {
  if (errors.ends_with('\n')) errors.remove_suffix(1);
  if (errors.ends_with('\r')) errors.remove_suffix(1);
  // With no newline left the whole text is the last line. If the newline is the final character,
  // at + 1 equals the length, which substr accepts and answers with an empty view.
  const auto at = errors.rfind('\n');
  return std::string(at == std::string_view::npos ? errors : errors.substr(at + 1));
}

// The first fitting row wins. For example, inspect ending with status 1 on a StoreNotVerified line
// passes over the rows for no sentence, for other entries and for the unlock errors, and returns
// the FreshFolder row. The reference points to static storage, so it outlives the run it was made
// from.
const TriageRow& triage(Command step, const ToolRun& run) {
  const std::string line = last_line(run.errors);
  const auto entry = upgrade_check::messages::entry_of(line);
  for (const auto& row : rows()) {
    // The exit status has to agree as well as the entry: a usage line fits the Usage row only with
    // status 2, and with status 1 falls to catch_all. Passed rows are skipped, so a status of 0
    // would get catch_all too.
    if (row.step != step || row.tool_status != run.status || row.outcome == Outcome::Passed) continue;
    if (row.entries.empty()) {
      // A row for a run without a sentence of its own.
      if (!line.empty()) continue;
      // A run with no sentence is split by its report: a false verdict takes this row, and
      // anything else goes on to the NoVerdict row.
      if (row.when == When::ReportSaysFalse && !run.verdict_false) continue;
      // Only inspect is asked about its verdict here; for seed, an empty last line with status 1
      // is enough.
      if (row.when == When::NoVerdict && run.verdict_false && step == Command::Inspect) continue;
      return row;
    }
    // Past this point entry holds a value, since has is false for an absent one; the dereference
    // below depends on that.
    if (!has(row.entries, entry)) continue;
    // The library's lines count only where the catalogue says they tell more.
    const bool lines_tell = upgrade_check::messages::catalogue_entry(*entry).library_lines_tell;
    // For an entry whose library lines tell nothing more, rejected stays false even if the log has
    // them, and the journal and held conditions decide alone.
    const bool rejected = lines_tell && library_rejected_key(run.errors);
    // The three conditions split the unlock errors with no gap or overlap. Rejected key lines win
    // even with a journal beside the store; without them a journal means Reopen, and no journal
    // means Held. For example, rejected false and journal_beside true fails the first row, fits
    // the second and never reaches the third.
    switch (row.when) {
      case When::LibraryRejectedKey:
        if (!rejected) continue;
        break;
      case When::JournalBeside:
        if (rejected || !run.journal_beside) continue;
        break;
      case When::Held:
        // Held is what remains once the other two causes are ruled out; nothing in the run shows
        // directly that another process has the store.
        if (rejected || run.journal_beside) continue;
        break;
      // Always asks nothing more than the entry. Seed's row for the unlock errors comes through
      // here, so neither the library's lines nor a journal affects it.
      default: break;
    }
    return row;
  }
  // Comes here for a line that is no catalogue entry, an entry with no row for this step and
  // status, or a status the table does not have, so the caller gets a row in every case.
  return catch_all(step);
}

// Keeps the table's row order and includes the Passed row, which triage skips. Cell texts are
// copied as they stand, so their backticks work as Markdown, and a "|" in one would split its
// cell.
std::string triage_markdown(Command step) {
  std::string out = "| tool | what the log shows | cause | what to do | step |\n|---|---|---|---|---|\n";
  for (const auto& row : rows()) {
    if (row.step != step) continue;
    // A passed inspect run still has the schema gate ahead, which can end the step with
    // NotMigrated, 3. The other rows have one status, taken from the outcome: FreshFolder gives 5.
    const std::string ends = row.outcome == Outcome::Passed && step == Command::Inspect
                                 ? "0, or 3 from the gate"
                                 : std::to_string(exit_status(row.outcome));
    out += "| " + std::to_string(row.tool_status) + " | " + std::string(row.shows) + " | " + std::string(row.cause) +
           " | " + std::string(row.what_to_do) + " | " + ends + " |\n";
  }
  return out;
}

}  // namespace step
