#include "upgrade_data_check/cli.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using upgrade_check::CommandResult;
using upgrade_check::CoreError;
using upgrade_check::Report;

// Captures both streams; can be told to fail writes to one of them.
class FakeOutput final : public cli::Output {
 public:
  // A failing stream returns before anything is appended, so its buffer stays empty. With no
  // stream set, the comparison with an empty optional is false and both writes succeed.
  std::expected<void, std::string> write(platform::Stream stream, std::string_view bytes) override {
    if (failing == stream) return std::unexpected(std::string("Broken pipe"));
    (stream == platform::Stream::Out ? out : err).append(bytes);
    return {};
  }
  std::string out;
  std::string err;
  std::optional<platform::Stream> failing;
};

using platform::OsString;

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::vector<std::pair<std::string, OsString>> calls;
};

OsString os(std::string_view text) { return platform::from_utf8(text); }

// Text that is not valid Unicode in the system's own string form.
#ifdef _WIN32
const OsString NOT_UNICODE = L"\xD800";  // an unpaired surrogate
#else
// The byte 0xFF occurs nowhere in valid UTF-8, so it makes any string it is added to invalid.
const OsString NOT_UNICODE = "\xFF";
#endif

// Stand-in commands that record their calls and return `result`.
Outcome run_with(const std::vector<OsString>& args, const CommandResult& result,
                 std::optional<platform::Stream> failing = std::nullopt) {
  Outcome outcome;
  const auto record = [&](std::string name) {
    // The name is captured by value because the parameter of record is gone once record returns.
    // The outcome and result are captured by reference, which holds because the commands run only
    // inside this call.
    return [&outcome, &result, name](platform::OsStringView folder) {
      outcome.calls.emplace_back(name, OsString(folder));
      return result;
    };
  };
  const cli::Commands commands{record("seed"), record("inspect")};
  FakeOutput output;
  output.failing = failing;
  outcome.status = cli::run(args, commands, output);
  outcome.out = output.out;
  outcome.err = output.err;
  return outcome;
}

const std::string USAGE = "Usage: upgrade-data-check <seed|inspect> <app-data-dir>\n";

TEST(CommandLine, AnythingButTheTwoFormsGetsTheUsageLine) {
  // The first element is the program name, so a good call has exactly three. Case, blanks and
  // shortened forms all count as different words.
  const std::vector<std::vector<OsString>> bad = {
      {os("udc")},
      {os("udc"), os("seed")},
      {os("udc"), os("seed"), os("d"), os("extra")},
      {os("udc"), os("inspect"), os("d"), os("e"), os("f")},
      {os("udc"), os("SEED"), os("d")},
      {os("udc"), os("Inspect"), os("d")},
      {os("udc"), os("seed "), os("d")},
      {os("udc"), os(" inspect"), os("d")},
      {os("udc"), os("insp"), os("d")},
      {os("udc"), os(""), os("d")},
      {os("udc"), os("seed") + NOT_UNICODE, os("d")},
      {os("udc"), NOT_UNICODE, os("d")},
      {os("udc"), os("help"), os("d")},
  };
  for (const auto& args : bad) {
    // An empty object would end with status 0 if a command ran, so status 2 and the empty call
    // list together show that none did.
    const auto o = run_with(args, Report::object());
    EXPECT_EQ(o.status, 2) << platform::to_display(args.size() > 1 ? args[1] : OsString());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, USAGE);
    EXPECT_TRUE(o.calls.empty());
  }
  EXPECT_EQ(USAGE.size(), 56U);
}

TEST(CommandLine, DispatchPassesTheFolderUnchanged) {
  // The program name plays no part. A trailing slash, a leading blank, invalid Unicode and even an
  // empty folder name must reach the command as given.
  const std::vector<std::pair<std::vector<OsString>, std::pair<std::string, OsString>>> cases = {
      {{os("anything"), os("seed"), os("data dir/")}, {"seed", os("data dir/")}},
      {{os("udc"), os("inspect"), os(" x") + NOT_UNICODE + os("/")}, {"inspect", os(" x") + NOT_UNICODE + os("/")}},
      {{os("udc"), os("inspect"), os("")}, {"inspect", os("")}},
  };
  for (const auto& [args, call] : cases) {
    const auto o = run_with(args, Report::object());
    ASSERT_EQ(o.calls.size(), 1U);
    EXPECT_EQ(o.calls[0].first, call.first);
    EXPECT_TRUE(o.calls[0].second == call.second) << platform::to_display(o.calls[0].second);
    EXPECT_EQ(o.status, 0);
  }
}

TEST(CommandLine, ReportsErrorsAndStatuses) {
  struct Case {
    CommandResult result;
    int status;
    std::string out;
    std::string err;
  };
  // Only an object whose "ok" is the boolean false turns a report into status 1. The number 0, the
  // string "false", null, and an array holding false all keep status 0.
  const std::vector<Case> cases = {
      {std::unexpected(CoreError("/d/tavrin-metadata.sqlite3 does not exist")), 1, "",
       "upgrade-data-check: /d/tavrin-metadata.sqlite3 does not exist\n"},
      {Report{{"seeded", true}, {"profileId", "x"}}, 0, "{\"profileId\":\"x\",\"seeded\":true}\n", ""},
      {Report{{"ok", false}, {"a", 1}}, 1, "{\"a\":1,\"ok\":false}\n", ""},
      {Report{{"ok", true}}, 0, "{\"ok\":true}\n", ""},
      {Report{{"ok", 0}}, 0, "{\"ok\":0}\n", ""},
      {Report{{"ok", "false"}}, 0, "{\"ok\":\"false\"}\n", ""},
      {Report{{"ok", nullptr}}, 0, "{\"ok\":null}\n", ""},
      {Report::array({false}), 0, "[false]\n", ""},
  };
  for (const auto& c : cases) {
    const auto o = run_with({os("udc"), os("inspect"), os("/d")}, c.result);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// A failed write replaces the status the run would have had: 0 for the report, 1 for the error and
// 2 for the usage line all become 101.
TEST(CommandLine, FailedWritesEndWithStatus101) {
  const auto out_fails = run_with({os("udc"), os("seed"), os("d")}, Report{{"seeded", true}}, platform::Stream::Out);
  EXPECT_EQ(out_fails.status, 101);
  EXPECT_EQ(out_fails.err, "failed printing to stdout: Broken pipe\n");

  const auto err_fails = run_with({os("udc"), os("seed"), os("d")}, std::unexpected(CoreError("x")), platform::Stream::Err);
  EXPECT_EQ(err_fails.status, 101);
  EXPECT_EQ(err_fails.out, "");

  const auto usage_fails = run_with({os("udc")}, Report::object(), platform::Stream::Err);
  EXPECT_EQ(usage_fails.status, 101);
}

TEST(CompactJson, ExactBytes) {
  const std::vector<std::pair<Report, std::string>> cases = {
      {Report{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}}, R"({"B":3,"a":2,"aa":4,"b":1})"},
      {Report{{"\xC3\xA9", 1}, {"z", 2}}, "{\"z\":2,\"\xC3\xA9\":1}"},
      {Report{{"s", "q\"b\\s/"}}, R"({"s":"q\"b\\s/"})"},
      {Report{{"s", "\b\t\n\f\r"}}, R"({"s":"\b\t\n\f\r"})"},
      {Report{{"s", std::string("\x00\x01\x1b\x1f", 4)}}, R"({"s":"\u0000\u0001\u001b\u001f"})"},
      {Report{{"s", "\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"}}, "{\"s\":\"\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {Report{{"i", INT64_MAX}, {"j", INT64_MIN}, {"k", 0}}, R"({"i":9223372036854775807,"j":-9223372036854775808,"k":0})"},
      {Report{{"n", nullptr}, {"t", true}, {"f", false}, {"e", Report::array()}, {"o", Report::object()}},
       R"({"e":[],"f":false,"n":null,"o":{},"t":true})"},
      {Report{{"schema", {{"migrations", 3}, {"latest", 7}}}, {"profiles", {"b", "a"}}},
       R"({"profiles":["b","a"],"schema":{"latest":7,"migrations":3}})"},
  };
  for (const auto& [report, bytes] : cases) EXPECT_EQ(cli::to_compact_json(report), bytes);
}

}  // namespace
