#include "sync/storage/upyun_error_codes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace korvel::sync::storage {
namespace {

// The provider's table as published: "code<TAB>message" lines, '#' comment lines.
constexpr std::string_view kPublishedTable =
#include "upyun_error_codes_tsv.inc"
    ;

struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

// Calls `visit` with every entry of `table`. Runs during compilation: a line that is not exactly
// "code<TAB>message" reaches the throw, which makes the build fail there.
template <typename Visit>
constexpr void ForEachEntry(std::string_view table, Visit visit) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string_view::npos ||
        line.find('\t', tab + 1) != std::string_view::npos) {
      throw std::logic_error("upyun-error-codes.tsv: a line is not code<TAB>message");
    }
    visit(CodeMessage{line.substr(0, tab), line.substr(tab + 1)});
  }
}

constexpr std::size_t CountEntries(std::string_view table) {
  std::size_t count = 0;
  ForEachEntry(table, [&count](CodeMessage) { ++count; });
  return count;
}

// Sorted by code for the binary search.
constexpr auto kEntries = [] {
  std::array<CodeMessage, CountEntries(kPublishedTable)> entries{};
  std::size_t next = 0;
  ForEachEntry(kPublishedTable, [&](CodeMessage entry) { entries[next++] = entry; });
  std::ranges::sort(entries, {}, &CodeMessage::code);
  return entries;
}();

static_assert(std::ranges::adjacent_find(kEntries, std::ranges::equal_to{}, &CodeMessage::code) ==
                  kEntries.end(),
              "upyun-error-codes.tsv lists a code twice");

}  // namespace

std::string_view UpyunErrorMessage(std::string_view code) {
  if (code.empty()) return "unknown";
  const auto found = std::ranges::lower_bound(kEntries, code, {}, &CodeMessage::code);
  if (found == kEntries.end() || found->code != code) return {};
  return found->message;
}

}  // namespace korvel::sync::storage
