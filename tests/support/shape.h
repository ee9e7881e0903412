// Checks texts with a fixed layout but varying digits, such as time stamps, without std::regex
// (whose libstdc++ 12 code trips -Wmaybe-uninitialized in the sanitizer build).
#pragma once

#include <string_view>

namespace korvel::test {

// True when `text` has the layout of `shape`: '0' stands for any digit, '+' for '+' or '-',
// every other character for itself.
inline bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = shape[i] == '0'   ? c >= '0' && c <= '9'
                    : shape[i] == '+' ? c == '+' || c == '-'
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvel::test
