// Test-only helper: holds a lock on a data folder's store from a process of
// its own, like a running application would.
//
// Usage: udc_lock_holder <data-folder> <exclusive|write> <milliseconds>
// "exclusive" shuts out readers and writers; "write" shuts out only writers.
// Prints "locked" once the lock is held, holds it, then releases it and exits.

#include "support/app_schema.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[2];
  const auto folder = fixtures::open_data_folder(argv[1]);
  sqlite3* db = fixtures::open_keyed(folder.store(), folder.key);
  fixtures::exec(db, mode == "exclusive" ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
  std::puts("locked");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
  fixtures::exec(db, "ROLLBACK");
  sqlite3_close(db);
  return 0;
}
