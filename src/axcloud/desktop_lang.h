// Localized application names from the applications' desktop files.
#pragma once

#include <map>
#include <string>

namespace korvel::axcloud {

// The "GenericName[...]" and "Name[...]" keys of the desktop file at `path` with their values.
// Unreadable files give what could be read (possibly nothing).
std::map<std::string, std::string> DecodeDeskTop(const std::string& path);

// The application's name in `lang`: GenericName[lang], else Name[lang], else empty. Found names
// are cached for the life of the process.
std::string Lang(const std::string& desktopPath, const std::string& lang);

}  // namespace korvel::axcloud
