#include "sync/storage/content_type.h"

#include <array>
#include <cstddef>

namespace korvel::sync::storage {
namespace {

// How many leading bytes decide the type.
constexpr std::size_t kSniffLength = 512;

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

}  // namespace

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  for (const Signature& signature : kSignatures) {
    if (Matches(head, signature)) return std::string(signature.contentType);
  }
  for (const char byte : head) {
    if (IsBinaryDataByte(static_cast<unsigned char>(byte))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace korvel::sync::storage
