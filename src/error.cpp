/*
 * Turns an Error into its two text forms. display() puts a per-kind phrase in front of the message
 * for users. debug() builds KindName("message") from kind_name and debug_quoted, and operator<<
 * writes that debug form.
 */
#include "error.h"

namespace quorvane {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Verification: return "Verification";
    case ErrorKind::Ordering: return "Ordering";
    case ErrorKind::NonceInvariant: return "NonceInvariant";
    case ErrorKind::Deadline: return "Deadline";
    case ErrorKind::Abort: return "Abort";
    case ErrorKind::Unimplemented: return "Unimplemented";
    case ErrorKind::Rpc: return "Rpc";
  }
  // Reached only for a value outside the listed enumerators, such as a byte cast into ErrorKind,
  // so the debug form still has a name.
  return "Unknown";
}

namespace {
std::string_view prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "validation failed: ";
    case ErrorKind::Verification: return "partial/adaptor verification failed: ";
    case ErrorKind::Ordering: return "protocol ordering violated: ";
    case ErrorKind::NonceInvariant: return "signing session invariant violated: ";
    case ErrorKind::Deadline: return "timelock/deadline invariant violated: ";
    case ErrorKind::Abort: return "abort to refund: ";
    case ErrorKind::Unimplemented: return "not yet implemented in scaffold: ";
    case ErrorKind::Rpc: return "chain rpc: ";
  }
  // An unlisted kind gets no prefix, so display() then shows the bare message.
  return "";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Each quote or backslash gets one backslash in front. For example, a"b\c becomes "a\"b\\c",
    // so a reader can find where the field ends.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Error::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  out.append(debug_quoted(message_));
  out.push_back(')');
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace quorvane
