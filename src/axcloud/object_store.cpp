/*
 * Transfers files with one blocking libcurl easy handle per call. PutObject and GetObject open the
 * local file, place a Transfer on their stack and hand its address to the callbacks, which move
 * the bytes and record what libcurl's own result cannot tell: the errno of a file failure and the
 * start of a refusal's body. After the transfer both look at the file error first, then libcurl's
 * code, then the HTTP status. GetBucket only judges an address; the Bucket it returns keeps
 * nothing of it.
 */
#include "axcloud/object_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "axcloud/file_check.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/sys_error.h"

namespace korvel::axcloud {

namespace {

// Bounds the connection phase alone; once connected, the low-speed pair below takes over.
constexpr long kConnectTimeoutMs = 5000;
// A transfer that moves less than this for kLowSpeedSeconds is given up: files may be large, so
// there is no overall limit, but a store that stalls must not hold a worker forever.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
// Large blocks keep loopback and LAN transfers from being bound by callback overhead.
constexpr long kBufferSize = 512 * 1024;
// What is kept of a refusal's body for the log.
constexpr std::size_t kMaxErrorBody = 1024;

// The static is initialised once even when several threads arrive together, so later calls only
// test the stored result. It has to run before the first handle is made.
void InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) KLOG_FATAL("libcurl initialisation failed: {}", curl_easy_strerror(rc));
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Owns one descriptor and closes it at scope end, so every early return is covered. After
// release() the caller must close it, and the destructor sees -1 and does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// State shared between a running transfer and the method that started it. The callbacks get it as
// a bare pointer, so it must outlive curl_easy_perform; handle and fd are borrowed, not owned.
struct Transfer {
  CURL* handle = nullptr;
  int fd = -1;
  int fileErr = 0;          // errno of a failed read or write of the local file
  long status = 0;          // the response status, once known
  std::string refusalBody;  // the start of a non-2xx body
};

// Feeds the upload straight from the descriptor. A return of 0 at the end of the file tells
// libcurl that the body is finished, so an error must return the abort code instead, with its
// errno kept for PutObject.
size_t ReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t n = read(t->fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    t->fileErr = errno;
    return CURL_READFUNC_ABORT;
  }
}

// A status of 0 means not asked yet; the first call fetches it and later blocks reuse it.
// Redirects are not followed, so a 302 counts as refused just like a 403.
bool Refused(Transfer* t) {
  if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  return t->status < 200 || t->status >= 300;
}

// Sends the body of a 2xx answer to the file and that of any other answer to refusalBody, so an
// error page never lands in the download.
size_t WriteFile(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (Refused(t)) {
    // With 1000 bytes kept, room is 1024 - 1000 = 24, so a block of 500 adds 24. The full 500 is
    // still returned, because libcurl takes any other count as a write error and would end the
    // transfer.
    const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->refusalBody.size());
    t->refusalBody.append(data, std::min(room, total));
    return total;
  }
  // write may accept only part of a block, so the loop goes on from the first byte not yet
  // written.
  size_t done = 0;
  while (done < total) {
    const ssize_t n = write(t->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->fileErr = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  return total;
}

// Discards whatever a refused upload answers, keeping its start for the log.
size_t KeepRefusal(char* data, size_t size, size_t count, void* user) {
  // An accepted upload's answer passes through here too; PutObject reads the text only when the
  // status is a refusal.
  auto* t = static_cast<Transfer*>(user);
  const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->refusalBody.size());
  t->refusalBody.append(data, std::min(room, size * count));
  return size * count;
}

// Sets what both directions share. libcurl keeps the pointer to errorText, so the buffer needs
// CURL_ERROR_SIZE bytes and must outlive the handle; the callers declare it before the handle for
// that reason. An empty result means that no handle could be made.
std::unique_ptr<CURL, CurlDeleter> NewHandle(const std::string& url, Transfer& transfer,
                                             char* errorText) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  transfer.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  return handle;
}

// The failure text of a finished transfer that did not succeed at the transport level.
std::string TransportFailure(CURLcode rc, const char* errorText) {
  return errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
}

// Line breaks become spaces so that the text stays on one log line: status 403 with the body "a",
// newline, "b" gives "object store answered 403: a b".
std::string StoreRefusal(const Transfer& t) {
  std::string body = t.refusalBody;
  std::replace_if(
      body.begin(), body.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return "object store answered " + std::to_string(t.status) + (body.empty() ? "" : ": " + body);
}

}  // namespace

Result<Bucket> GetBucket(const std::string& address) {
  InitCurlOnce();
  CURLU* url = curl_url();
  std::string problem;
  if (url == nullptr) {
    problem = "out of memory";
  } else if (const CURLUcode rc =
                 curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
             rc != CURLUE_OK) {
    problem = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    const std::string s = scheme ? scheme : "";
    if (s != "http" && s != "https") problem = "unsupported scheme " + s;
    if (host == nullptr || host[0] == '\0') problem = "no host";
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  if (!problem.empty()) {
    KLOG_ERROR("oss create empty client error:[{}]", problem);
    return Fail(ErrOssOpt);
  }
  return Bucket();
}

Status Bucket::PutObject(const std::string& signUrl, const std::string& localPath,
                         const std::string& md5Hex) const {
  const auto fail = [](const std::string& text, const Error& as) {
    KLOG_ERROR("alioss put object error:[{}]", text);
    return Fail(as);
  };
  auto raw = HexDecode(md5Hex);
  // An MD5 is 16 bytes, so 32 hex digits are needed. Content-MD5 carries the Base64 of those raw
  // bytes, 24 characters, not of the hex text.
  if (!raw || raw->size() != 16) return fail("invalid md5 " + md5Hex, ErrOssOpt);
  Fd file(open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // Copied at once because building the message may change errno, and the value is needed again
    // to choose the error.
    const int err = errno;
    return fail(SysError("open", localPath, err).Text(), err == ENOENT ? ErrNoSuchFile : ErrOssOpt);
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0)
    return fail(SysError("stat", localPath, errno).Text(), ErrOssOpt);

  Transfer transfer;
  transfer.fd = file.get();
  char errorText[CURL_ERROR_SIZE] = {};
  auto handle = NewHandle(signUrl, transfer, errorText);
  if (!handle) return fail("out of memory", ErrOssOpt);
  CURL* h = handle.get();
  // libcurl does not copy the list, so it has to live until the transfer ends. Each append returns
  // the head, which is why ownership is taken after the last one.
  curl_slist* list = curl_slist_append(nullptr, ("Content-MD5: " + Base64Encode(*raw)).c_str());
  // No 100-continue round trip, and no Content-Type the address was not signed for.
  list = curl_slist_append(list, "Expect:");
  // A header name with nothing after its colon tells libcurl to leave that header out.
  list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // is replaced meanwhile.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadFile);
  curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &KeepRefusal);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  // Checked before rc, since libcurl would report a failed read merely as aborted by a callback.
  if (transfer.fileErr != 0) {
    return fail(SysError("read", localPath, transfer.fileErr).Text(), ErrOssOpt);
  }
  if (rc != CURLE_OK) return fail(TransportFailure(rc, errorText), ErrOssOpt);
  // An HTTP refusal is no transport error: a 403 also arrives here with CURLE_OK.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.status < 200 || transfer.status >= 300) {
    return fail(StoreRefusal(transfer), ErrOssOpt);
  }
  return {};
}

// Opening truncates an earlier file at localPath, and from then on each failure removes it, so the
// old content does not survive a failed download. If the check or the open fails, the remover does
// not exist yet and nothing is unlinked.
Status Bucket::GetObject(const std::string& signUrl, const std::string& localPath) const {
  if (auto st = CheckWriteFile(localPath); !st) {
    KLOG_ERROR("check local path:[{}] error", localPath);
    return st;
  }
  // Chooses the error by its text, and the match is case-sensitive, so the wording of a failure
  // decides whether the caller sees ErrNoSuchFile.
  const auto otherFailure = [](const Error& failure) {
    KLOG_ERROR("get object error:[{}]", failure.Text());
    if (failure.Text().find("no such file or directory") != std::string::npos) {
      return Fail(ErrNoSuchFile);
    }
    return Fail(failure);
  };
  Fd file(open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return otherFailure(SysError("open", localPath, errno));
  // Whatever went wrong, no partial or refused download stays behind under the final name.
  struct Remover {
    const std::string& path;
    bool keep = false;
    ~Remover() {
      if (!keep) unlink(path.c_str());
    }
  } remover{localPath};

  Transfer transfer;
  transfer.fd = file.get();
  char errorText[CURL_ERROR_SIZE] = {};
  auto handle = NewHandle(signUrl, transfer, errorText);
  if (!handle) return otherFailure(Error("out of memory"));
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(h);
  if (transfer.fileErr != 0) {
    return otherFailure(SysError("write", localPath, transfer.fileErr));
  }
  if (rc != CURLE_OK) return otherFailure(Error(TransportFailure(rc, errorText)));
  // Asks again because WriteFile never runs for an answer without a body, such as an empty 404;
  // the status would then still be 0.
  if (Refused(&transfer)) {
    if (transfer.status == 404) {
      KLOG_DEBUG("get object: {}", StoreRefusal(transfer));
      return Fail(ErrRecordNotExist);
    }
    return Fail(StoreRefusal(transfer));
  }
  // Some file systems report a failed write only at close, so the result counts before the file is
  // kept. release() comes first so that the destructor does not close the descriptor a second
  // time.
  if (close(file.release()) != 0) return otherFailure(SysError("close", localPath, errno));
  remover.keep = true;
  return {};
}

}  // namespace korvel::axcloud
