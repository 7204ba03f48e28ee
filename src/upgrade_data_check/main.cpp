#include "core/upgrade_check/commands.hpp"
#include "upgrade_data_check/cli.hpp"

#include <exception>

namespace {

int run_tool(int argc, platform::OsChar** argv) {
  cli::ProcessOutput output;
  // The one catch-all: anything unexpected ends the run with status 101.
  try {
    platform::init_process();
    const auto args = platform::arguments(argc, argv);
    const cli::Commands commands{upgrade_check::seed, upgrade_check::inspect};
    return cli::run(args, commands, output);
  } catch (const std::exception& e) {
    return cli::internal_failure(output, e.what());
  } catch (...) {
    return cli::internal_failure(output, "unknown failure");
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_tool(argc, argv); }
#else
int main(int argc, char** argv) { return run_tool(argc, argv); }
#endif
