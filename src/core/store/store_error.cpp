/*
 * Renders a StoreError as text: std::visit calls the lambda that takes the alternative held, and a
 * library failure without its own message falls back to describe_code. With no catch-all lambda, a
 * new alternative stops compiling here until it gets its own text.
 */
#include "core/store/store_error.hpp"

#include <sqlite3.h>

#include <string>

namespace store {
namespace {

// Merges the call operators of several lambdas into one overload set; without the using line a
// call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Works from the code alone, with no connection: 5 gives "Error code 5: database is locked".
std::string describe_code(int code) {
  const char* text = sqlite3_errstr(code);
  return "Error code " + std::to_string(code) + ": " + (text != nullptr ? text : "unknown error");
}

}  // namespace

std::string describe(const StoreError& error) {
  // std::visit needs one return type from all the lambdas, so the fixed texts are wrapped in
  // std::string.
  return std::visit(
      Overloaded{
          [](const LibraryFailure& e) { return e.message ? *e.message : describe_code(e.code); },
          [](const SqlInputError& e) { return e.message + " in " + e.sql + " at offset " + std::to_string(e.offset); },
          [](const CannotOpen& e) { return e.message + ": " + e.path; },
          [](const NoConnection& e) { return e.path; },
          [](const InvalidPath& e) { return "Invalid path: " + e.path; },
          [](const QueryReturnedNoRows&) { return std::string("Query returned no rows"); },
          [](const InvalidColumnType& e) {
            return "Invalid column type " + e.stored_type + " at index: " + std::to_string(e.index) + ", name: " + e.name;
          },
          [](const TextConversion& e) {
            return "Conversion error from type Text at index: " + std::to_string(e.index) + ", " + e.detail;
          },
          [](const SingleThreaded&) {
            return std::string("SQLite was compiled or configured for single-threaded use only");
          },
      },
      error);
}

}  // namespace store
