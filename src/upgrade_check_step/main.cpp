// upgrade-check-step: the pipeline's seed and inspect steps, run by each CI
// form in one line; the upgrade-data-check of its own folder does the check.

#include "platform/child_process.hpp"
#include "upgrade_check_step/step.hpp"

#include <chrono>
#include <ctime>
#include <exception>

namespace {

namespace fs = std::filesystem;

// The current time to the second, without a zone suffix, so a reader must know that it is UTC.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  // The two systems take the same arguments in opposite order.
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// A failed write is dropped, so lost log output does not change the exit status.
void write(platform::Stream stream, std::string_view bytes) { (void)platform::write_all(stream, bytes); }

int run(int argc, platform::OsChar** argv) {
  if (auto ready = platform::init_process(); !ready) {
    write(platform::Stream::Err, "upgrade-check-step: " + ready.error() + "\n");
    return step::EXIT_INTERNAL;
  }
  const auto args = platform::arguments(argc, argv);
  // A wrong argument count and an argument that is not valid Unicode both leave word empty. An
  // empty optional differs from either name, so both cases end in the usage message.
  const auto word = args.size() == 2 ? platform::to_utf8(args[1]) : std::nullopt;
  if (word != "seed" && word != "inspect") {
    write(platform::Stream::Err, step::USAGE);
    return step::EXIT_USAGE;
  }
  const auto folder = platform::own_folder();
  if (!folder) {
    write(platform::Stream::Err, "upgrade check: cannot find the step's own folder: " + folder.error() + "\n");
    return step::exit_status(step::Outcome::StepFailed);
  }
  // The name is appended without a separator, so the folder must already end with one.
  const platform::OsString tool = *folder + platform::program_file_name("upgrade-data-check");
  const std::string shown = platform::to_display(tool);

  step::Host host;
  host.environment = platform::environment_variable;
  // Captures tool and shown by reference, which holds because run_step returns before they go out
  // of scope. The error side means the tool did not run; a tool that ran gives its exit status,
  // zero or not, for the step to judge.
  host.run_tool = [&](std::string_view command, const platform::OsString& data, const fs::path& out,
                      const fs::path& err) -> std::expected<int, std::string> {
    if (!platform::is_regular_file(tool)) {
      return std::unexpected(shown + " is missing: the step runs the upgrade-data-check of its own folder; keep the "
                                     "release's folder whole");
    }
    const platform::OsString arguments[] = {platform::from_utf8(command), data};
    auto status = platform::run_program(tool, arguments, out.native(), err.native());
    if (!status) return std::unexpected("could not start " + shown + ": " + status.error());
    return *status;
  };
  host.sleep = platform::sleep_seconds;
  host.out = [](std::string_view bytes) { write(platform::Stream::Out, bytes); };
  host.err = [](std::string_view bytes) { write(platform::Stream::Err, bytes); };
  host.utc_now = utc_now;
  // The steady clock has no meaningful start, so only the difference of two readings counts; a
  // change of the system time cannot bend it.
  host.seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  host.host = platform::host_name();
  // The step's files live in the folder it was started in, not beside the executable. current_path
  // throws on failure, which run_guarded turns into EXIT_INTERNAL.
  host.folder = fs::current_path();
  return step::run_step(*word == "seed" ? step::Command::Seed : step::Command::Inspect, host);
}

int run_guarded(int argc, platform::OsChar** argv) noexcept {
  // The one catch-all: anything unexpected ends the step with status 101.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    write(platform::Stream::Err, std::string("upgrade-check-step: internal error: ") + e.what() + "\n");
  } catch (...) {
    write(platform::Stream::Err, "upgrade-check-step: internal error: unknown failure\n");
  }
  return step::EXIT_INTERNAL;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_guarded(argc, argv); }
#else
int main(int argc, char** argv) { return run_guarded(argc, argv); }
#endif
