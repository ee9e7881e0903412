// Small text helpers shared by every component: trimming, UTF-8 repair, ASCII case and
// percent-decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// `text` without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// `text` without leading and trailing white space of any script: the ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the ideographic
// space that input methods type).
std::string_view TrimUnicodeSpace(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, 0 when its first byte does not start
// one. Overlong forms, surrogates and code points above U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD; valid text is
// returned as it is.
std::string ValidUtf8(std::string_view text);

// `text` with the ASCII letters A to Z in lower case; other bytes as they are.
std::string AsciiLower(std::string_view text);

// `text` with each "%XX" (two hexadecimal digits of either case) replaced by its byte; a "%" not
// followed by two such digits, and "+", stay as they are.
std::string PercentDecode(std::string_view text);

}  // namespace korvel
