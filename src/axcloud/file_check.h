// Whether the daemon may write a file at a path the caller chose, judged by the permission bits
// alone, and creating the directories a download needs.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::axcloud {

struct PathCheck {
  bool isDir = false;
  bool writable = false;
};

// The path's status: a directory or not, and writable when the bits grant write access to
// others, to the group (when it is the process's primary group) or to the owner (when it is the
// process's user). Supplementary groups, ACLs and super-user rights do not count. Fails with
// the status failure (its errno kept in the text).
Result<PathCheck> FullPathCheck(const std::string& path);

// Creates `path` with its missing parents (0777 less the umask); an existing path is success.
Status MakeDir(const std::string& path);

// May a file be written at `path`? A path that does not exist gets its parent directory created
// (a path without "/" has none here: ErrFileOpt). An existing writable path passes (also a
// directory); a read-only directory is ErrPathNotFile, anything else ErrFileOpt.
Status CheckWriteFile(const std::string& path);

}  // namespace korvel::axcloud
