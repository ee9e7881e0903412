/*
 * Turns a request that pulls its body into a writer that is pushed to. Write lends its bytes as
 * pending_ and blocks while Take, on the task's thread, copies them out; Close marks the end of
 * the body and waits for the outcome. One mutex guards the shared state and one condition variable
 * signals its changes, so each wait rechecks its own condition.
 */
#include "sync/storage/upload_writer.h"

#include <algorithm>
#include <cstring>

#include "common/recovery_guard.h"

namespace korvel::sync::storage {

UploadWriter::UploadWriter(Upload upload) {
  task_ = std::thread([this, upload = std::move(upload)] {
    // Stands if `upload` never returns a status, so a waiting Close still gets a failure.
    Status outcome = Fail("upload: the request task failed");
    RunGuarded("upload", [&] {
      outcome = upload([this](char* buffer, size_t capacity) { return Take(buffer, capacity); });
    });
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  });
}

UploadWriter::~UploadWriter() {
  {
    std::lock_guard lock(mutex_);
    if (!bodyEnded_) abandoned_ = true;
    changed_.notify_all();
  }
  task_.join();
}

Result<size_t> UploadWriter::Take(char* buffer, size_t capacity) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pending_.empty() || bodyEnded_ || abandoned_; });
  if (abandoned_) return Fail("upload: the writer was dropped before the body ended");
  // Zero bytes means the end of the body: only bodyEnded_ can have ended the wait here.
  if (pending_.empty()) return size_t{0};
  const size_t n = std::min(capacity, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.remove_prefix(n);
  // Write wakes for the last piece only: 10 bytes at capacity 4 leave as 4, 4 and 2.
  if (pending_.empty()) changed_.notify_all();
  return n;
}

std::optional<Status> UploadWriter::TakeOutcomeLocked() {
  if (!remembered_ && outcome_) remembered_ = *outcome_;
  return remembered_;
}

Status UploadWriter::Write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (remembered_ && !*remembered_) return *remembered_;
  if (auto outcome = TakeOutcomeLocked()) {
    // The request ended before this body did: a success here would hide a cut-off object.
    if (*outcome) remembered_ = Fail("upload: the request ended before the body");
    return *remembered_;
  }
  if (bodyEnded_) return Fail("upload: write after close");
  if (bytes.empty()) return {};
  pending_ = bytes;
  changed_.notify_all();
  changed_.wait(lock, [&] { return pending_.empty() || outcome_.has_value(); });
  if (!pending_.empty()) {
    // The view points into the caller's bytes, so it must not outlive this call.
    pending_ = {};
    auto outcome = TakeOutcomeLocked();
    if (*outcome) remembered_ = Fail("upload: the request ended before the body");
    return *remembered_;
  }
  return {};
}

Status UploadWriter::Close() {
  std::unique_lock lock(mutex_);
  bodyEnded_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return remembered_.has_value() || outcome_.has_value(); });
  return *TakeOutcomeLocked();
}

}  // namespace korvel::sync::storage
