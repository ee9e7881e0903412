/*
 * Trims, validates and decodes byte strings without using the locale. Utf8SequenceLength is the
 * shared core: ValidUtf8 walks the text by its result, and the Unicode trimming uses it to find
 * whole characters at either end. The two trim functions return views into the caller's buffer,
 * which must outlive them; the repairing, lower-casing and decoding functions build new strings.
 */
#include "common/text.h"

#include <algorithm>
#include <array>

namespace korvel {

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The white space outside ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsWideSpace(std::string_view sequence) {
  return std::find(kWideSpace.begin(), kWideSpace.end(), sequence) != kWideSpace.end();
}

// Length of the white space character that `text` starts with, 0 when it starts with none.
std::size_t LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (kAsciiSpace.find(text.front()) != std::string_view::npos) return 1;
  const std::size_t length = Utf8SequenceLength(text);
  return length > 1 && IsWideSpace(text.substr(0, length)) ? length : 0;
}

// Length of the white space character that `text` ends with, 0 when it ends with none.
std::size_t TrailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (kAsciiSpace.find(text.back()) != std::string_view::npos) return 1;
  // The listed wide spaces are two or three bytes long. A two-byte tail cut out of a longer
  // character starts with a continuation byte, for which Utf8SequenceLength gives 0, so half a
  // character is not taken for a space.
  for (std::size_t length = 2; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (Utf8SequenceLength(tail) == length && IsWideSpace(tail)) return length;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  const auto begin = text.find_first_not_of(kAsciiSpace);
  if (begin == std::string_view::npos) return {};
  // A character outside the set exists at `begin`, so the search from the end finds one too and
  // the length is at least 1.
  return text.substr(begin, text.find_last_not_of(kAsciiSpace) - begin + 1);
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (const std::size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (const std::size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Four lead bytes narrow the second byte's range: 0xE0 and 0xF0 raise its lower bound to shut
  // out overlong forms, 0xED lowers the upper one to shut out surrogates, and 0xF4 lowers it to
  // stop at U+10FFFF.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < secondLow || byte(1) > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping a single byte lets a valid character after a broken sequence survive: E2 82 41
      // becomes two U+FFFD and "A".
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text, so a final "%4" is copied unchanged. Decoded
    // bytes are not scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace korvel
