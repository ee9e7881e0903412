#include "sync/storage/content_type.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace korvel::sync::storage {
namespace {

// A byte pattern with a mask: byte i matches when (head[i] & mask[i]) == pattern[i].
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view contentType;
};

using namespace std::string_view_literals;

// Byte-order marks come before the image signatures, the text test after them: a BOM decides the
// encoding, and image headers may well contain no binary data byte ("BM" followed by text).
constexpr std::array kSignatures{
    Signature{"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"sv},
    Signature{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Signature{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
    Signature{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    Signature{"II*\0"sv, "\xFF\xFF\xFF\xFF"sv, "image/tiff"sv},
    Signature{"MM\0*"sv, "\xFF\xFF\xFF\xFF"sv, "image/tiff"sv},
    Signature{"\0\0\1\0"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
};

bool Matches(std::string_view head, const Signature& signature) {
  if (head.size() < signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    const auto mask = static_cast<unsigned char>(signature.mask[i]);
    if ((byte & mask) != static_cast<unsigned char>(signature.pattern[i])) return false;
  }
  return true;
}

bool IsBinaryDataByte(unsigned char byte) {
  return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
         (byte >= 0x1C && byte <= 0x1F);
}

std::uint32_t Little(std::string_view head, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + i])) << (8 * i);
  }
  return value;
}

std::uint32_t Big(std::string_view head, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<unsigned char>(head[at + i]);
  }
  return value;
}

bool OneOf(std::uint32_t value, std::initializer_list<std::uint32_t> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// "BM", then the file header (size, two reserved words that are zero, the offset of the pixels
// beyond the headers) and an information header of a known size with one plane, a size and a
// known bit count.
bool IsBmp(std::string_view head) {
  if (head.size() < 30) return false;
  const std::uint32_t info = Little(head, 14, 4);
  if (!OneOf(info, {12, 16, 40, 52, 56, 64, 108, 124})) return false;
  if (Little(head, 6, 4) != 0 || Little(head, 10, 4) < 14 + info) return false;
  const std::uint32_t size = Little(head, 2, 4);
  if (size != 0 && size < 14 + info) return false;
  if (info == 12) {
    return Little(head, 18, 2) != 0 && Little(head, 20, 2) != 0 && Little(head, 22, 2) == 1 &&
           OneOf(Little(head, 24, 2), {1, 4, 8, 24});
  }
  return Little(head, 18, 4) != 0 && Little(head, 22, 4) != 0 && Little(head, 26, 2) == 1 &&
         OneOf(Little(head, 28, 2), {0, 1, 2, 4, 8, 16, 24, 32});
}

// Type 1 (icon) with at least one image, whose first directory entry has a zero reserved byte, a
// known plane and bit count, a size and an offset beyond the directory.
bool IsIcon(std::string_view head) {
  if (head.size() < 22) return false;
  const std::uint32_t count = Little(head, 4, 2);
  return count >= 1 && head[9] == 0 && Little(head, 10, 2) <= 1 &&
         OneOf(Little(head, 12, 2), {0, 1, 4, 8, 16, 24, 32}) && Little(head, 14, 4) != 0 &&
         Little(head, 18, 4) >= 6 + 16 * count;
}

// The byte order, 42, and the offset of the first directory beyond the header.
bool IsTiff(std::string_view head) {
  if (head.size() < 8) return false;
  const std::uint32_t first = head[0] == 'I' ? Little(head, 4, 4) : Big(head, 4, 4);
  return first >= 8;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// SVG is XML text: after an optional UTF-8 byte-order mark, white space, the XML declaration,
// comments and a document type declaration, its first element is <svg>.
bool IsSvg(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  for (;;) {
    while (!head.empty() && IsXmlSpace(head.front())) head.remove_prefix(1);
    std::string_view end;
    if (head.starts_with("<?")) {
      end = "?>";
    } else if (head.starts_with("<!--")) {
      end = "-->";
    } else if (head.starts_with("<!")) {
      end = ">";
    } else {
      break;
    }
    const std::size_t at = head.find(end, 2);
    if (at == std::string_view::npos) return false;
    head.remove_prefix(at + end.size());
  }
  if (!head.starts_with("<svg") || head.size() == 4) return false;
  return IsXmlSpace(head[4]) || head[4] == '>' || head[4] == '/';
}

}  // namespace

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  if (IsSvg(head)) return "image/svg+xml";
  for (const Signature& signature : kSignatures) {
    if (!Matches(head, signature)) continue;
    // Two or four bytes alone begin many files: the headers that follow must make the format.
    const std::string_view type = signature.contentType;
    if ((type == "image/bmp" && !IsBmp(head)) || (type == "image/x-icon" && !IsIcon(head)) ||
        (type == "image/tiff" && !IsTiff(head))) {
      continue;
    }
    return std::string(type);
  }
  for (const char byte : head) {
    if (IsBinaryDataByte(static_cast<unsigned char>(byte))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool IsPicture(std::string_view head) { return SniffContentType(head).starts_with("image/"); }

}  // namespace korvel::sync::storage
