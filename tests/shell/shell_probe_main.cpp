// The tool's entry point and shell with two stand-in commands, for testing
// what the process does on Windows where the store library cannot be linked:
// argument decoding, paths in messages, output bytes and exit statuses.
//   seed <folder>     prints {"folder":<folder shown as UTF-8>,"unicode":<whether it converts>}
//   inspect <folder>  the tool's first check: "<store path> does not exist"
//                     when the store file is missing, else {"ok":false}

#include "core/upgrade_check/messages.hpp"
#include "upgrade_data_check/cli.hpp"

namespace {

upgrade_check::CommandResult seed(platform::OsStringView folder) {
  return upgrade_check::Report{{"folder", platform::to_display(folder)},
                               {"unicode", platform::to_utf8(folder).has_value()}};
}

upgrade_check::CommandResult inspect(platform::OsStringView folder) {
  const auto store = platform::join_path(folder, "tavrin-metadata.sqlite3");
  if (!platform::is_regular_file(store)) {
    return std::unexpected(upgrade_check::CoreError(upgrade_check::messages::store_missing(platform::to_display(store))));
  }
  return upgrade_check::Report{{"ok", false}};
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return cli::run_process(argc, argv, cli::Commands{seed, inspect}); }
#else
int main(int argc, char** argv) { return cli::run_process(argc, argv, cli::Commands{seed, inspect}); }
#endif
