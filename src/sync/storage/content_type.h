// The content type an object is uploaded with, derived from its first bytes the way web browsers
// sniff a resource of unknown type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::sync::storage {

// The content type of an object whose first bytes are `head` (at most the first 512 bytes are
// looked at):
// - "text/plain; charset=utf-16be", "text/plain; charset=utf-16le" or
//   "text/plain; charset=utf-8" when it starts with that byte-order mark;
// - "image/svg+xml" for XML text whose first element is <svg>;
// - "image/jpeg", "image/png", "image/gif" (GIF87a, GIF89a), "image/webp" (RIFF....WEBPVP),
//   "image/bmp" ("BM"), "image/tiff" ("II*\0", "MM\0*"), "image/x-icon" ("\0\0\1\0") for those
//   signatures; a BMP, TIFF or icon also needs the header fields that make its format (sizes,
//   counts, planes and bit counts, the first directory's offset);
// - "text/plain; charset=utf-8" when no byte is a binary data byte (0x00-0x08, 0x0B, 0x0E-0x1A,
//   0x1C-0x1F), which includes JSON and the empty object;
// - "application/octet-stream" otherwise.
// Other markup, PDF, audio, video, font and archive signatures are not recognised: this store only
// writes JSON documents and wallpaper images, so such bytes come out as text or octet-stream.
std::string SniffContentType(std::string_view head);

// Whether an object whose first bytes are `head` is a picture a desktop takes as wallpaper: one
// of the image types above.
bool IsPicture(std::string_view head);

// How many leading bytes SniffContentType and IsPicture look at.
inline constexpr std::size_t kSniffLength = 512;

}  // namespace korvel::sync::storage
