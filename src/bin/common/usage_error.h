// The one error type of both programs (quorvane-cli and quorvane-manifest) and the early-return
// helpers that unwrap a result into it. Header only: this folder builds no program of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "crypto/passphrase.h"
#include "error.h"
#include "wallet/config/config.h"

namespace quorvane_programs {

// A program's only error: one message, shown as "error: <message>" with exit status 2. The
// message may carry text from outside (a peer's or a node's words) and is shown as one line;
// `more` is the program's own text for the lines after it (a hint, what the failure left behind),
// shown as written.
struct UsageError {
  std::string message;
  std::string more;
  UsageError(std::string m) : message(std::move(m)) {}  // NOLINT: a fixed or built text
  UsageError(const char* m) : message(m) {}             // NOLINT
  // A library failure: its display text, unchanged.
  UsageError(const quorvane::Error& e) : message(e.display()) {}  // NOLINT
  // A configuration load failure: its display text, unchanged.
  UsageError(const quorvane::wallet::config::ConfigError& e) : message(e.display()) {}  // NOLINT
  // A console read failure ("io: ...", "stdin closed", "passphrases do not match").
  UsageError(const quorvane::crypto::passphrase::ConsoleError& e)  // NOLINT
      : message(e.message()) {}
  // An operating-system I/O failure: "io: <text>".
  static UsageError io(std::string_view text) { return UsageError("io: " + std::string(text)); }
  static UsageError io(const std::error_code& ec) { return io(ec.message()); }
  // `message` followed by the program's own lines `more`.
  static UsageError followed_by(std::string message, std::string more) {
    UsageError e(std::move(message));
    e.more = std::move(more);
    return e;
  }
};

template <class T>
using Res = std::expected<T, UsageError>;
using Done = std::expected<void, UsageError>;

inline std::unexpected<UsageError> usage_fail(UsageError e) {
  return std::unexpected<UsageError>(std::move(e));
}

}  // namespace quorvane_programs

// Inside a function returning Res<T> or Done: evaluates to the value of `expr` (a Res, or any
// library result whose error converts to UsageError), or returns that error, converted, to the
// caller. (GNU statement expression, as QV_TRY.)
#define QV_USAGE_TRY(expr)                                                       \
  ({                                                                             \
    auto&& qv_usage_result_ = (expr);                                            \
    if (!qv_usage_result_)                                                       \
      return ::quorvane_programs::usage_fail(                                    \
          ::quorvane_programs::UsageError(std::move(qv_usage_result_).error())); \
    std::move(qv_usage_result_).value();                                         \
  })

// The same for a result without a value (Done, Status).
#define QV_USAGE_CHECK(expr)                                                    \
  do {                                                                          \
    auto&& qv_usage_check_ = (expr);                                            \
    if (!qv_usage_check_)                                                       \
      return ::quorvane_programs::usage_fail(                                   \
          ::quorvane_programs::UsageError(std::move(qv_usage_check_).error())); \
  } while (0)
