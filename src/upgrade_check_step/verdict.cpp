/*
 * Renders a finished verdict for its readers: a Markdown summary, an error line in the CI system's
 * own syntax, and a JUnit report. The stored reports are parsed again here for the schema and the
 * profile names, and one that does not parse counts as having neither. Text that comes from
 * outside passes through as_text before it enters Markdown or XML, while annotation has its own
 * escaping.
 */
#include "upgrade_check_step/verdict.hpp"

#include <nlohmann/json.hpp>

namespace step {
namespace {

// Parsing with exceptions off gives a discarded value for malformed text. Requiring an object lets
// callers use find on the result without checking its type.
std::optional<nlohmann::json> parsed(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string reference(unsigned code) { return "&#" + std::to_string(code) + ";"; }

// Gives the last two cells of a row whose first cell the caller has written. "missing" means no
// readable schema; "none" means a schema whose latest is null.
std::string schema_cells(const std::optional<std::string>& report) {
  const auto schema = report ? report_schema(*report) : std::nullopt;
  if (!schema) return "| missing | missing |";
  return "| " + (schema->latest ? std::to_string(*schema->latest) : std::string("none")) + " | " +
         std::to_string(schema->migrations) + " |";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Steps past the inserted text, which may contain what is being replaced: "%" becomes "%25", and
  // searching that again would never end. from must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// One escaping for both Markdown and XML, as decimal character references. Apply it once only,
// since "&" and "#" are escaped themselves. A single quote passes through, so attributes need
// double quotes.
std::string as_text(std::string_view text) {
  static constexpr std::string_view SPECIALS = "&<>\"|`*_[]#~\\$:@";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above do not turn negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    // XML 1.0 refuses most control characters even as references, so each becomes its visible
    // symbol: a tab, 9, gives 0x2409, written "&#9225;". A newline can then no longer break a
    // table row.
    if (c < 32) {
      out += reference(0x2400 + c);
    } else if (c == 127) {
      out += reference(0x2421);
    } else if (SPECIALS.find(static_cast<char>(c)) != std::string_view::npos) {
      out += reference(c);
    } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBE") {
      // U+FFFE and U+FFFF are not allowed in XML either; the replacement character stands in, and
      // all three bytes are consumed.
      out += reference(0xFFFD);
      i += 2;
    } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBF") {
      out += reference(0xFFFD);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<std::string> profile_names(std::string_view report) {
  std::vector<std::string> names;
  const auto value = parsed(report);
  if (!value) return names;
  const auto list = value->find("profiles");
  if (list == value->end() || !list->is_array()) return names;
  for (const auto& name : *list) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// Gives nothing unless both numbers are integers, with null allowed for latest alone; 3.0 is
// refused.
std::optional<Schema> report_schema(std::string_view report) {
  const auto value = parsed(report);
  if (!value) return std::nullopt;
  const auto schema = value->find("schema");
  if (schema == value->end() || !schema->is_object()) return std::nullopt;
  const auto latest = schema->find("latest");
  const auto migrations = schema->find("migrations");
  if (latest == schema->end() || migrations == schema->end() || !migrations->is_number_integer()) return std::nullopt;
  if (latest->is_null()) return Schema{std::nullopt, migrations->get<long long>()};
  if (!latest->is_number_integer()) return std::nullopt;
  return Schema{latest->get<long long>(), migrations->get<long long>()};
}

// A fragment without outer braces, such as "schema":{"latest":7,"migrations":9}.
std::string schema_text(const Schema& schema) {
  return "\"schema\":{\"latest\":" + (schema.latest ? std::to_string(*schema.latest) : std::string("null")) +
         ",\"migrations\":" + std::to_string(schema.migrations) + "}";
}

std::string summary_markdown(const Verdict& v) {
  const std::string heading =
      v.status == 0 ? "passed" : v.step == Command::Seed ? "the seed step failed" : "failed";
  std::string s = "### Upgrade check: " + heading + "\n\n| check | result |\n|---|---|\n";
  for (std::size_t i = 0; i < CHECK_NAMES.size(); ++i) {
    const auto result = v.checks[i].result;
    s += "| " + std::string(CHECK_NAMES[i]) + " | " +
         (result == Result::Pass ? "\u2713" : result == Result::Fail ? "\u2717" : "not run") + " |\n";
  }
  if (v.status != 0) s += "\n**What to do:** " + as_text(v.line) + "\n";
  s += "\n| schema | latest | migrations |\n|---|---|---|\n";
  s += "| before (seed-report.json) " + schema_cells(v.seed_report) + "\n";
  s += "| after (inspect-report.json) " + schema_cells(v.inspect_report) + "\n";
  if (!v.inspect_report) {
    s += "\nNo profile names: there is no inspect report.\n";
    return s;
  }
  const auto names = profile_names(*v.inspect_report);
  s += "\n| # | profile name |\n|---|---|\n";
  // Counts bytes after escaping, so "*" costs five. The first row over the budget ends the list,
  // even if a later one would fit, so the numbers run without gaps.
  std::size_t used = 0, shown = 0;
  for (const auto& name : names) {
    const std::string row = "| " + std::to_string(shown + 1) + " | " + as_text(name) + " |\n";
    used += row.size();
    if (used > SUMMARY_NAMES_BUDGET) break;
    s += row;
    ++shown;
  }
  if (shown != names.size()) {
    s += "\n" + std::to_string(names.size() - shown) + " of " + std::to_string(names.size()) +
         " profile names are not shown, to keep this summary under 64 KiB; inspect-report.json holds them all.\n";
  }
  return s;
}

std::string annotation(System system, std::string_view line) {
  std::string text(line);
  switch (system) {
    case System::GitHub:
      // The percent sign goes first; done last, it would turn the "%0A" of a newline into "%250A".
      replace_all(text, "%", "%25");
      replace_all(text, "\r", "%0D");
      replace_all(text, "\n", "%0A");
      return "::error title=upgrade check::" + text + "\n";
    case System::Azure:
      replace_all(text, "%", "%AZP25");
      replace_all(text, "\r", "%0D");
      replace_all(text, "\n", "%0A");
      return "##vso[task.logissue type=error]" + text + "\n";
    case System::Other: return "";
  }
  return "";
}

std::string junit_xml(const Verdict& v, const RunFacts& facts) {
  int failures = 0, skipped = 0;
  bool any_failed = false;
  for (const auto& c : v.checks) {
    if (c.result == Result::Fail) ++failures, any_failed = true;
    if (c.result == Result::NotRun) ++skipped;
  }
  const std::string text = as_text(v.line);
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The count of 5 is written out, so it has to change together with CHECK_NAMES.
  x += "<testsuite name=\"upgrade check\" tests=\"5\" failures=\"" + std::to_string(failures) +
       "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + std::to_string(facts.seconds) +
       "\" timestamp=\"" + facts.timestamp + "\" hostname=\"" + as_text(facts.host) + "\">\n";
  x += "  <properties>\n    <property name=\"step\" value=\"";
  x += v.step == Command::Seed ? "seed" : "inspect";
  x += "\"/>\n    <property name=\"status\" value=\"" + std::to_string(v.status) + "\"/>\n  </properties>\n";
  for (std::size_t i = 0; i < CHECK_NAMES.size(); ++i) {
    const auto& c = v.checks[i];
    x += "  <testcase name=\"" + std::string(CHECK_NAMES[i]) + "\" classname=\"upgrade-data-check\" time=\"0\"";
    std::string why = c.why;
    // A check that was not run and has no reason of its own blames an earlier failure, or, if no
    // check failed, quotes the verdict's line.
    if (why.empty()) {
      why = any_failed ? "not run: an earlier check failed" : v.status != 0 ? "not run: " + v.line : "not run";
    }
    switch (c.result) {
      case Result::Pass: x += "/>\n"; break;
      case Result::Fail:
        x += ">\n    <failure message=\"" + as_text(why) + "\" type=\"" + as_text(v.kind) + "\">" + text +
             "</failure>\n  </testcase>\n";
        break;
      case Result::NotRun: x += ">\n    <skipped message=\"" + as_text(why) + "\"/>\n  </testcase>\n"; break;
    }
  }
  x += "  <system-out>";
  if (v.inspect_report) {
    // as_text leaves no raw newline inside a name, so each line here is one name.
    for (const auto& name : profile_names(*v.inspect_report)) x += as_text(name) + "\n";
  }
  x += "</system-out>\n  <system-err/>\n</testsuite>\n";
  return x;
}

}  // namespace step
