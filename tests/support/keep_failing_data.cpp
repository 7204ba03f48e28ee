// Linked into every test binary: tells the fixtures whether the running
// GoogleTest test has failed, so that they keep its data folder.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>

namespace {

const bool installed = [] {
  fixtures::current_test_failed = [] { return ::testing::Test::HasFailure(); };
  return true;
}();

}  // namespace
