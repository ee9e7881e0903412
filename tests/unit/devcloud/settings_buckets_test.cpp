// The UpYun and UCloud stand-ins: only requests signed for exactly them pass, listings page as
// the clients expect, ranged reads, uploads that never leave a partial object, and the
// misbehaviours a test can ask for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/crypto.h"
#include "devcloud/bucket_files.h"
#include "devcloud/ucloud_store.h"
#include "devcloud/upyun_store.h"
#include "stand_in_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvel::devcloud {
namespace {

// Stores `content` as object `name` of `bucket` without going through a store's requests.
void PutObject(BucketFiles& files, const std::string& bucket, const std::string& name,
               const std::string& content) {
  // The reader hands over the whole content in one piece. Its second function is for multipart
  // bodies, which are not used here, so it just reports failure.
  const httplib::ContentReader reader(
      [&](httplib::ContentReceiver receive) { return receive(content.data(), content.size()); },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  // The assertion returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(files.Put(bucket, {.name = name}, "", reader), BucketFiles::Upload::kStored);
}

// Upload files in progress below `dir`.
int UploadsInProgress(const std::filesystem::path& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // An upload is written under a name starting with ".upload-" while it is in progress, so
    // counting such names tells whether the store is receiving or has cleaned up.
    if (entry.path().filename().string().starts_with(".upload-")) ++count;
  }
  return count;
}

// Sends signed requests to either store through one client. The Host header decides which store
// answers, and the signatures are obtained with the token of one logged-in user. Tests also look
// into the bucket files directly, to check what a request really left behind.
class SettingsBucketsTest : public StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    token_ = Login("ivy");
    upyunHost_ = std::string(kUpyunHost);
    // UCloud takes the bucket from the host name, here b1, while UpYun takes it from the first
    // part of the path.
    ucloudHost_ = "b1." + std::string(kUcloudHost);
  }

  // Sends a request with the headers of `signature` (Date replaced when `date` is given).
  httplib::Result Send(const std::string& method, const std::string& host, const std::string& path,
                       const Json& signature, httplib::Headers extra = {},
                       const std::string& body = "", const std::string& contentType = "") {
    httplib::Headers headers = SignedHeaders(signature, host);
    for (auto& [name, value] : extra) {
      // Headers is a multimap, so emplace alone would leave the old value beside the new one.
      // Erasing first makes an extra header, such as Date, a true replacement.
      headers.erase(name);
      headers.emplace(name, value);
    }
    if (method == "PUT") return client_->Put(path, headers, body, contentType);
    if (method == "POST") return client_->Post(path, headers, body, contentType);
    if (method == "DELETE") return client_->Delete(path, headers);
    if (method == "HEAD") return client_->Head(path, headers);
    // Any other method is sent as a GET.
    return client_->Get(path, headers);
  }

  // Queues an answer for a later request. The assertion catches a malformed one here, before it
  // could show up as a puzzling result further on.
  void Queue(const Json& answer) {
    ASSERT_EQ(client_->Post("/devcloud/answers", answer.dump(), "application/json")->status, 200);
  }

  std::string token_;
  std::string upyunHost_;
  std::string ucloudHost_;
};

TEST_F(SettingsBucketsTest, UpyunTakesOnlyRequestsSignedForExactlyThem) {
  const std::string body = R"({"dock":1})";
  const std::string md5 = Md5Hex(body);
  const std::string path = "/b1/u/1/dock.1";
  struct SignedAs {
    std::string service, method, path, md5;
  };
  struct Case {
    const char* name;
    SignedAs as;
    std::string date;
  };
  // Each case gets a real signature for something slightly different from the request, which
  // itself stays the same throughout. In the last case the signature fits and the Date sent with
  // it does not.
  const Case refused[] = {
      {"other method", {"upyun", "POST", path, md5}, ""},
      {"other object", {"upyun", "PUT", "/b1/u/1/dock.2", md5}, ""},
      {"other bucket", {"upyun", "PUT", "/b2/u/1/dock.1", md5}, ""},
      {"other MD5", {"upyun", "PUT", path, Md5Hex("other")}, ""},
      {"other service", {"ucloud", "PUT", path, md5}, ""},
      {"other date", {"upyun", "PUT", path, md5}, "Thu, 01 Jan 2026 00:00:00 GMT"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Json signature =
        Signature(token_, c.as.service, c.as.method, c.as.path, "", c.as.md5, "");
    // The Content-MD5 is right for the body in each case, so "other MD5" fails on its signature
    // and not on a content check.
    httplib::Headers extra = {{"Content-MD5", md5}};
    if (!c.date.empty()) extra.emplace("Date", c.date);
    auto answer = Send("PUT", upyunHost_, path, signature, extra, body, "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->get_header_value("X-Error-Code"), "40100005");
  }
  // With no signature headers at all the answer is the same 401.
  EXPECT_EQ(client_->Put(path, {{"Host", upyunHost_}}, body, "text/plain")->status, 401);
  // The files are kept per store and bucket: "upyun/b1" is bucket b1 of UpYun, and the object name
  // is the rest of the path.
  EXPECT_FALSE(standIns_.buckets->Stat("upyun/b1", "u/1/dock.1"));

  // Signed right, but the body is not the one whose MD5 was signed and sent.
  const Json forOther = Signature(token_, "upyun", "PUT", path, "", Md5Hex("other"), "");
  auto mismatch = Send("PUT", upyunHost_, path, forOther, {{"Content-MD5", Md5Hex("other")}}, body,
                       "text/plain");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 400);
  EXPECT_EQ(mismatch->get_header_value("X-Error-Code"), "40000006");
  EXPECT_FALSE(standIns_.buckets->Stat("upyun/b1", "u/1/dock.1"));

  const Json right = Signature(token_, "upyun", "PUT", path, "", md5, "");
  auto stored = Send("PUT", upyunHost_, path, right,
                     {{"Content-MD5", md5}, {"x-upyun-meta-owner", "ivy"}}, body, "text/plain");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;

  auto head = Send("HEAD", upyunHost_, path, Signature(token_, "upyun", "HEAD", path));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("x-upyun-file-size"), std::to_string(body.size()));
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/plain");
  // Metadata sent with the upload comes back on a read; header names compare without regard to
  // case.
  EXPECT_EQ(head->get_header_value("X-Upyun-Meta-Owner"), "ivy");
  std::tm tm{};
  EXPECT_NE(
      strptime(head->get_header_value("Last-Modified").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm),
      nullptr);
  // A signature for a read does not open the object to any other method.
  const Json getSignature = Signature(token_, "upyun", "GET", path);
  EXPECT_EQ(Send("HEAD", upyunHost_, path, getSignature)->status, 401);
  EXPECT_EQ(Send("DELETE", upyunHost_, path, getSignature)->status, 401);
  auto got = Send("GET", upyunHost_, path, getSignature);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, body);

  const Json deleteSignature = Signature(token_, "upyun", "DELETE", path);
  EXPECT_EQ(Send("DELETE", upyunHost_, path, deleteSignature)->status, 200);
  // The same signature is accepted a second time. The 404 with its own error code therefore means
  // that the object is gone, not that the request was refused.
  auto gone = Send("DELETE", upyunHost_, path, deleteSignature);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->get_header_value("X-Error-Code"), "40400001");
}

TEST_F(SettingsBucketsTest, UpyunListsDirectChildrenPageByPage) {
  // Chosen for the edges: two files deep below background must show up as one folder, and u/10/x
  // must not slip into the listing of u/1/, whose name begins alike.
  for (const char* name : {"u/1/dock.1", "u/1/dock.2", "u/1/index.1", "u/1/background/files/a.1",
                           "u/1/background/files/b.1", "u/10/x", "top.txt"}) {
    PutObject(*standIns_.buckets, "upyun/b1", name, std::string("content of ") + name);
  }
  // Collects the lines of a whole listing by passing each page's iterator back with the next
  // request. The path and so the signature stay the same for all pages, as limit and iterator
  // travel in headers.
  const auto list = [&](const std::string& dir, int limit) {
    const std::string path = "/b1/" + dir;
    const Json signature = Signature(token_, "upyun", "GET", path);
    std::vector<std::string> lines;
    std::string iter;
    // The cap turns a listing that never ends into a failure instead of an endless loop.
    for (int page = 0; page < 10; ++page) {
      auto answer = Send("GET", upyunHost_, path, signature,
                         {{"X-List-Limit", std::to_string(limit)}, {"X-List-Iter", iter}});
      EXPECT_TRUE(answer && answer->status == 200);
      if (!answer) break;
      int count = 0;
      // Lines count only when closed by a newline, so text after the last newline would be left
      // out and show up as a missing entry.
      for (std::size_t start = 0, end; (end = answer->body.find('\n', start)) != std::string::npos;
           start = end + 1, ++count) {
        lines.push_back(answer->body.substr(start, end - start));
      }
      EXPECT_LE(count, limit);
      iter = answer->get_header_value("x-upyun-list-iter");
      // The end is told by this marker and not by a short page, so the last page may hold anything
      // from nothing up to the limit.
      if (iter == kUpyunEndOfList) return lines;
      EXPECT_EQ(count, limit) << "a page before the last one is full";
    }
    ADD_FAILURE() << "no end of list";
    return lines;
  };
  // Splits a line at its tabs. After the last tab, find gives npos and substr takes the rest of
  // the line, so "a\tb" gives two parts and an empty line gives one empty part.
  const auto fields = [](const std::string& line) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) return parts;
      start = tab + 1;
    }
  };
  // Four entries at two a page force at least one continuation through the iterator.
  const std::vector<std::string> inside = list("u/1/", 2);
  ASSERT_EQ(inside.size(), 4u);
  std::vector<std::string> names;
  for (const std::string& line : inside) {
    const auto parts = fields(line);
    ASSERT_EQ(parts.size(), 4u) << line;
    names.push_back(parts[0] + " " + parts[1] + " " + parts[2]);
    // The fourth field is the modification time in seconds; the objects were stored moments ago,
    // so five seconds of slack will do.
    EXPECT_NEAR(std::stoll(parts[3]), std::time(nullptr), 5);
  }
  // "content of " is 11 characters and "u/1/dock.1" is 10, so both dock files have 21 bytes, while
  // index.1 has 22. The folder is listed with size 0.
  const std::string dockSize = std::to_string(std::string("content of u/1/dock.1").size());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "background F 0", "dock.1 N " + dockSize, "dock.2 N " + dockSize,
                       "index.1 N " + std::to_string(std::string("content of u/1/"
                                                                 "index.1")
                                                         .size())}));
  // An empty directory name lists the top of the bucket, where everything below u/ folds into the
  // one folder u.
  const std::vector<std::string> top = list("", 100);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_TRUE(top[0].starts_with("top.txt\tN\t")) << top[0];
  EXPECT_TRUE(top[1].starts_with("u\tF\t0\t")) << top[1];
  // A directory without objects is no error: list still expects a 200 and the end marker, just
  // with no lines.
  EXPECT_TRUE(list("u/2/", 100).empty());
}

TEST_F(SettingsBucketsTest, UcloudTakesOnlyRequestsSignedForExactlyThem) {
  const std::string body = R"({"dock":1})";
  const std::string md5 = Md5Hex(body);
  struct SignedAs {
    std::string service, method, path, contentType, md5, listPrefix;
  };
  struct Case {
    const char* name;
    SignedAs as;
    std::string date;
  };
  // The object name is signed without its leading slash, although the request path has one; the
  // case "path with its slash" below holds the store to that.
  const SignedAs good = {"ucloud", "POST", "u/1/dock.1", "text/plain", md5, ""};
  // Copies the good values and lets the caller alter one field, so each refused case differs from
  // the accepted one in just that respect.
  const auto changed = [&](auto change) {
    SignedAs as = good;
    change(as);
    return as;
  };
  const Case refused[] = {
      {"other method", changed([](SignedAs& s) { s.method = "PUT"; }), ""},
      {"other object", changed([](SignedAs& s) { s.path = "u/1/dock.2"; }), ""},
      {"path with its slash", changed([](SignedAs& s) { s.path = "/u/1/dock.1"; }), ""},
      {"other content type", changed([](SignedAs& s) { s.contentType = "image/png"; }), ""},
      {"other MD5", changed([&](SignedAs& s) { s.md5 = Md5Hex("other"); }), ""},
      {"a list prefix", changed([](SignedAs& s) { s.listPrefix = "u/1/"; }), ""},
      {"other service", changed([](SignedAs& s) { s.service = "upyun"; }), ""},
      {"other date", good, "Thu, 01 Jan 2026 00:00:00 GMT"},
  };
  // The whole body is compared, so the refusal is the same for each cause and does not tell which
  // part was wrong.
  const Json denied = {{"RetCode", 15015}, {"ErrMsg", "denied"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Json signature = Signature(token_, c.as.service, c.as.method, c.as.path, c.as.contentType,
                                     c.as.md5, c.as.listPrefix);
    httplib::Headers extra = {{"Content-MD5", md5}};
    if (!c.date.empty()) extra.emplace("Date", c.date);
    auto answer = Send("POST", ucloudHost_, "/u/1/dock.1", signature, extra, body, "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(ParseBody(answer), denied);
  }
  EXPECT_FALSE(standIns_.buckets->Stat("ucloud/b1", "u/1/dock.1"));
  const Json right = Signature(token_, "ucloud", "POST", "u/1/dock.1", "text/plain", md5, "");
  auto stored =
      Send("POST", ucloudHost_, "/u/1/dock.1", right, {{"Content-MD5", md5}}, body, "text/plain");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  // The stored MD5 matches that of the body sent, so the upload arrived whole.
  EXPECT_EQ(standIns_.buckets->Stat("ucloud/b1", "u/1/dock.1")->md5, md5);

  // Listings are signed for their prefix.
  const Json forOwn = Signature(token_, "ucloud", "GET", "", "", "", "u/1/");
  // Prefix u/2/ against a signature for u/1/ is refused. The next request has the right prefix but
  // its parameters in another order, which must make no difference.
  EXPECT_EQ(Send("GET", ucloudHost_, "/?list&prefix=u/2/&marker=&limit=10", forOwn)->status, 403);
  EXPECT_EQ(Send("GET", ucloudHost_, "/?limit=10&prefix=u/1/&list&marker=", forOwn)->status, 200);

  const Json deleteSignature = Signature(token_, "ucloud", "DELETE", "u/1/dock.1");
  EXPECT_EQ(Send("DELETE", ucloudHost_, "/u/1/dock.1", deleteSignature)->status, 204);
  auto gone = Send("DELETE", ucloudHost_, "/u/1/dock.1", deleteSignature);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_TRUE(ParseBody(gone).contains("RetCode"));
}

TEST_F(SettingsBucketsTest, UcloudListsByPrefixWithMarkers) {
  // Prefix u/1/index matches three of these, index2.1 among them, since a prefix need not end at a
  // dot or slash. dock.1 and u/2/x stay out.
  for (const char* name : {"u/1/index.1", "u/1/index.2", "u/1/index2.1", "u/1/dock.1", "u/2/x"}) {
    PutObject(*standIns_.buckets, "ucloud/b1", name, name);
  }
  const Json signature = Signature(token_, "ucloud", "GET", "", "", "", "u/1/index");
  std::vector<Json> pages;
  std::string marker;
  // Follows NextMarker until it is empty. The limit of five pages stops a marker that never runs
  // out.
  do {
    auto answer =
        Send("GET", ucloudHost_, "/?list&prefix=u/1/index&limit=2&marker=" + marker, signature);
    ASSERT_TRUE(answer && answer->status == 200);
    pages.push_back(ParseBody(answer));
    marker = pages.back()["NextMarker"];
  } while (!marker.empty() && pages.size() < 5);
  // Three matches at two a page make two pages, the second with a single entry.
  ASSERT_EQ(pages.size(), 2u);
  std::vector<std::string> names;
  for (const Json& page : pages) {
    for (const Json& entry : page["DataSet"]) {
      names.push_back(entry["FileName"]);
      // Each object was stored with its own name as content, so its size must equal the length of
      // its name.
      EXPECT_EQ(entry["Size"], entry["FileName"].get<std::string>().size());
      EXPECT_NEAR(entry["ModifyTime"].get<std::int64_t>(), std::time(nullptr), 5);
    }
  }
  // "." sorts before "2", so index.2 comes ahead of index2.1. The exact list also shows that
  // nothing is repeated or lost between the pages.
  EXPECT_EQ(names, (std::vector<std::string>{"u/1/index.1", "u/1/index.2", "u/1/index2.1"}));
  // The marker is the last name already delivered; the next page starts after it.
  EXPECT_EQ(pages[0]["NextMarker"], "u/1/index.2");
}

TEST_F(SettingsBucketsTest, UcloudAnswersRangesWith206) {
  std::string content;
  // Letters in a cycle of 26, so most wrong offsets show up as different text and not just as a
  // wrong length.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  PutObject(*standIns_.buckets, "ucloud/b1", "u/1/background.1", content);
  // One signature serves all the GET requests below: the Range header is not part of what is
  // signed.
  const Json signature = Signature(token_, "ucloud", "GET", "u/1/background.1");
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::size_t from, length;
  };
  // Both ends of a range count, so 50-149 is 100 bytes. An end past the object is cut back to 999,
  // leaving 10 bytes from 990, and "-10" asks for the last ten, which are the same bytes.
  for (const Case& c : std::vector<Case>{
           {"", 200, "", 0, 1000},
           {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
           {"bytes=50-149", 206, "bytes 50-149/1000", 50, 100},
           {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
           {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
       }) {
    SCOPED_TRACE(c.range);
    httplib::Headers range;
    if (!c.range.empty()) range.emplace("Range", c.range);
    auto answer = Send("GET", ucloudHost_, "/u/1/background.1", signature, range);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
    EXPECT_EQ(answer->body, content.substr(c.from, c.length));
  }
  // The last byte has offset 999, so a range from 1000 has nothing to give and is refused, unlike
  // one that merely ends too late.
  EXPECT_EQ(
      Send("GET", ucloudHost_, "/u/1/background.1", signature, {{"Range", "bytes=1000-"}})->status,
      416);
  auto head = Send("HEAD", ucloudHost_, "/u/1/background.1",
                   Signature(token_, "ucloud", "HEAD", "u/1/background.1"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  EXPECT_FALSE(head->get_header_value("Last-Modified").empty());

  // Once, the store answers as one without range support.
  Queue({{"method", "GET"}, {"path", "/u/1/background.1"}, {"ignore_range", true}});
  // The first request meets the queued answer and gets all 1000 bytes with a 200 despite its
  // Range; the second gets the 100 bytes asked for with a 206.
  for (const int status : {200, 206}) {
    auto answer =
        Send("GET", ucloudHost_, "/u/1/background.1", signature, {{"Range", "bytes=50-149"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body.size(), status == 200 ? 1000u : 100u);
  }
}

TEST_F(SettingsBucketsTest, AnUploadCutShortLeavesNoObject) {
  // An object already under the name shows whether a failed upload damages what it was meant to
  // replace.
  const std::string old = "old content";
  PutObject(*standIns_.buckets, "upyun/b1", "u/1/dock.1", old);

  // The client goes away in the middle of its body.
  const std::string path = "/b1/u/1/dock.1";
  const Json signature = Signature(token_, "upyun", "PUT", path);
  // A plain socket is used because the test has to send part of a body and then drop the
  // connection.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port_), .sin_addr = {}, .sin_zero = {}};
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Announces 100000 bytes but sends 1000, so the store is left waiting for the rest. No
  // Content-MD5 is sent, in line with the signature, which was made without one.
  const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: " + upyunHost_ +
                           "\r\nAuthorization: " + signature["auth"].get<std::string>() +
                           "\r\nDate: " + signature["date"].get<std::string>() +
                           "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
  // With MSG_NOSIGNAL a closed connection makes send fail and the assertion report it, instead of
  // ending the process with SIGPIPE.
  ASSERT_EQ(send(sock, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Closed only once the store is receiving, and checked once it has given up.
  EXPECT_TRUE(test::WaitFor([&] { return UploadsInProgress(standIns_.buckets->Dir()) == 1; }));
  // Closing before the store had opened its upload file would let the next check find zero uploads
  // without testing anything.
  close(sock);
  EXPECT_TRUE(test::WaitFor([&] { return UploadsInProgress(standIns_.buckets->Dir()) == 0; }));
  // The old content is still there: an upload takes the object's place only when it is complete.
  EXPECT_EQ(standIns_.buckets->Stat("upyun/b1", "u/1/dock.1")->md5, Md5Hex(old));

  // The store closes the connection in the middle of the body, once.
  const std::string body(1024 * 1024, 'y');
  const std::string md5 = Md5Hex(body);
  // The body is 1 MiB and the connection closes after 64 KiB, a sixteenth of it, so the cut falls
  // well inside the upload.
  Queue({{"method", "POST"}, {"path", "/u/1/big.1"}, {"close_after_bytes", 64 * 1024}});
  const Json upload = Signature(token_, "ucloud", "POST", "u/1/big.1", "image/png", md5, "");
  auto cut =
      Send("POST", ucloudHost_, "/u/1/big.1", upload, {{"Content-MD5", md5}}, body, "image/png");
  // The client sees no response at all. The streamed status is evaluated only when the expectation
  // fails, that is, when there is a response to read it from.
  EXPECT_FALSE(cut) << cut->status;
  EXPECT_FALSE(standIns_.buckets->Stat("ucloud/b1", "u/1/big.1"));
  // The same request with the same signature now goes through, so the cut happened once and left
  // nothing in the way of a retry.
  auto again =
      Send("POST", ucloudHost_, "/u/1/big.1", upload, {{"Content-MD5", md5}}, body, "image/png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(standIns_.buckets->Stat("ucloud/b1", "u/1/big.1")->size, 1024 * 1024);
}

TEST_F(SettingsBucketsTest, QueuedAnswersGoToTheHostTheyName) {
  // The same method and path reach both stores: UpYun's object "x" of bucket "b1" and UCloud's
  // object "b1/x".
  Queue({{"method", "GET"},
         {"path", "/b1/x"},
         {"host", upyunHost_},
         {"status", 204},
         {"headers", {{"X-Error-Code", "40000000"}}},
         {"raw_body", ""}});
  // UCloud is asked first, with no signature. Its own 403 shows that the answer queued for UpYun
  // was neither given nor used up here.
  auto ucloud = Send("GET", ucloudHost_, "/b1/x", Json::object());
  ASSERT_TRUE(ucloud);
  EXPECT_EQ(ucloud->status, 403);
  auto upyun = Send("GET", upyunHost_, "/b1/x", Json::object());
  ASSERT_TRUE(upyun);
  EXPECT_EQ(upyun->status, 204);
  EXPECT_EQ(upyun->get_header_value("X-Error-Code"), "40000000");
  // The queued answer is spent, so UpYun refuses the unsigned request itself.
  EXPECT_EQ(Send("GET", upyunHost_, "/b1/x", Json::object())->status, 401);
  // Other hosts do not reach the stores at all.
  EXPECT_EQ(client_->Get("/b1/x")->status, 404);
  // Putting a store's name into the path does not reach it either.
  EXPECT_EQ(client_->Get("/.upyun/b1/x")->status, 404);
}

// Opens the same directory with two stores in turn. The inner scope ends the first one before the
// second starts, so what the second finds must come from disk.
TEST(BucketFilesTest, ObjectsOutliveTheStoreInItsDirectory) {
  test::TempDir dir;
  {
    BucketFiles files(dir.Path());
    PutObject(files, "upyun/b1", "u/1/dock.1", "first");
    // Stored over "first" under the same name, so the later content must be the one that survives.
    PutObject(files, "upyun/b1", "u/1/dock.1", "second");
    PutObject(files, "ucloud/b1", "u/1/dock.1", "other store");
  }
  BucketFiles files(dir.Path());
  const auto opened = files.Open("upyun/b1", "u/1/dock.1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->object.md5, Md5Hex("second"));
  std::string content(16, '\0');
  // The buffer has room for 16 bytes and is cut to the number read, 6 for "second", so surplus
  // bytes in the file would also show.
  content.resize(static_cast<std::size_t>(pread(*opened->fd, content.data(), content.size(), 0)));
  EXPECT_EQ(content, "second");
  // Both stores hold an object of this name; they stay apart because the store is part of the
  // bucket name.
  EXPECT_EQ(files.List("ucloud/b1", "u/").size(), 1u);
  EXPECT_TRUE(files.Remove("upyun/b1", "u/1/dock.1"));
  // Remove reports whether there was anything to remove, so the second call gives false.
  EXPECT_FALSE(files.Remove("upyun/b1", "u/1/dock.1"));
  EXPECT_TRUE(files.List("upyun/b1", "").empty());
}

}  // namespace
}  // namespace korvel::devcloud
