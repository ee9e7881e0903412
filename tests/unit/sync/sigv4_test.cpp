// The test signer against an independent one: curl signs requests to a loopback server that
// captures them, and SigV4Authorization must reproduce each captured Authorization exactly.
#include "support/sigv4.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::test {
namespace {

// One request as it came over the wire. Headers are a list of pairs, so repeated fields are all
// kept.
struct SigV4CapturedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;

  // Returns the first match, or an empty string if there is none. Names are compared without
  // regard to case, because HTTP field names are case-insensitive and the callers here mix
  // spellings.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      // strcasecmp needs a terminated string, which a string_view does not promise, hence the
      // copy.
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return {};
  }
};

// Keeps the last request it received, target split as sent (nothing decoded), and answers 200.
class SigV4CaptureServer {
 public:
  SigV4CaptureServer() {
    const auto capture = [this](const httplib::Request& request, httplib::Response& response) {
      SigV4CapturedRequest captured;
      captured.method = request.method;
      const std::size_t question = request.target.find('?');
      // Without a question mark the position is npos and substr takes the whole target, leaving
      // the query empty.
      captured.path = request.target.substr(0, question);
      if (question != std::string::npos) captured.query = request.target.substr(question + 1);
      // The server adds REMOTE_ADDR and the like; they are never among the signed headers.
      captured.headers.assign(request.headers.begin(), request.headers.end());
      // The handler runs on a server thread while Last is called from the test's thread, so both
      // take the lock.
      std::lock_guard guard(lock_);
      last_ = std::move(captured);
      response.status = 200;
    };
    server_.Get(".*", capture);
    server_.Put(".*", capture);
    // Binds before the thread starts, so the port picked by the system is already known when URL
    // is called. The constructor then waits until the server reports that it is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SigV4CaptureServer() {
    // Must come before join: listen_after_bind blocks its thread until the server is stopped.
    server_.stop();
    thread_.join();
  }
  // The handlers and the thread hold this pointer, so the object must not be copied.
  SigV4CaptureServer(const SigV4CaptureServer&) = delete;
  SigV4CaptureServer& operator=(const SigV4CaptureServer&) = delete;

  std::string URL(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  SigV4CapturedRequest Last() const {
    std::lock_guard guard(lock_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const Last can lock it.
  mutable std::mutex lock_;
  SigV4CapturedRequest last_;
};

constexpr std::string_view kSigV4AccessKey = "AKIDKORVELTEST";
constexpr std::string_view kSigV4SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Rebuilds the signer's input from the captured request. From the Authorization header it takes
// the list of signed names alone; the signature itself is left out, so a match has to be computed.
SigV4Input SigV4InputOf(const SigV4CapturedRequest& request) {
  return {
      .method = request.method,
      .path = request.path,
      .query = request.query,
      .headers = request.headers,
      .signedHeaders = SignedHeadersOf(request.Header("Authorization")),
      .payloadHash = request.Header("x-amz-content-sha256"),
      .accessKey = std::string(kSigV4AccessKey),
      .secretKey = std::string(kSigV4SecretKey),
      .region = "us-east-1",
      .service = "s3",
      .amzDate = request.Header("X-Amz-Date"),
  };
}

TEST(SigV4Test, ReproducesCurlSignatures) {
  const std::string body = R"({"dock":{"position":"bottom"}})";
  const std::string emptyHash = Sha256Hex("");
  const struct {
    const char* name;
    std::string pathAndQuery;
    std::vector<std::string> curlArguments;
    // Names that curl has to have signed, in lower case as they stand in SignedHeaders.
    std::vector<std::string> mustBeSigned;
    // The same query as sent, but unsorted or not encoded: it must sign the same.
    std::string equivalentQuery;
  } cases[] = {
      {"PUT with a body",
       "/korvel-settings/u/42/dock.1686000000123",
       {"-X", "PUT", "--data-binary", body, "-H", "x-amz-content-sha256: " + Sha256Hex(body), "-H",
        "Content-Type: text/plain; charset=utf-8", "-H",
        "Content-MD5: " + Base64Encode(HexDecode(Md5Hex(body)).value()), "-H",
        "x-amz-meta-note:   two   blanks  inside "},
       {"content-md5", "content-type", "host", "x-amz-content-sha256", "x-amz-date",
        "x-amz-meta-note"},
       ""},
      {"GET with a query",
       "/korvel-settings?continuation-token=1%2Fab%2Bc&list-type=2&prefix=u%2F42%2Fdock",
       {"-H", "x-amz-content-sha256: " + emptyHash},
       {"host", "x-amz-content-sha256", "x-amz-date"},
       "prefix=u/42/dock&list-type=2&continuation-token=1/ab%2bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so Last cannot return the request of the case before.
    SigV4CaptureServer server;
    const TempDir dir;
    ChildOptions curl{.output = dir.Path() / "curl.out"};
    const std::string user = std::string(kSigV4AccessKey) + ':' + std::string(kSigV4SecretKey);
    // --noproxy with * keeps proxy settings in the environment from diverting the loopback
    // request, and --fail turns an HTTP error status into a nonzero exit code.
    curl.argv = {"curl", "--silent",    "--show-error",         "--fail", "--noproxy",
                 "*",    "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", user};
    curl.argv.insert(curl.argv.end(), c.curlArguments.begin(), c.curlArguments.end());
    curl.argv.push_back(server.URL(c.pathAndQuery));
    const auto run = RunChild(std::move(curl), std::chrono::seconds(20));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    ASSERT_EQ(run->exitCode, 0) << run->output;

    // The handler stores the request before it answers and curl has exited by now, so the capture
    // is complete.
    const SigV4CapturedRequest request = server.Last();
    const std::string authorization = request.Header("Authorization");
    ASSERT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 ")) << authorization;
    const SigV4Input input = SigV4InputOf(request);
    // Guards the case itself: if curl stopped signing a header such as x-amz-meta-note, the
    // comparison below could still pass without testing how its blanks are treated.
    for (const std::string& name : c.mustBeSigned) {
      EXPECT_NE(std::ranges::find(input.signedHeaders, name), input.signedHeaders.end()) << name;
    }
    EXPECT_EQ(SigV4Authorization(input), authorization);
    if (!c.equivalentQuery.empty()) {
      SigV4Input rewritten = input;
      // Parameters in another order, a bare slash for %2F and %2b for %2B must lead to the same
      // signature, since SigV4 signs a sorted and uniformly encoded query.
      rewritten.query = c.equivalentQuery;
      EXPECT_EQ(SigV4Authorization(rewritten), authorization);
    }
  }
}

TEST(SigV4Test, SignedHeadersOfAuthorization) {
  EXPECT_EQ(SignedHeadersOf("AWS4-HMAC-SHA256 Credential=AK/20240101/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host;x-amz-date, Signature=00ff"),
            (std::vector<std::string>{"host", "x-amz-date"}));
  // The parts may be separated by a comma alone, without the blank used above.
  EXPECT_EQ(SignedHeadersOf("AWS4-HMAC-SHA256 Credential=AK/20240101/us-east-1/s3/aws4_request,"
                            "SignedHeaders=host,Signature=00ff"),
            (std::vector<std::string>{"host"}));
  // Another scheme has no signed headers, so the list is empty and not an error.
  EXPECT_TRUE(SignedHeadersOf("Basic QUs6U0VDUkVU").empty());
}

}  // namespace
}  // namespace korvel::test
