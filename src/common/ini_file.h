// The INI reader of the settings file and the os-version file. Lines may be of any length; each
// line is trimmed first, so keys may be indented. Empty lines and lines starting with ";" or "#"
// are comments, and so is the rest of a value from a ";" that follows white space. "[name]"
// starts a section; every other line is "key = value" (or "key: value"), split at the first
// "=" or ":", with key and value trimmed. A line may end in "\r\n", and a UTF-8 byte order mark
// at the very start is skipped. There are no continuation lines.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"

namespace korvel {

struct IniEntry {
  std::string_view section;  // as written, without the brackets; empty before the first section
  std::string_view key;
  std::string_view value;
};

// Calls `onEntry` for every key line in order. Fails with "line N: ..." at the first line that is
// neither a comment, a section nor a key with its separator; entries before it were delivered.
Status ParseIni(std::string_view text, const std::function<void(const IniEntry&)>& onEntry);

// ParseIni of the whole file at `path`.
Status ParseIniFile(const std::string& path, const std::function<void(const IniEntry&)>& onEntry);

}  // namespace korvel
