// The OS description (from /etc/korvel-version) and the host name (from /etc/hostname).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace korvel::hardware {

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Sections of an ini text. Lines are trimmed; empty lines and "#" lines are skipped. "[name]"
// opens a section (all leading "[" and trailing "]" removed); "key=value" splits at the first "="
// and is not trimmed further; other lines and lines before the first section are ignored. A
// section is filed when the next one opens, the last one only if it holds a key; a later section
// of the same name replaces an earlier one.
IniSections ParseIniText(std::string_view text);
Result<IniSections> LoadIniFile(const std::string& path);

// "Korvel", then the type unless it is empty or "Desktop", then the version, from section
// "Release" of /etc/korvel-version.
Result<std::string> GetOSFromKorvel();

// /etc/hostname less one final line feed.
Result<std::string> GetHostname();

// (OS description, host name). Never fails: a member that cannot be read is empty and a warning
// is logged.
std::pair<std::string, std::string> GetOsAndHostname();

}  // namespace korvel::hardware
