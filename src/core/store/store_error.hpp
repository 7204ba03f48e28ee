#pragma once

// A failure of the store library, kept as the facts it was reported with so
// that its description is composed in one place.

#include <optional>
#include <string>
#include <variant>

namespace store {

// A failure the library reports by result code, with its message when it has one.
struct LibraryFailure {
  int code;
  std::optional<std::string> message;
};

// A statement rejected while preparing it, with the position of the fault.
struct SqlInputError {
  std::string message;
  std::string sql;
  int offset;
};

// The store file cannot be opened; `path` is the display form.
struct CannotOpen {
  std::string message;
  std::string path;
};

// The library did not even create a connection object.
struct NoConnection {
  std::string path;
};

struct InvalidPath {
  std::string path;
};

struct QueryReturnedNoRows {};

struct InvalidColumnType {
  int index;
  std::string name;
  std::string stored_type;
};

// A text column whose bytes are not valid UTF-8; `detail` names the fault.
struct TextConversion {
  int index;
  std::string detail;
};

struct SingleThreaded {};

using StoreError = std::variant<LibraryFailure, SqlInputError, CannotOpen, NoConnection, InvalidPath,
                                QueryReturnedNoRows, InvalidColumnType, TextConversion, SingleThreaded>;

// The library's description of the failure, the text that follows "SQLite error: ".
std::string describe(const StoreError& error);

}  // namespace store
