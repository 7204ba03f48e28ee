// Test-only helper: runs seed on a data folder with the fault wrapper set to
// kill this process just before operation <index>, the way a power cut or a
// kill would end the tool there. A separate process on every system, so that
// nothing of the killed run survives in the test's own.
//
// Usage: udc_fault_child <data-folder> <index>
// Exits with faults::KILLED_STATUS when killed, else with seed's status. Just
// before it is killed it names the operation on standard error
// ("killed before operation <index>: <operation>"), for the test to compare
// with its own count.

#include "core/upgrade_check/commands.hpp"
#include "support/faulty_vfs.hpp"
#include "upgrade_data_check/cli.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace {

class Discard final : public cli::Output {
 public:
  std::expected<void, std::string> write(platform::Stream, std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  faults::install();
  faults::arm(faults::Action::Crash, std::stoi(argv[2]));
  const std::vector<platform::OsString> args{platform::from_utf8("upgrade-data-check"), platform::from_utf8("seed"),
                                             std::filesystem::path(argv[1]).native()};
  Discard output;
  return cli::run(args, cli::Commands{upgrade_check::seed, upgrade_check::inspect}, output);
}
