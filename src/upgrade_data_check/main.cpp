/*
 * Hands the seed and inspect commands to the command-line layer and returns its status as the exit
 * status of the process.
 */
#include "core/upgrade_check/commands.hpp"
#include "upgrade_data_check/cli.hpp"

namespace {

int run_tool(int argc, platform::OsChar** argv) {
  const cli::Commands commands{upgrade_check::seed, upgrade_check::inspect};
  return cli::run_process(argc, argv, commands);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_tool(argc, argv); }
#else
int main(int argc, char** argv) { return run_tool(argc, argv); }
#endif
