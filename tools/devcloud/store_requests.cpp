/*
 * Lets a queued answer take the place of a store's own work, and streams object bytes from an open
 * descriptor. A store calls AdmitStoreRequest first and goes on when the result is not answered;
 * an upload's body is then still unread, and the store must read or discard it. SendObject sets up
 * a provider that reads the file while the answer is being sent.
 */
#include "devcloud/store_requests.h"

#include <unistd.h>

#include <algorithm>

namespace korvel::devcloud {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

Admission AdmitStoreRequest(Server& server, const httplib::Request& request,
                            httplib::Response& response, const std::string& path,
                            const httplib::ContentReader* read) {
  auto queued = server.TakeAnswer(request, path);
  if (!queued) return {};
  if (queued->stall) return {.answered = true};
  if (!queued->passThrough) {
    if (read) DiscardBody(*read);
    WriteAnswer(response, *queued);
    return {.answered = true};
  }
  if (read && queued->closeAfterBytes >= 0) {
    std::int64_t received = 0;
    (*read)([&](const char*, std::size_t length) {
      received += static_cast<std::int64_t>(length);
      // Returning false ends the reading, so the count is rounded up to a whole chunk: with a
      // limit of 1000 and chunks of 600 it stops at 1200.
      return received < queued->closeAfterBytes;
    });
    server.DropConnection(request);
    return {.answered = true};
  }
  return {.ignoreRange = queued->ignoreRange};
}

void DiscardBody(const httplib::ContentReader& read) {
  read([](const char*, std::size_t) { return true; });
}

void SendObject(httplib::Response& response, const BucketFiles::Opened& opened, std::int64_t offset,
                std::int64_t length, const std::string& contentType) {
  if (length <= 0) {
    // A provider of no bytes would leave the answer without a length.
    response.set_content("", contentType);
    return;
  }
  // The provider runs after the handler has returned, so it captures its own copy of the handle
  // and no reference to `opened`.
  auto fd = opened.fd;
  response.set_content_provider(
      static_cast<std::size_t>(length), contentType,
      [fd, offset](std::size_t at, std::size_t wanted, httplib::DataSink& sink) {
        std::string buffer(std::min(wanted, kChunk), '\0');
        // `at` counts from the start of the body: with offset 100, an `at` of 50 reads from byte
        // 150. A short read is fine, since the library asks again for the rest.
        const ssize_t n = pread(*fd, buffer.data(), buffer.size(),
                                static_cast<off_t>(offset + static_cast<std::int64_t>(at)));
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      });
}

std::string SentPath(const httplib::Request& request) {
  return request.target.substr(0, request.target.find('?'));
}

bool IsMd5Hex(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace korvel::devcloud
