#include "sync/storage/bucket.h"

#include <algorithm>

#include "sync/storage/content_type.h"

namespace korvel::sync::storage {

namespace {

// Enough for every signature the sniffer knows.
constexpr size_t kSniffLength = 512;

}  // namespace

std::chrono::milliseconds TimeLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

const Error& ErrNotFound() {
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

Result<std::string> ReadAll(Bucket& bucket, Deadline deadline, const std::string& key) {
  std::string content;
  auto read = bucket.ReadRange(deadline, key, 0, -1, [&content](std::string_view piece) {
    content.append(piece);
    return true;
  });
  if (!read) return Fail(read.error());
  return content;
}

Status WriteAll(Bucket& bucket, Deadline deadline, const std::string& key, std::string_view data,
                const std::string& contentMD5) {
  const std::string contentType = SniffContentType(data.substr(0, kSniffLength));
  auto writer = bucket.NewTypedWriter(
      deadline, key, contentType,
      {.contentMD5 = contentMD5, .metadata = {}, .size = static_cast<long long>(data.size())});
  if (!writer) return Fail(writer.error());
  if (auto written = (*writer)->Write(data); !written) {
    (void)(*writer)->Close();
    return written;
  }
  return (*writer)->Close();
}

}  // namespace korvel::sync::storage
