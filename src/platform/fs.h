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
#include <vector>

#include "error.h"

namespace quorvane::platform {

namespace fs = std::filesystem;

// Atomically replaces `target` with `data`, going through `tmp` (default: target + ".tmp").
// The temporary file is removed when any step fails. `mode` applies to a newly created file.
// Failures are Error::Abort with a text naming the step ("create", "write", "flush", "rename").
Status write_durable(const fs::path& target, std::span<const uint8_t> data,
                     const std::optional<fs::path>& tmp = std::nullopt, unsigned mode = 0600);

// Creates `target` exclusively (O_CREAT|O_EXCL), writes `data`, fsyncs the file and its directory.
// An existing file is reported as AlreadyExists and left untouched; other failures as Failed.
enum class CreateOutcome : uint8_t { Created, AlreadyExists, Failed };
struct CreateResult {
  CreateOutcome outcome;
  std::string detail;  // errno text when Failed
};
CreateResult create_exclusive(const fs::path& target, std::span<const uint8_t> data,
                              unsigned mode = 0600);

// Reads a whole file, telling "absent" (ENOENT/ENOTDIR) from "unreadable" (any other failure).
enum class ReadOutcome : uint8_t { Ok, Absent, Unreadable };
struct FileRead {
  ReadOutcome outcome;
  std::vector<uint8_t> bytes;  // when Ok
  std::string detail;          // errno text when Unreadable
};
FileRead read_file(const fs::path& path);

// fsyncs a directory so that renames and creations inside it are durable.
Status sync_dir(const fs::path& dir);

// Creates the directory (and parents) with `mode` if it is missing.
Status ensure_dir(const fs::path& dir, unsigned mode = 0700);

// Removes a file; absent is fine.
void remove_quietly(const fs::path& path);

// Lists plain file names (not paths) directly in `dir`, sorted by byte order. Subdirectories and
// symlinks are skipped. An unreadable directory is Error::Abort.
Result<std::vector<std::string>> list_files(const fs::path& dir);

// The errno text ("No such file or directory (os error 2)") of the last failed call.
std::string errno_text(int err);

}  // namespace quorvane::platform
