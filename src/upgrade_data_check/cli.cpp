/*
 * Turns a command line into one command call, its printed result and an exit status. run_process
 * prepares the process, collects the arguments and hands them to run, which picks the command,
 * writes its report to stdout or its error to stderr, and maps the outcome to a status. Output
 * goes through the Output interface, and a failed write of usage, error or report changes the
 * status to 101.
 */
#include "upgrade_data_check/cli.hpp"

#include "core/upgrade_check/messages.hpp"

#include <exception>

namespace cli {
namespace {

namespace messages = upgrade_check::messages;

std::string_view stream_name(platform::Stream stream) { return stream == platform::Stream::Out ? "stdout" : "stderr"; }

// A failed write ends the run: tell stderr where that can still work.
int write_failed(Output& output, platform::Stream stream, const std::string& reason) {
  std::string diagnostic(messages::FAILED_PRINTING_TO);
  diagnostic += ' ';
  diagnostic += stream_name(stream);
  diagnostic += ": ";
  diagnostic += reason;
  diagnostic += '\n';
  (void)output.write(platform::Stream::Err, diagnostic);
  return EXIT_INTERNAL;
}

int usage(Output& output) {
  if (auto written = output.write(platform::Stream::Err, messages::USAGE); !written) {
    return write_failed(output, platform::Stream::Err, written.error());
  }
  return EXIT_USAGE;
}

// Only a boolean false counts: a missing member, null, 0 or the string "false" does not.
bool is_false(const upgrade_check::Report& report, std::string_view member) {
  if (!report.is_object()) return false;
  const auto found = report.find(member);
  return found != report.end() && found->is_boolean() && !found->get<bool>();
}

}  // namespace

std::string to_compact_json(const upgrade_check::Report& report) {
  // Strict handling throws on a string that is not valid UTF-8; under run_process that ends in
  // status 101.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

int internal_failure(Output& output, std::string_view what) {
  std::string diagnostic = std::string(messages::ERROR_PREFIX) + "internal error: " + std::string(what) + "\n";
  (void)output.write(platform::Stream::Err, diagnostic);
  return EXIT_INTERNAL;
}

int run(std::span<const platform::OsString> args, const Commands& commands, Output& output) {
  // Exactly the program, the command word and the data folder; extra arguments are refused too.
  if (args.size() != 3) return usage(output);
  // A command word that is not valid Unicode simply matches nothing.
  const auto word = platform::to_utf8(args[1]);
  const Command* command = nullptr;
  if (word == "inspect") command = &commands.inspect;
  if (word == "seed") command = &commands.seed;
  if (command == nullptr) return usage(output);

  // The folder is passed in its system form, unconverted, so a name that is not valid Unicode
  // still reaches the command.
  const auto result = (*command)(args[2]);
  if (!result) {
    const std::string line = std::string(messages::ERROR_PREFIX) + result.error().message() + "\n";
    if (auto written = output.write(platform::Stream::Err, line); !written) {
      return write_failed(output, platform::Stream::Err, written.error());
    }
    return EXIT_FAILED;
  }

  // The report is printed in full before the verdict is taken.
  if (auto written = output.write(platform::Stream::Out, to_compact_json(*result) + "\n"); !written) {
    return write_failed(output, platform::Stream::Out, written.error());
  }
  // A report with "ok" false is still a complete report on stdout, but gives status 1; one without
  // "ok" gives 0.
  return is_false(*result, "ok") ? EXIT_FAILED : EXIT_OK;
}

int run_process(int argc, platform::OsChar** argv, const Commands& commands) noexcept {
  // Declared outside the try block so that the handlers can still write through it.
  ProcessOutput output;
  // The one catch-all: anything unexpected ends the run with status 101.
  try {
    // Must come before the arguments are used, since a command may write output or read a key.
    if (auto ready = platform::init_process(); !ready) return internal_failure(output, ready.error());
    const auto args = platform::arguments(argc, argv);
    return run(args, commands, output);
  } catch (const std::exception& e) {
    return internal_failure(output, e.what());
  } catch (...) {
    return internal_failure(output, "unknown failure");
  }
}

}  // namespace cli
