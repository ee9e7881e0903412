// The three bucket drivers against a loopback server that records each request and answers what
// the test queued: the requests they build, how they read answers, and how they fail.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "support/sigv4.h"
#include "support/trickle_server.h"
#include "sync/storage/driver_common.h"
#include "sync/storage/s3_bucket.h"
#include "sync/storage/ucloud_bucket.h"
#include "sync/storage/upyun_bucket.h"

namespace korvel::sync::storage {
namespace {

using namespace std::chrono_literals;

// Holds one request as a copy, so it stays readable after httplib has dropped its own request
// object. The handler fills it by position, so the field order here must match the initialiser
// there.
struct Captured {
  std::string method;
  std::string host;
  std::string path;
  // httplib has already split and decoded the query. A multimap keeps a repeated name, so a test
  // that compares the whole map also notices a parameter sent twice or one too many.
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
  std::string body;

  // An absent header and an empty one both come back as "", so a check against "" proves only that
  // no value was sent. The lookup ignores letter case, because httplib::Headers compares names
  // that way.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One queued answer. Tests build it with designated initialisers, which C++ accepts only in
// declaration order, so moving a field breaks them. A default-built one is a plain 200 with an
// empty body.
struct Canned {
  int status = 200;
  httplib::Headers headers{};
  std::string body{};
  std::string contentType = "application/octet-stream";
  // Stops reading an upload after its first kilobyte and answers at once.
  bool dropMidUpload = false;
  // Serve the asked range of `body` as 206 (the server's own range handling); otherwise the
  // canned answer goes out as it is, whatever range was asked.
  bool honourRange = false;
};

// Answers are handed out first in, first out, whatever the method or path, so a test queues them
// in the order its driver will send requests. Handlers run on httplib's threads while the test
// reads results on its own.
class CaptureServer {
 public:
  // One handler serves the four registered methods. It takes the next canned answer, reads the
  // body if there is one, records the request and then fills the response. The constructor returns
  // only when the server is running, so a test can send at once.
  CaptureServer() {
    auto handle = [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader* reader) {
      Captured captured{request.method,  request.get_header_value("Host"),
                        request.path,    {request.params.begin(), request.params.end()},
                        request.headers, ""};
      // The answer is taken before the body is read, because dropMidUpload decides how much of the
      // body gets read.
      Canned canned = Next();
      // httplib parses the Range header into `ranges` and would cut the response body to it after
      // the handler returns. Emptying the list makes the canned body go out whole. The header
      // itself stays in the captured copy, so tests can still check it.
      if (!canned.honourRange) const_cast<httplib::Request&>(request).ranges.clear();
      if (reader != nullptr) {
        (*reader)([&](const char* data, size_t length) {
          // Returning false ends the reading. With dropMidUpload a first piece of 4096 bytes is
          // appended, 4096 < 1000 is false, and the rest of the upload stays unread.
          captured.body.append(data, length);
          return !canned.dropMidUpload || captured.body.size() < 1000;
        });
      }
      {
        // Recording happens after the body is complete and before the handler returns, so before
        // the answer leaves. A client that has its answer therefore finds its request in
        // Requests() without waiting.
        std::lock_guard lock(mutex_);
        requests_.push_back(captured);
      }
      // Left unset, the status becomes 206 for a served range.
      if (!canned.honourRange) response.status = canned.status;
      for (const auto& [name, value] : canned.headers) response.set_header(name, value);
      // The type travels in its own field, since set_content sets Content-Type itself.
      response.set_content(canned.body, canned.contentType);
    };
    // Each registration copies `handle`, which is a local of the constructor; the copies keep
    // `this`. httplib also routes HEAD requests to the Get handlers, so they are recorded here
    // with their own method name.
    http_.Get(".*", [handle](const auto& q, auto& r) { handle(q, r, nullptr); });
    http_.Delete(".*", [handle](const auto& q, auto& r) { handle(q, r, nullptr); });
    // The form with a ContentReader leaves the body on the socket until the handler asks for it.
    // Without it httplib would read the whole upload first, and an answer in the middle of one
    // would be impossible.
    http_.Put(".*", [handle](const auto& q, auto& r, const httplib::ContentReader& reader) {
      handle(q, r, &reader);
    });
    http_.Post(".*", [handle](const auto& q, auto& r, const httplib::ContentReader& reader) {
      handle(q, r, &reader);
    });
    // One request per connection, so that stopping never waits for an idle kept-alive one.
    http_.set_keep_alive_max_count(1);
    // The system picks a free port, so servers can exist side by side. Binding comes before the
    // thread starts, so port_ is set once and Base() can read it without the lock.
    port_ = http_.bind_to_any_port("127.0.0.1");
    // The wait that follows matters for the destructor too: a stop() that came before the server
    // was listening could be lost, and join() would then wait forever.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, which lets the thread end. The join must come after it,
  // and must happen at all, since destroying a joinable std::thread terminates the program.
  ~CaptureServer() {
    http_.stop();
    thread_.join();
  }

  void Queue(Canned canned) {
    std::lock_guard lock(mutex_);
    canned_.push_back(std::move(canned));
  }
  // Returns a copy made under the lock, so a test can walk through it while the server goes on
  // recording. Take a copy of an element too, because the vector is a temporary at most call
  // sites.
  std::vector<Captured> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The default address suits the drivers that put the bucket in the path. The UCloud driver puts
  // the bucket in front of the host, which needs a name instead of an IP address, hence the tests'
  // ucloud.localhost.
  std::string Base(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  // With nothing queued the request gets the default answer, an empty 200, and not an error. Tests
  // that only care about what was sent rely on this and queue nothing.
  Canned Next() {
    std::lock_guard lock(mutex_);
    if (canned_.empty()) return {};
    Canned next = std::move(canned_.front());
    canned_.pop_front();
    return next;
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  // Guards canned_ and requests_. It is not recursive, so Next() releases it before the handler
  // takes it again to record the request.
  std::mutex mutex_;
  std::deque<Canned> canned_;
  std::vector<Captured> requests_;
};

// Signs every request with a fixed header set and remembers what it was asked to sign.
struct RecordingSigner {
  // Shared pointers let the authorizer and the test look at the same state. They also keep it
  // alive for RecordingSigner().Get(), where the signer itself is a temporary that is gone before
  // the first request.
  std::shared_ptr<std::vector<AuthOptions>> asked = std::make_shared<std::vector<AuthOptions>>();
  std::shared_ptr<std::optional<Error>> failure = std::make_shared<std::optional<Error>>();
  Authorizer Get() const {
    return [asked = asked, failure = failure](const AuthOptions& options,
                                              Deadline) -> Result<HTTPHeaders> {
      // The call is recorded before the failure is considered, so `asked` counts refused signings
      // as well.
      asked->push_back(options);
      // Read at signing time through the shared pointer, so a failure set after Get() still takes
      // effect.
      if (*failure) return Fail(**failure);
      HTTPHeaders headers{{"Authorization", "signed " + options.Method}, {"Date", "today"}};
      // Content headers are returned only if the driver passed them in. A Content-Type that
      // reaches the server while the recorded options have none was therefore added by the driver
      // itself.
      if (!options.ContentType.empty()) headers["Content-Type"] = options.ContentType;
      if (!options.ContentMD5.empty()) headers["Content-MD5"] = options.ContentMD5;
      return headers;
    };
  }
};

// Deadlines are points in time, not durations, so each operation calls this anew for its own ten
// seconds.
Deadline Soon() { return Clock::now() + 10s; }

constexpr const char* kDate = "Wed, 16 Dec 2026 10:00:00 GMT";
// The same instant as kDate in Unix seconds: 1797379200 is midnight of that day and ten hours add
// 36000. Change both together.
constexpr std::int64_t kDateSeconds = 1797415200;

// The prefix "u/42/dock" is split at its last slash: "u/42/" becomes the path to list and "dock"
// filters the names that come back. The first page therefore yields one object, since "notes" does
// not begin with "dock".
TEST(UpyunBucketTest, ListingSplitsThePrefixPagesAndStopsAtTheEndMarker) {
  CaptureServer server;
  RecordingSigner signer;
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", signer.Get());
  server.Queue({.status = 200,
                .headers = {{"x-upyun-list-iter", "page2"}},
                .body = "dock.16860000001234\tN\t12\t1700000000\nnotes\tN\t1\t1\n\n"});
  // The end marker in the iterator header means there are no more pages. The name in this body is
  // quoted, with its inner quote doubled as in CSV.
  server.Queue({.status = 200,
                .headers = {{"x-upyun-list-iter", std::string(kUpyunListEnd)}},
                .body = "\"dock.1686000000\"\"9999\"\tN\t3\t1700000001\n"});
  auto first = bucket->ListPaged(Soon(), {.prefix = "u/42/dock", .pageSize = 0, .pageToken = ""});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->objects.size(), 1u);
  // The table holds bare names, so the driver puts the listed directory back in front to give a
  // full key.
  EXPECT_EQ(first->objects[0].key, "u/42/dock.16860000001234");
  EXPECT_EQ(first->objects[0].size, 12);
  EXPECT_EQ(first->objects[0].modTime, 1700000000);
  EXPECT_EQ(first->nextPageToken, "page2");
  // A page size of 5000 is asked for here and 0 above; both requests must carry a limit of 1000.
  auto second =
      bucket->ListPaged(Soon(), {.prefix = "u/42/dock", .pageSize = 5000, .pageToken = "page2"});
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->objects.size(), 1u);
  EXPECT_EQ(second->objects[0].key, "u/42/dock.1686000000\"9999");
  // The marker must not reach the caller as a token: an empty token is how a caller learns that
  // the listing is over.
  EXPECT_EQ(second->nextPageToken, "");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/bkt/u/42/");
  EXPECT_EQ(requests[0].Header("X-List-Limit"), "1000");
  EXPECT_EQ(requests[0].Header("X-List-Iter"), "");
  EXPECT_EQ(requests[0].Header("Authorization"), "signed GET");
  EXPECT_EQ(requests[1].Header("X-List-Iter"), "page2");
  EXPECT_EQ(requests[1].Header("X-List-Limit"), "1000");
  ASSERT_EQ(signer.asked->size(), 2u);
  // The signer sees the path with the bucket in it and no ListPrefix, because the name filter is
  // applied to the answer and is not part of the request.
  EXPECT_EQ((*signer.asked)[0].Path, "/bkt/u/42/");
  EXPECT_EQ((*signer.asked)[0].ListPrefix, "");
}

// The iterator goes into the next page's request as a header: one that would not stay one field
// there fails the listing that brought it.
TEST(UpyunBucketTest, AnIteratorThatIsNoHeaderValueFailsItsListing) {
  const std::string table = "k\tN\t1\t1700000000\n";
  // A carriage return in the middle, a control character and DEL. Each arrives inside a header
  // value that the client library could pass on.
  for (const std::string& iterator :
       {std::string("next\rInjected: 1"), std::string("next\x01"), std::string("next\x7f")}) {
    SCOPED_TRACE(testing::PrintToString(iterator));
    // The head is written out by hand because httplib's set_header does not accept a value with a
    // carriage return in it. The length and the table are valid, so only the iterator can make the
    // listing fail.
    test::TrickleServer server("HTTP/1.1 200 OK\r\nX-Upyun-List-Iter: " + iterator +
                                   "\r\nContent-Length: " + std::to_string(table.size()) +
                                   "\r\n\r\n" + table,
                               "", 10s);
    auto bucket = OpenUpyunBucket(server.Base(), "bkt", RecordingSigner().Get());
    auto page = bucket->ListPaged(Soon(), {.prefix = "u/42/", .pageSize = 0, .pageToken = ""});
    // The streamed text is evaluated only if the assertion fails, which is when the page holds a
    // value, so reading nextPageToken there is allowed.
    ASSERT_FALSE(page) << page->nextPageToken;
    EXPECT_EQ(page.error().Text(), "Parse List: the iterator is not a header value");
  }
}

// Without a slash the directory part is empty and the whole prefix filters names. The request goes
// to the bucket's root, "index.…" is kept and "other" is dropped.
TEST(UpyunBucketTest, APrefixWithoutSlashListsTheTopLevel) {
  CaptureServer server;
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", RecordingSigner().Get());
  server.Queue({.body = "index.16860000001234\tN\t1\t1\nother\tN\t1\t1\n"});
  auto page = bucket->ListPaged(Soon(), {.prefix = "index", .pageSize = 0, .pageToken = ""});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "index.16860000001234");
  EXPECT_EQ(server.Requests().at(0).path, "/bkt/");
}

TEST(UpyunBucketTest, ListingBodiesThatAreNotTablesFailWithTheirWords) {
  // A name of 1048576 bytes in a row of three fields. The parser must get through it to count the
  // fields, and the exact error text shows that the name is not repeated in the message.
  const std::string huge(1 << 20, 'x');
  // A row needs exactly four fields, so three and five both fail. The next rows break one field
  // each: a size that is no number, a date that is no number, a quote never closed and a quote
  // inside an unquoted name.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"a\tN\t1\n", "Parse List: bad result"},
      {"a\tN\t1\t1\textra\n", "Parse List: bad result"},
      {"a\tN\tten\t1\n", "Parse file size: invalid syntax"},
      {"a\tN\t1\tyesterday\n", "Parse file date: invalid syntax"},
      {"\"a\tN\t1\t1\n", "Parse List: extraneous or missing \" in quoted-field"},
      {"a\"b\tN\t1\t1\n", "Parse List: bare \" in non-quoted-field"},
      {huge + "\tN\t1\n", "Parse List: bad result"},
  };
  for (const auto& c : cases) {
    // Empty directory and filter arguments, so no row can be skipped for its name before it is
    // checked.
    auto parsed = ParseUpyunListing(c.body, "", "");
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
  // A truncated body whose last line is complete in itself is read as it stands.
  auto truncated = ParseUpyunListing("a\tN\t1\t1\nb\tN\t2\t2", "d/", "");
  ASSERT_TRUE(truncated) << truncated.error().Text();
  EXPECT_EQ(truncated->size(), 2u);
}

TEST(UpyunBucketTest, StatusesAndErrorCodesMapToTheirFailures) {
  CaptureServer server;
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", RecordingSigner().Get());
  // The 404 alone has to become the "not exist" error that IsNotExist recognises, with a fixed
  // text that leaves out the code from the header.
  server.Queue({.status = 404, .headers = {{"X-Error-Code", "40400001"}}});
  auto missing = bucket->GetAttributes(Soon(), "u/42/dock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "API: Not Found");

  // Other statuses report the code from X-Error-Code followed by the driver's words for it.
  server.Queue({.status = 401, .headers = {{"X-Error-Code", "40100005"}}});
  auto refused = bucket->GetAttributes(Soon(), "u/42/dock");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsNotExist(refused.error()));
  EXPECT_EQ(refused.error().Text(), "API: 40100005: signature error");

  // Success for a delete is narrower here than 2xx. These answers bring no error code, so the text
  // has an empty place between its colons and ends in "unknown".
  for (int status : {201, 204}) {
    server.Queue({.status = status});
    auto deleted = bucket->Delete(Soon(), "u/42/dock");
    ASSERT_FALSE(deleted) << status;
    EXPECT_EQ(deleted.error().Text(), "API: : unknown");
  }
}

// The size comes from x-upyun-file-size, 42 here although the answer's own body is empty. The
// metadata key is the last dash-separated piece in lower case: X-Upyun-Meta-Owner-Name gives
// "name".
TEST(UpyunBucketTest, AttributesComeFromTheHeaders) {
  CaptureServer server;
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", RecordingSigner().Get());
  server.Queue({.headers = {{"x-upyun-file-size", "42"},
                            {"Last-Modified", kDate},
                            {"X-Upyun-Meta-Owner-Name", "me"}},
                .contentType = "image/png"});
  auto attributes = bucket->GetAttributes(Soon(), "pic");
  ASSERT_TRUE(attributes) << attributes.error().Text();
  EXPECT_EQ(attributes->size, 42);
  EXPECT_EQ(attributes->contentType, "image/png");
  EXPECT_EQ(attributes->modTime, kDateSeconds);
  EXPECT_EQ(attributes->metadata, (std::map<std::string, std::string>{{"name", "me"}}));

  // The date is valid and the size is missing, so the size must be what fails. The next answer
  // turns that round with a good size and a bad date.
  server.Queue({.headers = {{"Last-Modified", kDate}}});
  EXPECT_EQ(bucket->GetAttributes(Soon(), "pic").error().Text(), "Parse size");
  server.Queue({.headers = {{"x-upyun-file-size", "42"}, {"Last-Modified", "yesterday"}}});
  EXPECT_EQ(bucket->GetAttributes(Soon(), "pic").error().Text(), "Parse ModTime");
}

TEST(UpyunBucketTest, UploadSignsTheHexMd5AndSendsTypeAndMetadata) {
  CaptureServer server;
  RecordingSigner signer;
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", signer.Get());
  // The driver takes the digest as 16 raw bytes and writes it as 32 hex digits, so 0xab sixteen
  // times becomes "ab" sixteen times.
  const std::string md5(16, '\xab');
  auto writer =
      bucket->NewTypedWriter(Soon(), "u/42/dock.1", "text/plain; charset=utf-8",
                             {.contentMD5 = md5,
                              .metadata = {{"Content-Disposition", "inline"}, {"owner", "me"}},
                              .size = -1});
  ASSERT_TRUE(writer) << writer.error().Text();
  // The pieces of several writes form one body. Close() ends the body and returns the outcome of
  // the upload, so the request can be inspected only after it.
  ASSERT_TRUE((*writer)->Write("{\"a\":"));
  ASSERT_TRUE((*writer)->Write("1}"));
  ASSERT_TRUE((*writer)->Close());
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/bkt/u/42/dock.1");
  EXPECT_EQ(request.body, "{\"a\":1}");
  EXPECT_EQ(request.Header("Content-Type"), "text/plain; charset=utf-8");
  // Content-Disposition goes out under its own name, while other metadata keys get the
  // X-Upyun-Meta- prefix.
  EXPECT_EQ(request.Header("Content-Disposition"), "inline");
  EXPECT_EQ(request.Header("X-Upyun-Meta-Owner"), "me");
  EXPECT_EQ(request.Header("Content-Md5"), "abababababababababababababababab");
  EXPECT_EQ(signer.asked->at(0).ContentMD5, "abababababababababababababababab");
  // The content type is sent but is not handed to the signer, unlike the UCloud driver, which
  // signs it.
  EXPECT_EQ(signer.asked->at(0).ContentType, "");
}

TEST(UpyunBucketTest, ASignerFailureIsWrappedTwice) {
  CaptureServer server;
  RecordingSigner signer;
  *signer.failure = Error("Auth: bad(3)");
  auto bucket = OpenUpyunBucket(server.Base(), "bkt", signer.Get());
  // Each layer puts its own words in front: the signer's "Auth: bad(3)" gets "Authorization: " and
  // then the name of the step that needed the signature.
  EXPECT_EQ(bucket->Delete(Soon(), "x").error().Text(), "NewRequest: Authorization: Auth: bad(3)");
  // Signing happens when the writer is opened, so the failure appears here and not at the first
  // Write or at Close.
  auto writer = bucket->NewTypedWriter(Soon(), "x", "", {});
  EXPECT_EQ(writer.error().Text(), "NewTypedWriter: Authorization: Auth: bad(3)");
  // A request that could not be signed must not be sent at all.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(UcloudBucketTest, ListingSendsItsQueryAndReadsTheAnswerInAnyLetterCase) {
  CaptureServer server;
  RecordingSigner signer;
  auto bucket = OpenUcloudBucket(server.Base("ucloud.localhost"), "bkt", signer.Get());
  // The field names differ in letter case from those in the second answer, and both spellings must
  // be read.
  server.Queue({.body = R"({"nextmarker":"m2","dataset":[{"FILENAME":"u/42/index.16860000001234",
                "Size":7,"ModifyTime":1700000000}]})"});
  server.Queue({.body = R"({"NextMarker":"","DataSet":[]})"});
  auto first =
      bucket->ListPaged(Soon(), {.prefix = "u/42/index", .pageSize = 1000, .pageToken = ""});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->objects.size(), 1u);
  EXPECT_EQ(first->objects[0].key, "u/42/index.16860000001234");
  EXPECT_EQ(first->objects[0].size, 7);
  EXPECT_EQ(first->nextPageToken, "m2");
  auto second =
      bucket->ListPaged(Soon(), {.prefix = "u/42/index", .pageSize = 0, .pageToken = "m2"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->nextPageToken, "");

  const auto requests = server.Requests();
  // The Host header also carries the port, which changes with each run, so only the part before
  // the colon is compared.
  EXPECT_EQ(requests[0].host.substr(0, requests[0].host.find(':')), "bkt.ucloud.localhost");
  EXPECT_EQ(requests[0].path, "/");
  // The whole query is compared. A first page sends an empty marker, and `limit` appears only if a
  // page size was given: 1000 here, none in the second request.
  EXPECT_EQ(requests[0].params,
            (std::multimap<std::string, std::string>{
                {"limit", "1000"}, {"list", ""}, {"marker", ""}, {"prefix", "u/42/index"}}));
  EXPECT_EQ(requests[1].params, (std::multimap<std::string, std::string>{
                                    {"list", ""}, {"marker", "m2"}, {"prefix", "u/42/index"}}));
  // The reverse of the UpYun driver: the path is empty and the prefix is signed, since the server
  // does the filtering.
  EXPECT_EQ(signer.asked->at(0).Path, "");
  EXPECT_EQ(signer.asked->at(0).ListPrefix, "u/42/index");
}

TEST(UcloudBucketTest, AnswersOfTheWrongShapeFailWithTheirWords) {
  // The shape is checked strictly: a size given as the string "7" is refused and not converted,
  // and a DataSet that is an object is not taken for an empty list.
  const struct {
    std::string body;
    std::string error;
  } listings[] = {
      {"[]", "Parse list: not a JSON object"},
      {"{\"DataSet\":{}}", "Parse list: DataSet is not a list"},
      {"{\"DataSet\":[{\"Size\":\"7\"}]}", "Parse list: Size is not an integer"},
      {"{\"NextMarker\":5}", "Parse list: NextMarker is not a string"},
      {"{\"DataSet\":[1]}", "Parse list: a DataSet entry is not an object"},
      {"<xml/>", "Parse list: not a JSON text"},
  };
  for (const auto& c : listings) {
    auto parsed = ParseUcloudListing(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
  // An error answer becomes "RetCode: ErrMsg", the text that later follows "API: " in a failed
  // request.
  EXPECT_EQ(*ParseUcloudError(R"({"RetCode":15015,"ErrMsg":"denied"})"), "15015: denied");
  EXPECT_EQ(ParseUcloudError("oops").error().Text(), "Parse RespError: not a JSON text");
  EXPECT_EQ(ParseUcloudError(R"({"RetCode":"x"})").error().Text(),
            "Parse RespError: RetCode is not an integer");
}

TEST(UcloudBucketTest, ReadsAskForARangeAndRefuseAWholeAnswer) {
  CaptureServer server;
  auto bucket = OpenUcloudBucket(server.Base("ucloud.localhost"), "bkt", RecordingSigner().Get());
  std::string object;
  // 200 letters that repeat every 26, so a slice taken at a slightly wrong offset does not match.
  // Position 50, for example, holds 'y', as 50 % 26 is 24.
  for (int i = 0; i < 200; ++i) object.push_back(static_cast<char>('a' + i % 26));
  server.Queue({.body = object, .honourRange = true});
  // The second answer is for the HEAD request that follows the read. The ranged answer has no
  // Last-Modified, so the modification time has to come from here.
  server.Queue({.headers = {{"Last-Modified", kDate}}, .contentType = "text/plain"});
  std::string received;
  auto read = bucket->ReadRange(Soon(), "obj", 50, 100, [&](std::string_view piece) {
    received.append(piece);
    return true;
  });
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(received, object.substr(50, 100));
  EXPECT_EQ(read->modTime, kDateSeconds);
  // Both ends of an HTTP range are inclusive: offset 50 and length 100 end at 50 + 100 - 1 = 149.
  EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=50-149");
  EXPECT_EQ(server.Requests().at(1).method, "HEAD");

  // A plain 200 means the server ignored the range. The driver refuses it even for a read from the
  // start, where the body might be the whole object.
  server.Queue({.status = 200, .body = "the whole object"});
  auto whole = ReadAll(*bucket, Soon(), "obj");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Text(), "Range no support");
  EXPECT_EQ(server.Requests().at(2).Header("Range"), "bytes=0-");

  server.Queue({.status = 403, .body = R"({"RetCode":15015,"ErrMsg":"denied"})"});
  EXPECT_EQ(ReadAll(*bucket, Soon(), "obj").error().Text(), "API: 15015: denied");
  server.Queue({.status = 404});
  EXPECT_TRUE(IsNotExist(ReadAll(*bucket, Soon(), "obj").error()));
}

// A 206 answer must be the whole range asked for: a part of an object is not the object.
TEST(BucketTest, ARangedAnswerMustCoverTheRangeAskedFor) {
  // A length of -1 reads to the end, and `delivered` is the number of bytes that arrived. From
  // 150, a length of 100 would end at 249, past the last byte 199, so 50 bytes are whole. From 50
  // it ends at 149, inside the object, so 50 bytes are too few. With "*" as the total the end
  // cannot be proved, and a last byte of 200 cannot exist in 200 bytes.
  const struct {
    const char* range;
    std::int64_t offset, length, delivered;
    bool whole;
  } cases[] = {
      {"bytes 0-199/200", 0, -1, 200, true},
      {"bytes 50-149/200", 50, 100, 100, true},
      {"bytes 150-199/200", 150, 100, 50, true},  // the object ends first
      {"bytes */0", 0, -1, 0, true},
      {"bytes 0-99/200", 0, -1, 100, false},
      {"bytes 0-199/200", 0, -1, 150, false},  // cut short
      {"bytes 10-199/200", 0, -1, 190, false},
      {"bytes 50-99/200", 50, 100, 50, false},
      {"bytes 0-199/*", 0, -1, 200, false},
      {"bytes 0-200/200", 0, -1, 201, false},
      {"", 0, -1, 200, false},
      {"bytes */200", 0, -1, 0, false},
  };
  for (const auto& c : cases) {
    HTTPResponse response{.status = 206, .body = std::string(), .headers = {}};
    // The empty string stands for an answer with no Content-Range header at all, so none is set.
    if (*c.range != '\0') response.headers["Content-Range"] = c.range;
    EXPECT_EQ(bool(CheckContentRange(response, c.offset, c.length, c.delivered)), c.whole)
        << c.range << " for " << c.offset << "+" << c.length << ", " << c.delivered << " bytes";
  }
}

TEST(UcloudBucketTest, UploadSignsTheContentTypeAndPosts) {
  CaptureServer server;
  RecordingSigner signer;
  auto bucket = OpenUcloudBucket(server.Base("ucloud.localhost"), "bkt", signer.Get());
  // WriteAll is given no content type, yet one must be sent and signed. The digest reaches the
  // signer in hex, byte 0x01 as "01".
  auto written = WriteAll(*bucket, Soon(), "u/42/dock.1", "{}", std::string(16, '\x01'));
  ASSERT_TRUE(written) << written.error().Text();
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/u/42/dock.1");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(signer.asked->at(0).ContentType, "text/plain; charset=utf-8");
  // The signer gets the bare key, without the bucket or the leading slash that the request path
  // has.
  EXPECT_EQ(signer.asked->at(0).Path, "u/42/dock.1");
  EXPECT_EQ(signer.asked->at(0).ContentMD5, "01010101010101010101010101010101");
}

// Only a 2xx answer stores or removes anything: a redirect is no success.
TEST(UcloudBucketTest, UploadsAndDeletesTakeOnly2xxAsSuccess) {
  CaptureServer server;
  auto bucket = OpenUcloudBucket(server.Base("ucloud.localhost"), "bkt", RecordingSigner().Get());
  // The redirect must not be followed: the error names status 302 itself.
  server.Queue({.status = 302, .headers = {{"Location", "http://elsewhere.example/"}}});
  auto written = WriteAll(*bucket, Soon(), "u/42/dock.1", "{}", std::string(16, '\x01'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "API: unexpected status 302");
  server.Queue({.status = 302, .headers = {{"Location", "http://elsewhere.example/"}}});
  EXPECT_FALSE(bucket->Delete(Soon(), "u/42/dock.1"));
  // A 204 is success here, although the UpYun driver treats it as a failed delete.
  server.Queue({.status = 204});
  EXPECT_TRUE(bucket->Delete(Soon(), "u/42/dock.1"));
}

TEST(UploadWriterTest, AnUploadThatFailsBeforeTheBodyEndsIsReportedByWriteThenClose) {
  CaptureServer server;
  auto bucket = OpenUcloudBucket(server.Base("ucloud.localhost"), "bkt", RecordingSigner().Get());
  // The server answers 403 after the first piece and leaves the rest unread, so the failure
  // arrives while the test is still writing.
  server.Queue({.status = 403,
                .body = R"({"RetCode":15015,"ErrMsg":"denied"})",
                .contentType = "application/json",
                .dropMidUpload = true});
  auto writer = bucket->NewTypedWriter(Soon(), "big", "application/octet-stream", {});
  ASSERT_TRUE(writer) << writer.error().Text();
  // Up to 1000 chunks of 65536 bytes, about 65 MB. Early writes may succeed because they are only
  // buffered, but that much cannot fit in the socket buffers, so the writer has to notice the
  // answer.
  const std::string chunk(64 * 1024, 'x');
  // A default Status is success, which lets the loop start; it stops at the first write that
  // fails.
  Status outcome;
  for (int i = 0; i < 1000 && outcome; ++i) outcome = (*writer)->Write(chunk);
  ASSERT_FALSE(outcome) << "the upload never failed";
  // The outcome is already known, so Close() must return promptly instead of waiting for the
  // deadline, and must give the same error as the write did.
  const auto started = Clock::now();
  auto closed = (*writer)->Close();
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), outcome.error().Text());
}

TEST(S3BucketTest, RequestsArePathStyleAndSignedByLibcurl) {
  CaptureServer server;
  // The endpoint is an IP address, so the bucket has to go into the path, as "/settings/", and not
  // in front of the host.
  auto bucket = OpenS3Bucket({.endpoint = server.Base(),
                              .bucket = "settings",
                              .region = "cn-north-1",
                              .accessKeyID = "AKID",
                              .secretAccessKey = "SECRET",
                              .sessionToken = "SESSION"});
  server.Queue({.body = R"(<?xml version="1.0"?><ListBucketResult><IsTruncated>true</IsTruncated>
    <NextContinuationToken>t/2</NextContinuationToken><Contents><Key>u/42/dock.16860000001234</Key>
    <LastModified>2026-12-16T10:00:00.000Z</LastModified><Size>5</Size></Contents></ListBucketResult>)",
                .contentType = "application/xml"});
  auto page = bucket->ListPaged(Soon(), {.prefix = "u/42/dock", .pageSize = 0, .pageToken = "t/1"});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "u/42/dock.16860000001234");
  // S3 gives the time in ISO form with milliseconds; it must come out as the same whole seconds as
  // the HTTP date.
  EXPECT_EQ(page->objects[0].modTime, kDateSeconds);
  EXPECT_EQ(page->nextPageToken, "t/2");
  const auto request = server.Requests().at(0);
  EXPECT_EQ(request.path, "/settings/");
  // The query is checked on its own because Signature Version 4 needs it in canonical form: names
  // in sorted order and the slashes in values written as %2F. A page size of 0 asks for 1000 keys.
  EXPECT_EQ(S3ListQuery({.prefix = "u/42/dock", .pageSize = 0, .pageToken = "t/1"}),
            "continuation-token=t%2F1&list-type=2&max-keys=1000&prefix=u%2F42%2Fdock");
  EXPECT_TRUE(request.Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKID/"))
      << request.Header("Authorization");
  EXPECT_NE(request.Header("Authorization").find("/cn-north-1/s3/aws4_request"), std::string::npos);
  EXPECT_EQ(request.Header("X-Amz-Security-Token"), "SESSION");
  // A listing has no payload, so the header carries the SHA-256 of zero bytes.
  EXPECT_EQ(request.Header("X-Amz-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(S3BucketTest, TheSignatureOfAnUploadIsTheOneThePublishedAlgorithmGives) {
  CaptureServer server;
  auto bucket = OpenS3Bucket({.endpoint = server.Base(),
                              .bucket = "settings",
                              .region = "cn-north-1",
                              .accessKeyID = "AKID",
                              .secretAccessKey = "SECRET/KEY+1",
                              .sessionToken = "SESSION"});
  ASSERT_TRUE(
      WriteAll(*bucket, Soon(), "u/42/dock.16860000001234", "{\"a\":1}", std::string(16, '\x07')));
  const Captured put = server.Requests().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, "{\"a\":1}");
  // S3 takes the digest in base64, where the other two drivers send hex: three bytes 0x07 give
  // "BwcH", and the sixteenth byte alone gives "Bw==".
  EXPECT_EQ(put.Header("Content-Md5"), "BwcHBwcHBwcHBwcHBwcHBw==");
  const std::string authorization = put.Header("Authorization");
  // The expected signature is computed from what the server received, including the request's own
  // date and its own list of signed headers. No clock has to be faked, and a header altered after
  // signing would show.
  test::SigV4Input input{.method = put.method,
                         .path = put.path,
                         .query = "",
                         .headers = {put.headers.begin(), put.headers.end()},
                         .signedHeaders = test::SignedHeadersOf(authorization),
                         .payloadHash = put.Header("X-Amz-Content-Sha256"),
                         .accessKey = "AKID",
                         .secretKey = "SECRET/KEY+1",
                         .region = "cn-north-1",
                         .service = "s3",
                         .amzDate = put.Header("X-Amz-Date")};
  // Compares the full header value, so the credential scope and the list of signed headers must
  // match as well as the signature.
  EXPECT_EQ(test::SigV4Authorization(input), authorization);
  // What the signature must cover for the store to trust the upload.
  for (const char* name :
       {"content-md5", "host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token"}) {
    EXPECT_NE(std::find(input.signedHeaders.begin(), input.signedHeaders.end(), name),
              input.signedHeaders.end())
        << name;
  }
}

// A new version's object is written only where none of its name exists: S3 refuses the upload
// (412) when two machines were given one stamp; other writes replace as before.
TEST(S3BucketTest, ANewVersionIsWrittenOnlyIfNoneOfItsNameExists) {
  CaptureServer server;
  auto bucket = OpenS3Bucket({.endpoint = server.Base(),
                              .bucket = "settings",
                              .region = "cn-north-1",
                              .accessKeyID = "AKID",
                              .secretAccessKey = "SECRET",
                              .sessionToken = ""});
  const std::string md5(16, '\x07');
  // The size given up front is 2, the length of "{}". Nothing is queued, so this write and the
  // next get the default 200.
  ASSERT_TRUE(WriteFrom(*bucket, Soon(), "u/42/dock.16860000001234", 2, MemoryBody("{}"), md5,
                        /*createOnly=*/true));
  ASSERT_TRUE(WriteAll(*bucket, Soon(), "u/42/notes", "{}", md5));
  EXPECT_EQ(server.Requests().at(0).Header("If-None-Match"), "*");
  EXPECT_EQ(server.Requests().at(1).Header("If-None-Match"), "");
  const auto signedHeaders = test::SignedHeadersOf(server.Requests().at(0).Header("Authorization"));
  // The condition must be covered by the signature as well as sent; otherwise it could be dropped
  // on the way without S3 noticing.
  EXPECT_NE(std::find(signedHeaders.begin(), signedHeaders.end(), "if-none-match"),
            signedHeaders.end());
  // The 412 has to reach the caller as a failure, so that it knows its object was not stored.
  server.Queue({.status = 412});
  EXPECT_FALSE(WriteFrom(*bucket, Soon(), "u/42/dock.16860000001234", 2, MemoryBody("{}"), md5,
                         /*createOnly=*/true));
}

TEST(S3BucketTest, AnswersThatAreNotListsFail) {
  // An error document is well-formed XML, so the root element must be checked and not just the
  // syntax. A truncated answer with no token must fail too: read as a last page, it would make an
  // incomplete listing look complete.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"<Error><Code>AccessDenied</Code></Error>", "Parse list: not a list answer"},
      {"{}", "Parse list: not XML: No document element found"},
      {"<ListBucketResult><Contents><Key>k</Key><Size>x</Size></Contents></ListBucketResult>",
       "Parse list: a Size is not a number"},
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
       "Parse list: a truncated answer without a continuation"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseS3Listing(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

TEST(S3BucketTest, AnEndpointWithoutSchemeIsReachedOverHttps) {
  // Nothing listens for TLS on this port: the request must fail instead of going out in the clear.
  CaptureServer server;
  auto bucket = OpenS3Bucket({.endpoint = server.Base().substr(7),
                              .bucket = "b",
                              .region = "",
                              .accessKeyID = "AKID",
                              .secretAccessKey = "SECRET",
                              .sessionToken = ""});
  auto read = ReadAll(*bucket, Soon(), "x");
  ASSERT_FALSE(read);
  // The "Http: " prefix marks a failure of the transfer itself, as opposed to "API: " for an
  // answer from the store.
  EXPECT_TRUE(read.error().Text().starts_with("Http: ")) << read.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

// A server that sends its head two bytes a second never trips a stall limit: only the deadline
// of the operation ends each request, of every driver.
TEST(BucketTest, EveryRequestEndsByTheDeadlineOfItsOperation) {
  // The unfinished head is 1024 bytes long and has no closing blank line. At two bytes a second it
  // would take over eight minutes, so no request here can end by receiving its answer.
  test::TrickleServer server("", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1000, 'p'), 10s);
  std::unique_ptr<Bucket> buckets[] = {
      OpenUpyunBucket(server.Base(), "b", RecordingSigner().Get()),
      OpenUcloudBucket(server.Base("ucloud.localhost"), "b", RecordingSigner().Get()),
      OpenS3Bucket({.endpoint = server.Base(),
                    .bucket = "b",
                    .region = "",
                    .accessKeyID = "AKID",
                    .secretAccessKey = "SECRET",
                    .sessionToken = ""})};
  const std::string md5(16, '\x07');
  // The methods return different result types; each entry reduces its own to a Status so that one
  // loop can run them. `md5` is captured by reference and must outlive the table.
  const std::pair<const char*, std::function<Status(Bucket&, Deadline)>> operations[] = {
      {"list",
       [](Bucket& bucket, Deadline deadline) -> Status {
         auto page =
             bucket.ListPaged(deadline, {.prefix = "u/42/", .pageSize = 0, .pageToken = ""});
         return page ? Status{} : Fail(page.error());
       }},
      {"attributes",
       [](Bucket& bucket, Deadline deadline) -> Status {
         auto attributes = bucket.GetAttributes(deadline, "u/42/dock");
         return attributes ? Status{} : Fail(attributes.error());
       }},
      {"read",
       [](Bucket& bucket, Deadline deadline) -> Status {
         auto read = ReadAll(bucket, deadline, "u/42/dock");
         return read ? Status{} : Fail(read.error());
       }},
      {"write",
       [&md5](Bucket& bucket, Deadline deadline) {
         return WriteAll(bucket, deadline, "u/42/dock", "{}", md5);
       }},
      {"delete",
       [](Bucket& bucket, Deadline deadline) { return bucket.Delete(deadline, "u/42/dock"); }},
  };
  for (size_t b = 0; b < std::size(buckets); ++b) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::to_string(b) + " " + name);
      const auto started = Clock::now();
      // The deadline is 200 ms after the start and the check allows 3 s, so a slow machine passes
      // but a request that runs past its deadline does not.
      const Status outcome = operation(*buckets[b], started + 200ms);
      EXPECT_FALSE(outcome);
      EXPECT_LT(Clock::now() - started, 3s);
    }
  }
}

// A page is read whole and parsed into values: a real page of a thousand entries is read, one
// with far more values than any real page fails before it fills the memory.
TEST(BucketTest, ListingPagesAreBoundedInValues) {
  std::string s3 = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult )"
                   R"(xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>korvel-sync</Name>)"
                   R"(<Prefix>u/42/</Prefix><KeyCount>1000</KeyCount><MaxKeys>1000</MaxKeys>)"
                   R"(<IsTruncated>false</IsTruncated>)";
  std::string ucloud = R"({"BucketName":"bkt","BucketId":"ufile-1","NextMarker":"","DataSet":[)";
  std::string upyun;
  const std::string hash = "d41d8cd98f00b204e9800998ecf8427e";
  // Builds the same thousand entries in the three formats, each with the fields a real answer has,
  // so the value limit is measured against a realistic page. The UpYun rows hold bare names, and
  // the directory is given to its parser separately.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "module" + std::to_string(1000 + i) + ".16860000001234";
    s3 += "<Contents><Key>u/42/" + name +
          "</Key><LastModified>2026-12-16T10:00:00.000Z</LastModified><ETag>&quot;" + hash +
          "&quot;</ETag><Size>1234</Size><Owner><ID>" + hash +
          "</ID><DisplayName>sync</DisplayName></Owner><StorageClass>STANDARD</StorageClass>"
          "</Contents>";
    ucloud += std::string(i == 0 ? "" : ",") + R"({"BucketName":"bkt","FileName":"u/42/)" + name +
              R"(","Hash":")" + hash +
              R"(","MimeType":"application/json","Size":1234,"CreateTime":1700000000,)"
              R"("ModifyTime":1700000000,"StorageClass":"STANDARD"})";
    upyun += name + "\tN\t1234\t1700000000\n";
  }
  s3 += "</ListBucketResult>";
  ucloud += "]}";
  auto s3Page = ParseS3Listing(s3);
  ASSERT_TRUE(s3Page) << s3Page.error().Text();
  EXPECT_EQ(s3Page->objects.size(), 1000u);
  auto ucloudPage = ParseUcloudListing(ucloud);
  ASSERT_TRUE(ucloudPage) << ucloudPage.error().Text();
  EXPECT_EQ(ucloudPage->objects.size(), 1000u);
  auto upyunPage = ParseUpyunListing(upyun, "u/42/", "");
  ASSERT_TRUE(upyunPage) << upyunPage.error().Text();
  EXPECT_EQ(upyunPage->size(), 1000u);

  // Small values that the parsers keep, each worth tens of bytes of memory and none an entry.
  std::string elements = "<ListBucketResult>";
  std::string attributes = "<ListBucketResult";
  std::string values = R"({"NextMarker":"","Padding":[)";
  std::string records;
  // Runs one step past the limit: with a limit of 100, i goes from 0 to 100 and gives 101
  // elements, attributes or numbers.
  for (size_t i = 0; i <= kMaxAnswerValues; ++i) {
    elements += "<x/>";
    // XML forbids two attributes of the same name in one element, so each gets its own number;
    // otherwise the syntax error would come before the limit.
    attributes += " a" + std::to_string(i) + "=''";
    values += "0,";
    // A record has four fields, so one in four steps is enough: with a limit of 100 that makes 26
    // records and 104 fields.
    if (i % 4 == 0) records += "x\tN\t1\t1\n";
  }
  elements += "</ListBucketResult>";
  attributes += "/>";
  // The final 0 follows the last comma, which keeps the JSON valid, so only the number of values
  // can make it fail.
  values += "0]}";
  for (const auto& [name, parsed] : {std::pair{"S3 elements", ParseS3Listing(elements)},
                                     std::pair{"S3 attributes", ParseS3Listing(attributes)},
                                     std::pair{"UCloud values", ParseUcloudListing(values)}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(parsed) << parsed->objects.size();
    EXPECT_NE(parsed.error().Text().find("more than " + std::to_string(kMaxAnswerValues)),
              std::string::npos)
        << parsed.error().Text();
  }
  // No name here begins with "dock". Fields must be counted before the filter drops their rows, or
  // this would succeed with an empty list.
  auto fields = ParseUpyunListing(records, "u/42/", "dock");
  ASSERT_FALSE(fields) << fields->size();
  EXPECT_EQ(fields.error().Text(),
            "Parse List: more than " + std::to_string(kMaxAnswerValues) + " fields");
}

TEST(BucketTest, SignedURLIsNotImplementedOnEveryDriver) {
  // No server is started for these addresses. The failure must be "Not Implemented" and not a
  // connection error, so the call has to be refused without sending a request.
  std::unique_ptr<Bucket> buckets[] = {
      OpenUpyunBucket("http://127.0.0.1:9", "b", RecordingSigner().Get()),
      OpenUcloudBucket("http://127.0.0.1:9", "b", RecordingSigner().Get()),
      OpenS3Bucket({.endpoint = "http://127.0.0.1:9",
                    .bucket = "b",
                    .region = "",
                    .accessKeyID = "",
                    .secretAccessKey = "",
                    .sessionToken = ""})};
  for (auto& bucket : buckets) {
    auto url = bucket->SignedURL(Soon(), "x");
    ASSERT_FALSE(url);
    EXPECT_TRUE(IsNotImplemented(url.error()));
    EXPECT_EQ(url.error().Text(), "Not Implemented");
  }
}

}  // namespace
}  // namespace korvel::sync::storage
