// The library's one error type. Every fallible operation returns Result<T> (or Status): either
// its value or one Error. The kind tells callers what went wrong; the message reaches the user
// verbatim through display().
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// Stored order matters: kinds are compared and reported by these names.
enum class ErrorKind : uint8_t {
  Validation = 0,
  Verification = 1,
  Ordering = 2,
  NonceInvariant = 3,
  Deadline = 4,
  Abort = 5,
  Unimplemented = 6,
  Rpc = 7,
};

// Name of the kind as it appears in the debug form ("Validation", ...).
std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error validation(std::string m) { return {ErrorKind::Validation, std::move(m)}; }
  static Error verification(std::string m) { return {ErrorKind::Verification, std::move(m)}; }
  static Error ordering(std::string m) { return {ErrorKind::Ordering, std::move(m)}; }
  static Error nonce_invariant(std::string m) { return {ErrorKind::NonceInvariant, std::move(m)}; }
  static Error deadline(std::string m) { return {ErrorKind::Deadline, std::move(m)}; }
  static Error abort(std::string m) { return {ErrorKind::Abort, std::move(m)}; }
  static Error unimplemented(std::string m) { return {ErrorKind::Unimplemented, std::move(m)}; }
  static Error rpc(std::string m) { return {ErrorKind::Rpc, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // The carried text, without the kind's prefix.
  const std::string& message() const { return message_; }
  // "validation failed: <message>", "chain rpc: <message>", ...: what users see.
  std::string display() const;
  // `Validation("<message>")`: the variant name and the text as one quoted field.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// `text` as one quoted field of a debug form: in double quotes, with quotes and backslashes
// escaped by a backslash.
std::string debug_quoted(std::string_view text);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail(Error::validation("..."));` in a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace quorvane

// Unwraps a Result inside a function that itself returns a Result or Status: evaluates to the
// value, or returns the error to the caller. (GNU statement expression; we build with gnu++2b.)
#define QV_TRY(expr)                                                    \
  ({                                                                    \
    auto&& qv_try_result_ = (expr);                                     \
    if (!qv_try_result_) return ::quorvane::fail(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                  \
  })

// The same for a Status (no value).
#define QV_CHECK(expr)                                                  \
  do {                                                                  \
    auto&& qv_check_result_ = (expr);                                   \
    if (!qv_check_result_) return ::quorvane::fail(std::move(qv_check_result_).error()); \
  } while (0)
