/*
 * Checks the error value and its propagation macros. Each factory sets a kind, a raw message, a
 * display text with a kind-specific prefix, and a debug text made of the kind name and the quoted
 * message. `make` and `check` return `Result` and `Status` values, and `QV_TRY` and `QV_CHECK`
 * chain them inside `pipeline` and `status_pipeline`. A file-level counter records how many steps
 * ran, so the tests can show that the first failure returns at once and skips the steps after it.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace quorvane {
namespace {

TEST(Error, DisplayPrefixesAndNamesOfEveryKind) {
  struct Case {
    Error e;
    ErrorKind kind;
    const char* name;
    const char* display;
  };
  const Case cases[] = {
      {Error::validation("x"), ErrorKind::Validation, "Validation", "validation failed: x"},
      {Error::verification("x"), ErrorKind::Verification, "Verification",
       "partial/adaptor verification failed: x"},
      {Error::ordering("x"), ErrorKind::Ordering, "Ordering", "protocol ordering violated: x"},
      {Error::nonce_invariant("x"), ErrorKind::NonceInvariant, "NonceInvariant",
       "signing session invariant violated: x"},
      {Error::deadline("x"), ErrorKind::Deadline, "Deadline",
       "timelock/deadline invariant violated: x"},
      {Error::abort("x"), ErrorKind::Abort, "Abort", "abort to refund: x"},
      {Error::unimplemented("x"), ErrorKind::Unimplemented, "Unimplemented",
       "not yet implemented in scaffold: x"},
      {Error::rpc("x"), ErrorKind::Rpc, "Rpc", "chain rpc: x"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The table is written in enum order, so casting each kind must give its index. A kind
    // inserted in the middle of the enum would shift every later case and fail here.
    EXPECT_EQ(static_cast<size_t>(c.kind), i);  // stored order
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(c.e.message(), "x");
    EXPECT_EQ(c.e.display(), c.display);
    // The debug form is the kind name followed by the message in quotes inside parentheses, for
    // example `Rpc("x")`.
    EXPECT_EQ(c.e.debug(), std::string(c.name) + "(\"x\")");
  }
}

TEST(Error, DebugFormQuotesTheTextAsOneField) {
  EXPECT_EQ(Error::validation("text").debug(), "Validation(\"text\")");
  // Quotes and backslashes inside the text get a backslash in front, so the quoted field cannot
  // end early. The text `say "hi"` becomes `say \"hi\"`, and one backslash becomes two.
  EXPECT_EQ(Error::rpc("say \"hi\" \\ bye").debug(), "Rpc(\"say \\\"hi\\\" \\\\ bye\")");
  // Non-ASCII texts pass through unchanged in both forms.
  auto e = Error::validation("refusing — stop");
  EXPECT_EQ(e.display(), "validation failed: refusing — stop");
  std::ostringstream os;
  // Streaming an `Error` writes its debug form, not its display form.
  os << Error::abort("OS random source failed");
  EXPECT_EQ(os.str(), "Abort(\"OS random source failed\")");
  // Errors with the same kind and text compare equal, while the same text under another kind does
  // not.
  EXPECT_EQ(Error::abort("a"), Error::abort("a"));
  EXPECT_NE(Error::abort("a"), Error::deadline("a"));
}

// The value is move-only, so `QV_TRY` must move it out of the `Result` instead of copying it.
// `fail(...)` converts to the error side of the returned type.
Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return fail(Error::deadline("not yet"));
  return std::make_unique<int>(41);
}

Status check(bool ok) {
  // This overload of `fail` takes a kind and a text directly, and the test expects the same error
  // that `Error::ordering` builds.
  if (!ok) return fail(ErrorKind::Ordering, "out of order");
  return {};
}

// Shared by `pipeline` and the test that checks it, and reset to zero at the start of every
// `pipeline` call.
int steps = 0;

// Uses both macros; a failure must leave the function before the following steps run.
Result<int> pipeline(bool first_ok, bool second_ok) {
  steps = 0;
  auto p = QV_TRY(make(first_ok));  // move-only value comes through
  ++steps;
  // When `check` fails, `QV_CHECK` returns its error as this function's `Result<int>` error, so
  // `steps` stays at 1.
  QV_CHECK(check(second_ok));
  ++steps;
  return *p + 1;
}

Status status_pipeline(bool ok) {
  // `QV_TRY` also works when the enclosing function returns `Status`, where only the error is
  // carried on. On success `v` is 41 + 1 = 42.
  int v = QV_TRY(pipeline(ok, true));
  if (v != 42) return fail(Error::validation("wrong value"));
  return {};
}

TEST(Error, TryAndCheckPropagateTheFirstError) {
  auto ok = pipeline(true, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(steps, 2);

  auto first = pipeline(false, true);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), Error::deadline("not yet"));
  // Still 0, because `make` failed before the first increment.
  EXPECT_EQ(steps, 0);

  auto second = pipeline(true, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::ordering("out of order"));
  EXPECT_EQ(steps, 1);

  EXPECT_TRUE(status_pipeline(true).has_value());
  auto st = status_pipeline(false);
  ASSERT_FALSE(st.has_value());
  // The deadline error from `make` passes unchanged through two levels of `QV_TRY`.
  EXPECT_EQ(st.error().display(), "timelock/deadline invariant violated: not yet");
}

}  // namespace
}  // namespace quorvane
