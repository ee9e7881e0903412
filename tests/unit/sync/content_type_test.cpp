#include "sync/storage/content_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvel::sync::storage {
namespace {

using namespace std::string_literals;

std::string LittleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A BMP's file header and 40-byte information header: one plane, `bits` per pixel.
std::string BmpHead(std::uint32_t reserved = 0, std::uint32_t bits = 24) {
  return "BM" + LittleEndian(54 + 4, 4) + LittleEndian(reserved, 4) + LittleEndian(54, 4) +
         LittleEndian(40, 4) + LittleEndian(1, 4) + LittleEndian(1, 4) + LittleEndian(1, 2) +
         LittleEndian(bits, 2) + std::string(24, '\0');
}

// An icon directory of one 16x16 image of 32 bits, its data right after the directory.
std::string IconHead(std::uint32_t count = 1, std::uint32_t offset = 22) {
  return "\0\0\1\0"s + LittleEndian(count, 2) + "\x10\x10\0\0"s + LittleEndian(1, 2) +
         LittleEndian(32, 2) + LittleEndian(1128, 4) + LittleEndian(offset, 4);
}

TEST(ContentTypeTest, SniffsFirstBytes) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  const struct {
    const char* name;
    std::string head;
    std::string contentType;
  } cases[] = {
      {"empty", "", text},
      {"JSON", R"({"appearance":{"theme":"dark"},"version":"1686000000123"})", text},
      {"text with tab, CR, LF, FF and ESC", "a\tb\r\nc\x0C\x1B[0m", text},
      {"non-ASCII UTF-8 text", "\"name\": \"\xE5\xA3\x81\xE7\xBA\xB8\"", text},
      {"NUL", "{\"a\":1}\0"s, binary},
      {"0x08", "abc\x08", binary},
      {"vertical tab", "abc\x0B", binary},
      {"0x0E", "abc\x0E", binary},
      {"0x1A", "abc\x1A", binary},
      {"0x1C", "abc\x1C", binary},
      {"0x1F", "abc\x1F", binary},
      {"0x7F is not binary", "abc\x7F", text},
      {"UTF-8 BOM", "\xEF\xBB\xBF{}", text},
      {"UTF-16BE BOM, binary after it", "\xFE\xFF\0{"s, "text/plain; charset=utf-16be"},
      {"UTF-16LE BOM, binary after it", "\xFF\xFE{\0"s, "text/plain; charset=utf-16le"},
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg"},
      {"JPEG signature cut short", "\xFF\xD8\0"s, binary},
      {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"PNG with a wrong byte", "\x89PNG\r\n\x1A\r\0\0\0\rIHDR"s, binary},
      {"GIF87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"GIF89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"GIF88a is no GIF", "GIF88a", text},
      {"WebP", "RIFF\x24\x10\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF of another kind", "RIFF\x24\x10\0\0WAVEfmt "s, binary},
      {"BMP", BmpHead(), "image/bmp"},
      {"BMP signature followed by text", "BMW is a word of some length, long enough", text},
      {"BMP with a reserved word set", BmpHead(7), binary},
      {"BMP of 3 bits a pixel", BmpHead(0, 3), binary},
      {"BMP signature and zeros", "BM"s + std::string(60, '\0'), binary},
      {"lower-case bm", "bm", text},
      {"TIFF, little-endian", "II*\0\x08\0\0\0"s, "image/tiff"},
      {"TIFF, big-endian", "MM\0*\0\0\0\x08"s, "image/tiff"},
      {"TIFF whose directory is inside its header", "II*\0\x04\0\0\0"s, binary},
      {"ICO", IconHead(), "image/x-icon"},
      {"ICO signature cut short", "\0\0\1\0\1\0\x10\x10"s, binary},
      {"ICO of no image", IconHead(0), binary},
      {"ICO whose image lies in its directory", IconHead(1, 12), binary},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"SVG after a declaration, a comment and a doctype",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -->\n<!DOCTYPE svg>\n<svg>", "image/svg+xml"},
      {"XML of another kind", "<?xml version=\"1.0\"?><svgx/>", text},
      {"a declaration that never ends", "<?xml <svg>", text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffContentType(c.head), c.contentType) << c.name;
  }
}

// Only the first 512 bytes count: a binary byte after them leaves text text.
TEST(ContentTypeTest, LooksAtTheFirst512Bytes) {
  std::string head(512, 'a');
  EXPECT_EQ(SniffContentType(head + '\0'), "text/plain; charset=utf-8");
  head.back() = '\0';
  EXPECT_EQ(SniffContentType(head), "application/octet-stream");
}

TEST(ContentTypeTest, OnlyImagesArePictures) {
  EXPECT_TRUE(IsPicture("\xFF\xD8\xFF\xE0"));
  EXPECT_TRUE(IsPicture("<svg/>"));
  for (const std::string& head : {""s, "-----BEGIN OPENSSH PRIVATE KEY-----"s, "{\"a\":1}"s,
                                  "\x7F"
                                  "ELF\x02\x01"s,
                                  "%PDF-1.7"s}) {
    EXPECT_FALSE(IsPicture(head)) << head;
  }
}

}  // namespace
}  // namespace korvel::sync::storage
