// Readers of the sysfs and procfs text files the hardware probes depend on. Their rules fix
// what a probe sees in a file, and so the bytes the hardware identifier is computed from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace korvel::hardware {

// The whole file, byte for byte.
Result<std::string> ReadFileContent(const std::string& path);

// The file content less all trailing line feeds.
Result<std::string> ReadTrimmedContent(const std::string& path);

// The names of the entries of a directory, sorted by byte value.
Result<std::vector<std::string>> ListDirectory(const std::string& path);

// The lines of `text`, without their line feeds; a final line feed ends the last line.
std::vector<std::string_view> SplitLines(std::string_view text);

// `text` less all trailing line feeds.
std::string_view TrimLineFeeds(std::string_view text);

// The two sides of `text` at the first `separator`; nullopt without one.
std::optional<std::pair<std::string_view, std::string_view>> SplitFirst(std::string_view text,
                                                                        std::string_view separator);

// A decimal 64-bit integer with an optional sign and nothing else around it.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// Reads "key <separator> value" lines of `path` into the entries of `keys` (whose keys are the
// wanted names; keys and values are trimmed of white space). A key is found once its value is
// non-empty. Stops when every key is found, unless `readToEnd`, in which case the last occurrence
// of a key wins. Fails with "not found all keys" when a key stays empty.
Status ProcGetByKey(const std::string& path, std::string_view separator,
                    std::map<std::string, std::string>& keys, bool readToEnd = false);

}  // namespace korvel::hardware
