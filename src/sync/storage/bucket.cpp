/*
 * Builds whole-object reads and writes on the streaming bucket interface, and supplies the base
 * errors and the remaining request time. ReadAll gathers the pieces of a ranged read. WriteAll
 * wraps its bytes in a body reader for WriteFrom, which pulls from the body, pushes into the
 * bucket's writer and takes the outcome from Close.
 */
#include "sync/storage/bucket.h"

#include <algorithm>
#include <vector>

#include "sync/storage/content_type.h"

namespace korvel::sync::storage {

namespace {

// What a streamed body is read in.
constexpr size_t kStreamPiece = 64 * 1024;

}  // namespace

std::chrono::milliseconds TimeLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast drops fractions, so 0.4 ms left becomes 0 and then 1; a deadline 20 ms past gives -20
  // and also 1.
  return std::max(left, std::chrono::milliseconds(1));
}

const Error& ErrNotFound() {
  // Allocated once and never freed, so the reference stays valid even while the process shuts
  // down.
  static const Error* error = new Error("Not Found", ErrorId::kBucketNotFound);
  return *error;
}

const Error& ErrNotImplemented() {
  static const Error* error = new Error("Not Implemented", ErrorId::kNotImplemented);
  return *error;
}

bool IsNotExist(const Error& error) { return error.Is(ErrorId::kBucketNotFound); }

bool IsNotImplemented(const Error& error) { return error.Is(ErrorId::kNotImplemented); }

Result<std::string> Bucket::SignedURL(Deadline, const std::string&) {
  return Fail(ErrNotImplemented());
}

BodyReader MemoryBody(std::string_view data) {
  // The captured view is the read position: 5 bytes read with capacity 3 give 3, then 2, then 0.
  return [data](char* buffer, size_t capacity) mutable -> Result<size_t> {
    const size_t n = std::min(capacity, data.size());
    std::copy_n(data.data(), n, buffer);
    data.remove_prefix(n);
    return n;
  };
}

Result<std::string> ReadAll(Bucket& bucket, Deadline deadline, const std::string& key) {
  std::string content;
  auto read = bucket.ReadRange(deadline, key, 0, -1, [&content](std::string_view piece) {
    content.append(piece);
    return true;
  });
  if (!read) return Fail(read.error());
  return content;
}

Status WriteFrom(Bucket& bucket, Deadline deadline, const std::string& key, long long size,
                 const BodyReader& body, const std::string& contentMD5, bool createOnly) {
  // The first bytes, for the content type.
  std::string head(kSniffLength, '\0');
  size_t headLength = 0;
  // A body may return fewer bytes than asked for. Stopping at a short read would sniff too little
  // and make the length test below take it for the end.
  while (headLength < head.size()) {
    auto n = body(head.data() + headLength, head.size() - headLength);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    headLength += *n;
  }
  head.resize(headLength);
  auto writer = bucket.NewTypedWriter(
      deadline, key, SniffContentType(head),
      {.contentMD5 = contentMD5, .metadata = {}, .size = size, .createOnly = createOnly});
  if (!writer) return Fail(writer.error());
  // The head has already been taken out of the body, so it must be sent before the rest.
  if (auto written = (*writer)->Write(head); !written) {
    (void)(*writer)->Close();
    return written;
  }
  // A shorter head means the body has already answered 0, so it is not asked again. A body of
  // exactly kSniffLength bytes enters the loop and ends at its first read.
  if (headLength == kSniffLength) {
    std::vector<char> buffer(kStreamPiece);
    for (;;) {
      auto n = body(buffer.data(), buffer.size());
      // Dropped without Close, the writer cuts the body off and the request fails.
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto written = (*writer)->Write(std::string_view(buffer.data(), *n)); !written) {
        (void)(*writer)->Close();
        return written;
      }
    }
  }
  return (*writer)->Close();
}

Status WriteAll(Bucket& bucket, Deadline deadline, const std::string& key, std::string_view data,
                const std::string& contentMD5) {
  return WriteFrom(bucket, deadline, key, static_cast<long long>(data.size()), MemoryBody(data),
                   contentMD5);
}

}  // namespace korvel::sync::storage
