/*
 * Runs one step of the upgrade check through to its exit status: it starts the check tool through
 * Host, judges the result and leaves reports for the CI system. Seed and inspect each make a
 * Session, clear old files, check the settings and then run the tool; triage turns a failed run
 * into an outcome and advice. Seed's report stays in the job's folder, where inspect compares its
 * schema with that of its own report. Session gathers the check results and the tool's status, and
 * both steps return through its stop method, which writes them out, so results must be set before
 * that call.
 */
#include "upgrade_check_step/step.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace step {
namespace {

namespace fs = std::filesystem;

// Nothing means the file could not be opened; an empty file gives an empty string. show_reports
// relies on the difference.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing first flushes the buffer, so a full disk shows up in the test below; a stream that
  // never opened fails the same test.
  out.close();
  if (!out) return std::unexpected("cannot write " + platform::to_display(path.native()));
  return {};
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A path or a value on one line: a line feed would start another output.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// 1 to 9999, written plainly: no sign, no leading zero, no blank.
bool whole_number(const std::string& value) {
  if (value.empty() || value.size() > 4 || value.front() == '0') return false;
  return value.find_first_not_of("0123456789") == std::string::npos;
}

bool report_member_true(const std::optional<std::string>& report, const char* member) {
  if (!report) return false;
  // The last argument turns parse exceptions off: broken JSON gives a discarded value, which
  // counts as not true, like a missing member or one that is not a boolean.
  const auto value = nlohmann::json::parse(*report, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto found = value.find(member);
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

// Only a readable report whose ok is the boolean false counts. A missing or broken report, or one
// without ok, gives false here, so a run that died before its verdict is not mistaken for a
// negative verdict.
bool verdict_false(const std::optional<std::string>& report) {
  if (!report) return false;
  const auto value = nlohmann::json::parse(*report, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto ok = value.find("ok");
  return ok != value.end() && ok->is_boolean() && !ok->get<bool>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Continues behind each replacement, so a replacement that holds the searched text is not
  // expanded again. The searched text must not be empty, or the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// One run of a step: what it has found so far, and how it ends.
class Session {
 public:
  // Reads both clocks at once, so that the duration in the JUnit report counts from the start of
  // the step.
  Session(Command command, const Host& host)
      : command_(command), host_(host), started_(host.utc_now()), start_seconds_(host.seconds()) {}

  std::string setting(std::string_view name) const {
    const auto value = host_.environment(name);
    return value ? platform::to_display(*value) : std::string();
  }
  // A variable that is set but empty counts as not set.
  bool has_setting(std::string_view name) const {
    const auto value = host_.environment(name);
    return value && !value->empty();
  }
  fs::path file(std::string_view name) const { return host_.folder / fs::path(std::string(name)); }

  // The check's enum value is its index in checks_, so it must stay below 5. A later result
  // replaces an earlier one, which retried inspect runs depend on.
  void set_check(Check check, Result result, std::string why = "") {
    checks_[static_cast<std::size_t>(check)] = {result, std::move(why)};
  }
  void set_tool_status(int status) { tool_status_ = std::to_string(status); }

  // Ends the step: on an inspect failure both reports, then the verdict's
  // files, the log's last line, and GitHub's outputs.
  int stop(Outcome outcome, const std::string& line, std::string_view kind = {}) {
    const int code = exit_status(outcome);
    if (code != 0 && command_ == Command::Inspect) show_reports();
    // A passing seed writes no summary or JUnit file; an inspect does whatever its result, and so
    // does a failing seed.
    if (code != 0 || command_ == Command::Inspect) {
      // The verdict's files never change the step's status.
      if (auto written = write_verdict(code, line, kind.empty() ? outcome_word(outcome) : kind); !written) {
        host_.err("upgrade check: the summary or the JUnit report was not written: " + written.error() + "\n");
      }
    }
    if (!line.empty()) host_.err(line + "\n");
    write_outputs(code, line);
    return code;
  }

 private:
  void show_reports() const {
    for (const auto name : {SEED_REPORT, INSPECT_REPORT}) {
      auto text = read_file(file(name));
      std::string shown = text ? *text : std::string("missing");
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
      // A # is only ever inside a JSON string, where \u0023 reads the same:
      // so a name cannot start a workflow command (Azure reads ##vso[ anywhere).
      replace_all(shown, "#", "\\u0023");
      host_.err(std::string(name) + ": " + shown + "\n");
    }
  }

  std::expected<void, std::string> write_verdict(int code, const std::string& line, std::string_view kind) const {
    Verdict v;
    v.step = command_;
    v.status = code;
    v.line = line;
    v.kind = kind;
    v.checks = checks_;
    v.seed_report = read_file(file(SEED_REPORT));
    if (command_ == Command::Inspect) {
      auto report = read_file(file(INSPECT_REPORT));
      // An empty report file is treated as absent, so the verdict does not carry a report without
      // content.
      if (report && !report->empty()) v.inspect_report = std::move(report);
    }
    // GITHUB_ACTIONS must be exactly true, while any non-empty TF_BUILD will do; GitHub wins when
    // both are set.
    const System system = setting("GITHUB_ACTIONS") == "true" ? System::GitHub
                          : has_setting("TF_BUILD")           ? System::Azure
                                                              : System::Other;
    std::expected<void, std::string> result;
    if (setting("UDC_SUMMARY") != "no") {
      const std::string summary = summary_markdown(v);
      if (const auto step_summary = host_.environment("GITHUB_STEP_SUMMARY"); step_summary && !step_summary->empty()) {
        result = write_file(fs::path(*step_summary), summary, true);
      } else {
        result = write_file(file(SUMMARY_FILE), summary, false);
        if (result && system == System::Azure) {
          host_.out("##vso[task.uploadsummary]" + one_line(platform::to_display(file(SUMMARY_FILE).native())) + "\n");
        }
      }
    }
    if (code != 0) host_.out(annotation(system, line));
    const RunFacts facts{host_.seconds() - start_seconds_, started_, host_name()};
    auto junit = write_file(file(JUNIT_FILE), junit_xml(v, facts), false);
    // Both files are tried before either error is returned; if both fail, the summary's error is
    // the one reported.
    if (!result) return result;
    return junit;
  }

  std::string host_name() const {
    for (const auto name : {"COMPUTERNAME", "HOSTNAME"}) {
      if (has_setting(name)) return setting(name);
    }
    return host_.host.empty() ? std::string("localhost") : host_.host;
  }

  void write_outputs(int code, const std::string& line) const {
    const auto outputs = host_.environment("GITHUB_OUTPUT");
    if (!outputs || outputs->empty()) return;
    const auto path = [&](std::string_view name) { return platform::to_display(file(name).native()); };
    std::string text;
    const auto add = [&](std::string_view name, const std::string& value) {
      text += std::string(name) + "=" + one_line(value) + "\n";
    };
    if (command_ == Command::Seed) {
      add("status", tool_status_);
      add("report", path(SEED_REPORT));
    } else {
      // ok: the step's own verdict, gates included.
      add("ok", code == 0 ? "true" : "false");
      add("status", tool_status_);
      add("action", line);
      add("seed-report", path(SEED_REPORT));
      add("inspect-report", path(INSPECT_REPORT));
      add("inspect-errors", path(INSPECT_ERRORS));
    }
    if (auto written = write_file(fs::path(*outputs), text, true); !written) {
      host_.err("upgrade check: the step's outputs were not written: " + written.error() + "\n");
    }
  }

  Command command_;
  // Held by reference: the Host must outlive the Session.
  const Host& host_;
  std::string started_;
  long long start_seconds_;
  std::array<CheckState, 5> checks_{};
  // Stays none when the tool never ran, as after a refused setting.
  std::string tool_status_ = "none";
};

// A yes-or-no setting: its value, or the refusal that names it.
std::expected<std::string, std::string> yes_or_no(const Session& s, std::string_view name) {
  // Not set means yes; the match is exact, so Yes or true is refused.
  const std::string value = s.has_setting(name) ? s.setting(name) : "yes";
  if (value != "yes" && value != "no") return std::unexpected(std::string(name) + " must be yes or no, not '" + value + "'");
  return value;
}

std::expected<unsigned, std::string> count(const Session& s, std::string_view name, std::string_view fallback) {
  const std::string value = s.has_setting(name) ? s.setting(name) : std::string(fallback);
  if (!whole_number(value)) {
    return std::unexpected(std::string(name) + " must be a whole number from 1 to 9999, not '" + value + "'");
  }
  // Cannot throw or overflow: whole_number let through only one to four digits.
  return static_cast<unsigned>(std::stoul(value));
}

int seed(const Host& host) {
  Session s(Command::Seed, host);
  // A passing seed writes neither file, so an earlier run's would otherwise stay and pass for this
  // run's.
  remove_file(s.file(SUMMARY_FILE));
  remove_file(s.file(JUNIT_FILE));
  if (!s.has_setting("TAVRIN_DATA")) {
    return s.stop(Outcome::SettingRefused, "set TAVRIN_DATA to the data folder a fresh install of the old build made");
  }
  // Checked before the tool starts, although only the verdict uses it. After a refusal the summary
  // is still attempted, since the value is not no.
  if (auto summary = yes_or_no(s, "UDC_SUMMARY"); !summary) return s.stop(Outcome::SettingRefused, summary.error());
  // Moved into place only on success: a retried step keeps the first report.
  const auto part = s.file(std::string(SEED_REPORT) + ".part");
  const auto ran = host.run_tool("seed", *host.environment("TAVRIN_DATA"), part, s.file(SEED_ERRORS));
  if (!ran) {
    remove_file(part);
    return s.stop(Outcome::StepFailed, "upgrade check: " + ran.error());
  }
  s.set_tool_status(*ran);
  const std::string errors = read_file(s.file(SEED_ERRORS)).value_or("");
  host.err(errors);
  if (*ran == 0) {
    std::error_code e;
    // Replaces a report from an earlier seed. If the rename fails, the step fails although the
    // tool's own status stays 0.
    fs::rename(part, s.file(SEED_REPORT), e);
    if (e) return s.stop(Outcome::StepFailed, "upgrade check: the seed report was not kept: " + e.message());
    return s.stop(Outcome::Passed, "");
  }
  remove_file(part);
  const auto& row = triage(Command::Seed, {*ran, errors});
  return s.stop(row.outcome, "upgrade check: seed failed with status " + std::to_string(*ran) +
                                 "; what to do: " + std::string(row.action));
}

int inspect(const Host& host) {
  Session s(Command::Inspect, host);
  // An earlier run's files never count: the gate needs this run's report.
  for (const auto name : {INSPECT_REPORT, INSPECT_ERRORS, SUMMARY_FILE, JUNIT_FILE}) remove_file(s.file(name));
  if (!s.has_setting("TAVRIN_DATA")) {
    return s.stop(Outcome::SettingRefused, "set TAVRIN_DATA to the data folder the new build has opened and closed");
  }
  const auto tries = count(s, "INSPECT_TRIES", "6");
  if (!tries) return s.stop(Outcome::SettingRefused, tries.error());
  const auto pause = count(s, "INSPECT_PAUSE_SECONDS", "10");
  if (!pause) return s.stop(Outcome::SettingRefused, pause.error());
  const auto expect = yes_or_no(s, "UDC_EXPECT_MIGRATION");
  if (!expect) return s.stop(Outcome::SettingRefused, expect.error());
  if (auto summary = yes_or_no(s, "UDC_SUMMARY"); !summary) return s.stop(Outcome::SettingRefused, summary.error());

  const platform::OsString data = *host.environment("TAVRIN_DATA");
  const auto journal = fs::path(platform::join_path(data, "tavrin-metadata.sqlite3-journal"));
  // Ends in one of three ways per round: break after status 0, a return through stop, or another
  // round after a pause. With the default 6 tries and 10 s, a store held throughout is inspected 6
  // times with 5 pauses, 50 s of waiting, since attempt 6 is no longer below 6.
  for (unsigned attempt = 1;; ++attempt) {
    const auto ran = host.run_tool("inspect", data, s.file(INSPECT_REPORT), s.file(INSPECT_ERRORS));
    if (!ran) return s.stop(Outcome::StepFailed, "upgrade check: " + ran.error());
    s.set_tool_status(*ran);
    const std::string errors = read_file(s.file(INSPECT_ERRORS)).value_or("");
    host.err(errors);
    if (*ran == 0) {
      // Status 0 settles these four; Migrated is left to the schema gate below.
      for (const auto c : {Check::Opens, Check::Verified, Check::Profile, Check::History}) s.set_check(c, Result::Pass);
      break;
    }
    const auto report = read_file(s.file(INSPECT_REPORT));
    std::error_code ignored;
    // The journal is looked for after the run, so triage sees the folder as the tool left it.
    const ToolRun run{*ran, errors, verdict_false(report), fs::exists(journal, ignored)};
    const auto& row = triage(Command::Inspect, run);
    const int failed = static_cast<int>(row.fails);
    // A failed check implies that those before it in the enum passed: a failing check with value 2
    // marks 0 and 1 as passed.
    for (int c = 0; c < failed; ++c) s.set_check(static_cast<Check>(c), Result::Pass);
    // A negative verdict can concern the profile, the history or both, so each is judged by its
    // own member, and the result may replace a Pass set above.
    if (row.when == When::ReportSaysFalse) {
      for (const auto& [c, member] : {std::pair{Check::Profile, "seededProfile"}, {Check::History, "seededHistory"}}) {
        if (report_member_true(report, member)) {
          s.set_check(c, Result::Pass);
        } else {
          s.set_check(c, Result::Fail, std::string("inspect-report.json holds ") + member + " false");
        }
      }
    } else {
      // Without a verdict there is no message to quote; otherwise the last line of the tool's
      // errors becomes the reason.
      s.set_check(row.fails, Result::Fail,
                  row.when == When::NoVerdict ? "inspect gave neither a message nor a verdict" : last_line(errors));
    }
    // On the last try a Wait outcome falls through and ends the step like any other failure.
    if (row.outcome == Outcome::Wait && attempt < *tries) {
      host.err("upgrade check: the store is still held; trying again in " + std::to_string(*pause) + " s (" +
               std::to_string(attempt) + " of " + std::to_string(*tries) + ")\n");
      host.sleep(*pause);
      continue;
    }
    std::string action(row.action);
    replace_all(action, "{tries}", std::to_string(*tries));
    return s.stop(row.outcome, "upgrade check failed with status " + std::to_string(*ran) + "; what to do: " + action);
  }

  // The schema gate: the new build must have migrated the store, which the
  // two reports show.
  if (*expect == "no") {
    s.set_check(Check::Migrated, Result::NotRun, "not run: UDC_EXPECT_MIGRATION is no");
    return s.stop(Outcome::Passed, "");
  }
  const auto before = report_schema(read_file(s.file(SEED_REPORT)).value_or(""));
  const auto after = report_schema(read_file(s.file(INSPECT_REPORT)).value_or(""));
  // Both reports and both latest values must be present before the comparison: two schemas that
  // lack it could compare equal and be reported as not migrated, hiding the real cause.
  if (!before || !after || !before->latest || !after->latest) {
    s.set_check(Check::Migrated, Result::Fail, "a report is missing or holds no schema");
    return s.stop(Outcome::Stop,
                  "upgrade check failed: a report is missing or holds no schema; what to do: stop: keep the seed "
                  "step's seed-report.json in the job's folder (seed and inspect run in one job), or set "
                  "UDC_EXPECT_MIGRATION=no for the data check alone");
  }
  if (*before == *after) {
    s.set_check(Check::Migrated, Result::Fail, "the schema is the same before and after");
    return s.stop(Outcome::NotMigrated,
                  "upgrade check failed: the new build did not migrate the store: " + schema_text(*after) +
                      "; what to do: " + std::string(NOT_MIGRATED_ADVICE));
  }
  s.set_check(Check::Migrated, Result::Pass);
  return s.stop(Outcome::Passed, "");
}

}  // namespace

int run_step(Command command, const Host& host) {
  return command == Command::Seed ? seed(host) : inspect(host);
}

}  // namespace step
