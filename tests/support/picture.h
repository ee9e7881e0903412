// Bytes that pass for a picture, for tests of what wallpapers carry.
#pragma once

#include <string>
#include <string_view>

namespace korvel::test {

// A PNG signature followed by `body`.
inline std::string Png(std::string_view body) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(body);
}

}  // namespace korvel::test
