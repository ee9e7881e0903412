// The writer every driver's upload uses: the upload request runs on a task of its own and takes
// its body from an in-memory pipe that Write fills, so an object streams through without being
// held whole. The request's outcome crosses over once; Write reports it as soon as the request
// has failed, Close at the latest.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

class UploadWriter : public Writer {
 public:
  using BodySource = std::function<Result<size_t>(char* buffer, size_t capacity)>;
  // Sends the upload request with the given body source and answers its outcome.
  using Upload = std::function<Status(const BodySource& source)>;

  // Starts the upload task at once.
  explicit UploadWriter(Upload upload);
  // Without Close, the body is cut off (the request fails) and the task is waited for.
  ~UploadWriter() override;

  // Waits until the request has taken every byte, or has ended.
  Status Write(std::string_view bytes) override;
  Status Close() override;

 private:
  Result<size_t> Take(char* buffer, size_t capacity);
  // The outcome once the task handed it over, remembered; nullopt while it runs.
  std::optional<Status> TakeOutcomeLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view pending_;  // what Write offers and the request has not taken yet
  bool bodyEnded_ = false;    // Close: no more bytes
  bool abandoned_ = false;    // destroyed without Close
  std::optional<Status> outcome_;
  std::optional<Status> remembered_;
  std::thread task_;
};

}  // namespace korvel::sync::storage
