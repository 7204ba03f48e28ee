// Test-only helper: holds a lock on a data folder's store from a process of
// its own, like a running application would.
//
// Usage: udc_lock_holder <data-folder> <exclusive|write> <milliseconds>
// "exclusive" shuts out readers and writers; "write" shuts out only writers.
// Prints "locked" once the lock is held, holds it, then releases it and exits.

#include "support/app_schema.hpp"
#include "support/store_upgrades.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[2];
  fixtures::hold_lock(fixtures::open_data_folder(argv[1]),
                      mode == "exclusive" ? fixtures::LockMode::Exclusive : fixtures::LockMode::Write, std::stoi(argv[3]),
                      [] {
                        std::puts("locked");
                        std::fflush(stdout);
                      });
  return 0;
}
