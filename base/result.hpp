// result.hpp: the error type every library of Tallywise shares, and Result.
//
// Errors are values: an operation that can fail returns Result<T>, a T or an Error, and errors
// travel up unchanged until a handler turns them into a status. This header is the base of
// every library and knows nothing of the application's domain.
//
// Example:
//   Result<int> parsePort(std::string_view text) {
//     if (text.empty()) return Fail("missing port");
//     return 1323;
//   }
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tallywise {

// What went wrong, as a text for the access log. `kind` lets the few callers that must tell
// errors apart do so (the connection pool drops a connection on some errors, not on others).
enum class ErrorKind {
  kOther,
  kNoRows,          // a statement that needed exactly one row found none
  kMultipleRows,    // ... found more than one
  kServer,          // the database server rejected a statement (severity below FATAL)
  kServerFatal,     // the database server ended the session
  kLimit,           // a bound on what one user may store was reached; nothing was stored
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  // For kServer and kServerFatal: the SQLSTATE and the constraint the server named (empty when
  // it named none), so that a caller can tell which unique index refused a row.
  std::string sqlstate{};
  std::string constraint{};
};

// The result of an operation that can fail: a value, or an Error. Errors travel up unchanged.
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Fail("text") builds the error side of any Result.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message,
                                                 ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tallywise
