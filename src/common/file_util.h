// Writing and moving files so that a crash or a failure never leaves a half-written file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

// Replaces (or creates) `path` with `content` and exactly `mode` (the umask does not apply):
// written to a temporary file in the same directory, flushed to disk, then renamed over `path`.
// On failure the temporary file is removed and `path` is left as it was.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Renames `from` to `to`, replacing `to`. Across file systems a regular file is copied (in
// blocks, keeping its permission bits) to a temporary file beside `to`, renamed over it, and then
// `from` is removed.
Status MoveFile(const std::string& from, const std::string& to);

// The whole content of `path`. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFileAll(const std::string& path);

// Creates the directory `path` and its missing parents, each with exactly `mode` (the umask does
// not apply); directories that exist are left as they are. Fails when a component exists but is
// not a directory.
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace korvel
