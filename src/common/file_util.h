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

}  // namespace korvel
