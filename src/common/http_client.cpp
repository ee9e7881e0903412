#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"

namespace korvel {

namespace {

// Idle transfer handles kept with their connections; more are made on demand and closed when
// returned to a full pool.
constexpr size_t kMaxIdleHandles = 16;

void InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) KLOG_FATAL("libcurl initialisation failed: {}", curl_easy_strerror(rc));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  std::string body;
  HTTPHeaders headers;
  long status = 0;
  // Set once the head of the final (not 1xx) response is complete.
  bool headComplete = false;
  CURL* handle = nullptr;
  const HTTPStreams* streams = nullptr;
  // Why the body source or sink, or an oversized head, ended the transfer.
  std::optional<Error> streamFailure;
  // What the heads so far took: fields, and bytes with status lines and line ends.
  size_t headerFields = 0;
  size_t headerBytes = 0;
  // An error document passed kErrorBodyLimit and the rest of it was not read.
  bool errorBodyCut = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->streams == nullptr || !transfer->streams->bodySink) {
    const size_t limit = transfer->streams != nullptr ? transfer->streams->bodyLimit : 0;
    if (limit > 0 && transfer->body.size() + length > limit) {
      transfer->streamFailure = Error(fmt::format("the answer is larger than {} bytes", limit));
      return 0;
    }
    transfer->body.append(data, length);
    return length;
  }
  if (transfer->status >= 200 && transfer->status < 300) {
    if (!transfer->streams->bodySink(transfer->status, std::string_view(data, length))) {
      transfer->streamFailure = Error("the receiver of the body stopped");
      return 0;
    }
    return length;
  }
  // An error document is read for its words; a server sending one without end must not hold
  // the transfer until the deadline.
  const size_t room = HTTPClient::kErrorBodyLimit - transfer->body.size();
  transfer->body.append(data, std::min(room, length));
  if (length <= room) return length;
  transfer->errorBodyCut = true;
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->headerBytes += line.size();
  const bool field = line.find(':') != std::string_view::npos && !line.starts_with("HTTP/");
  if (field) ++transfer->headerFields;
  if (transfer->headerBytes > HTTPClient::kMaxHeaderBytes ||
      transfer->headerFields > HTTPClient::kMaxHeaderFields) {
    transfer->streamFailure =
        Error(fmt::format("the answer's head passes {} fields or {} bytes",
                          HTTPClient::kMaxHeaderFields, HTTPClient::kMaxHeaderBytes));
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
    if (transfer->status >= 200) transfer->headComplete = true;
  } else if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx or a redirect): only the final one's headers count.
    transfer->headers.clear();
  } else if (field) {
    const size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    transfer->headers[CanonicalHeaderKey(line.substr(0, colon))] = std::string(value);
  }
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto filled = transfer->streams->bodySource(buffer, size * count);
  if (!filled) {
    transfer->streamFailure = filled.error();
    return CURL_READFUNC_ABORT;
  }
  return *filled;
}

Slist HeaderList(const HTTPRequest& request, bool chunked, bool signed_) {
  curl_slist* list = nullptr;
  if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  bool hasContentType = false;
  bool hasExpect = false;
  for (const auto& [key, value] : request.headers) {
    hasContentType = hasContentType || key == "Content-Type";
    hasExpect = hasExpect || key == "Expect";
    // "Key;" is how libcurl is told to send a header with an empty value.
    const std::string line = value.empty() ? key + ";" : key + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Without these, libcurl would label a body as a form and hold large bodies for a
  // 100-continue; the servers get exactly the headers the caller chose. Not on signed requests:
  // libcurl's signer would sign the removed headers as empty ones, which are never sent, and the
  // store would compute another signature.
  if (signed_) return Slist(list);
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  return Slist(list);
}

bool SendsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

struct HTTPClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idleLock;
  std::vector<CURL*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks.at(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks.at(data).unlock();
  }

  CURL* Acquire() {
    {
      std::lock_guard guard(idleLock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* handle) {
    {
      std::lock_guard guard(idleLock);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

HTTPClient::HTTPClient() : pool_(std::make_unique<Pool>()) {
  InitCurlOnce();
  // Connections themselves stay with their handle: libcurl does not support sharing one
  // connection cache between threads that run transfers at the same time.
  pool_->share = curl_share_init();
  if (pool_->share == nullptr) KLOG_FATAL("libcurl share handle: out of memory");
  curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
  curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
  curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPClient::~HTTPClient() {
  for (CURL* handle : pool_->idle) curl_easy_cleanup(handle);
  curl_share_cleanup(pool_->share);
}

void HTTPClient::SetTimeout(std::chrono::milliseconds timeout) {
  timeoutMs_.store(static_cast<long>(timeout.count()));
}

void HTTPClient::SetStallLimit(std::chrono::seconds limit) {
  stallSeconds_.store(std::max<long>(1, static_cast<long>(limit.count())));
}

Result<HTTPResponse> HTTPClient::Send(const HTTPRequest& request) {
  return Send(request, HTTPStreams{});
}

Result<HTTPResponse> HTTPClient::Send(const HTTPRequest& request, const HTTPStreams& streams) {
  // Callers put values taken from servers into headers; none may add a field of its own.
  for (const auto& [key, value] : request.headers) {
    if (!IsValidHeaderValue(value)) {
      KLOG_ERROR("http request refused: invalid value of header {}, url={}", key,
                 RedactedURL(request.url));
      return Fail("http request: invalid header field value for " + key);
    }
  }
  CURL* handle = pool_->Acquire();
  if (handle == nullptr) return Fail("http request: out of memory");
  // Reset keeps the handle's live connections, which is the point of pooling it.
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.handle = handle;
  transfer.streams = &streams;
  char errorText[CURL_ERROR_SIZE] = {};
  const bool streamsBody = static_cast<bool>(streams.bodySource);
  const Slist headers =
      HeaderList(request, streamsBody && streams.bodySize < 0, !streams.awsSigV4.empty());
  curl_easy_setopt(handle, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(
      handle, CURLOPT_TIMEOUT_MS,
      streams.timeout.count() > 0 ? static_cast<long>(streams.timeout.count()) : timeoutMs_.load());
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds_.load());
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 10L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (!streams.awsSigV4.empty()) {
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, streams.awsSigV4.c_str());
    curl_easy_setopt(handle, CURLOPT_USERPWD, streams.awsCredentials.c_str());
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (streamsBody) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    if (request.method == "PUT") {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      if (streams.bodySize >= 0) {
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(streams.bodySize));
      }
    } else {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(streams.bodySize));
      if (request.method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }
  } else if (!request.body.empty() || SendsEmptyBody(request.method)) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Nothing may point at this call's buffers once the handle is back in the pool.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  pool_->Release(handle);

  if (transfer.streamFailure) return Fail(*transfer.streamFailure);
  if (rc == CURLE_OK || transfer.errorBodyCut) {
    return HTTPResponse{status, std::move(transfer.body), std::move(transfer.headers)};
  }
  const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
  if (!transfer.headComplete) {
    KLOG_ERROR("http request failed: {}, url={}", reason, RedactedURL(request.url));
    return Fail("http request: " + reason);
  }
  return HTTPResponse{status, Fail("read response body: " + reason), std::move(transfer.headers)};
}

}  // namespace korvel
