// Files and directories. The only place that calls the OS file API.
//
// Durable writes follow one recipe: write a temporary sibling, fsync it, close it, rename it over
// the target, then fsync the directory. A reader therefore sees either the old file or the new
// one, never a mixture, and a rename that returned survives a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorvane::platform {

namespace fs = std::filesystem;

// The step of a file operation that failed, for callers that report each step in their own words.
enum class FileStep : uint8_t { None, Create, Write, Flush, Close, Rename, SyncDir };
// "create", "write", "flush", "close", "rename", "directory sync" ("" for None).
std::string_view step_name(FileStep step);

struct DurableFailure {
  FileStep step;
  int err;             // errno of the failed call
  std::string detail;  // "<step> failed for <path>: <errno text>"
};

// Atomically replaces `target` with `data`, going through `tmp` (default: target + ".tmp").
// The temporary file is removed when any step before the rename fails; the target is then
// untouched. A failed directory sync (after the rename) leaves the new content in place but
// is still reported. `mode` applies to a newly created temporary file.
// Failures are Error::Abort with a text naming the step ("create", "write", "flush", "close",
// "rename", "directory sync"), the path and the errno text.
Status write_durable(const fs::path& target, std::span<const uint8_t> data,
                     const std::optional<fs::path>& tmp = std::nullopt, unsigned mode = 0600);
// The same, reporting which step failed so that a caller can word its own message.
std::expected<void, DurableFailure> write_durable_steps(
    const fs::path& target, std::span<const uint8_t> data,
    const std::optional<fs::path>& tmp = std::nullopt, unsigned mode = 0600);

// Creates `target` exclusively (O_CREAT|O_EXCL), writes `data`, fsyncs the file and its directory.
// An existing file (or anything else at that name) is reported as AlreadyExists and left
// untouched; other failures as Failed, and a file this call created is then removed again.
// `sync_parent` false skips the directory sync, for a caller that creates many files in one
// directory and syncs it once at the end.
enum class CreateOutcome : uint8_t { Created, AlreadyExists, Failed };
struct CreateResult {
  CreateOutcome outcome;
  std::string detail;              // errno text when Failed
  FileStep step = FileStep::None;  // the failed step when Failed (Create: the open itself)
};
CreateResult create_exclusive(const fs::path& target, std::span<const uint8_t> data,
                              unsigned mode = 0600, bool sync_parent = true);

// Creates `target` like create_exclusive, but no reader and no crash ever finds a partial file
// under that name: the bytes go to a temporary sibling "<target name>.partial-<16 hex>" (created
// exclusively and flock-ed while it is written), which is flushed and then moved to `target`
// without replacing anything there (renameat2 RENAME_NOREPLACE, or link and unlink where the
// file system lacks it); the directory is synced last. The temporary is removed when a step
// fails, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process meanwhile (the
// handler removes it and re-raises the signal); SIGXFSZ is ignored meanwhile, so a file-size
// limit is a write error like any other. A temporary left by a process that was killed outright
// is never under `target`'s name, and is removed by the next call for the same target, which
// proves first that no live writer holds it (its lock is free). One call at a time per process.
CreateResult create_exclusive_via_temporary(const fs::path& target, std::span<const uint8_t> data,
                                            unsigned mode = 0600);
// The prefix of those temporaries' names: the target's file name and ".partial-".
std::string partial_prefix(const fs::path& target);

// Reads a whole file, telling "absent" (ENOENT/ENOTDIR) from "unreadable" (any other failure).
enum class ReadOutcome : uint8_t { Ok, Absent, Unreadable };
struct FileRead {
  ReadOutcome outcome;
  std::vector<uint8_t> bytes;  // when Ok
  std::string detail;          // errno text when Unreadable
};
FileRead read_file(const fs::path& path);

// The size in bytes of what `path` names (symlinks followed), or the errno of the failed look-up.
std::expected<uint64_t, int> size_at(const fs::path& path);
// Whether `path` names a regular file / a directory (symlinks followed); a path that cannot be
// looked at names neither.
bool regular_file_at(const fs::path& path);
bool directory_at(const fs::path& path);

// fsyncs a directory so that renames and creations inside it are durable.
Status sync_dir(const fs::path& dir);

// Creates the directory (and missing parents, each with `mode`) if it is missing, and syncs the
// parent of every directory it creates. An existing non-directory at the path is Error::Abort.
Status ensure_dir(const fs::path& dir, unsigned mode = 0700);

// Why move_aside left the file where it was.
enum class MoveAsideFailure : uint8_t { NoFreeName, Rename };

// Moves a file that failed its check out of the way, keeping it for inspection: renames `path`
// to "<path><suffix><n>" for the first n below `slots` whose name is free (a name that cannot be
// examined counts as free; the rename then decides), then syncs the directory, best effort: the
// file has moved either way. Answers the new path.
std::expected<fs::path, MoveAsideFailure> move_aside(const fs::path& path, std::string_view suffix,
                                                     unsigned slots = 1000);

// Removes a file (never a directory); absent or any other failure is ignored.
void remove_quietly(const fs::path& path);

// Lists plain file names (not paths) directly in `dir`, sorted by byte order. Subdirectories and
// symlinks are skipped. An unreadable directory is Error::Abort.
Result<std::vector<std::string>> list_files(const fs::path& dir);

// The errno text ("No such file or directory (os error 2)") of the last failed call.
std::string errno_text(int err);

}  // namespace quorvane::platform
