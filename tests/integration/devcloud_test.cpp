// korvel-devcloud as people run it: its command line, its state directory, its end on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/crypto.h"
#include "support/child_process.h"
#include "support/devcloud_client.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Starts the korvel-devcloud binary and talks to it over HTTP, with some tests launching it
// directly and others through TestEnv. In the storage tests a login yields a token, which
// DevcloudGetJson or DevcloudPostJson sends as a cookie to obtain credentials or request
// signatures. Curl then uses these for real transfers, and CurlStatus returns the HTTP status
// while the body lands in a file that the test compares. The other tests cover refused command
// lines, the health answer, a busy port and the exit on signals.
std::string Devcloud() { return (BuildDir() / "bin" / "korvel-devcloud").string(); }

// GET `path` of devcloud with the token cookie and a machine id: status and JSON body.
std::pair<int, nlohmann::json> DevcloudGetJson(int port, const std::string& path,
                                               const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get(path, {{"Cookie", "token=" + token}, {"X-Machine-ID", "machine-1"}});
  // Status 0 with null JSON means that no HTTP answer came at all.
  if (!answer) return {0, nullptr};
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return {answer->status, nlohmann::json::parse(answer->body, nullptr, false)};
}

// POST `body` to `path` of devcloud with the token cookie and a machine id: the JSON answer.
nlohmann::json DevcloudPostJson(int port, const std::string& path, const std::string& token,
                                const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Post(path, {{"Cookie", "token=" + token}, {"X-Machine-ID", "machine-1"}},
                            body.dump(), "application/json");
  return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
}

// curl's status line for a request (-w), with its body written to `out`.
std::string CurlStatus(const TestEnv& env, std::vector<std::string> args,
                       const std::filesystem::path& out) {
  // The body goes to `out`, so the status code is all that a successful run prints, for example
  // "200". With -sS the progress meter is hidden but error messages stay.
  std::vector<std::string> argv = {"curl", "-sS", "-o", out.string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = env.Run(argv, std::nullopt, 20s);
  // Curl exits with 0 for an HTTP error such as 403, so another exit code means that the transfer
  // itself failed.
  if (!run || run->exitCode != 0) return "curl failed: " + (run ? run->output : run.error().Text());
  return run->output;
}

TEST(DevcloudTest, BadCommandLinesPrintUsageAndExitWithStatusTwo) {
  TempDir dir;
  // The ports -1 and 65536 lie just outside the valid range, and 8080x checks that trailing
  // characters are not ignored. A region without --s3-url is refused too.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"serve"},
      {"serve", "--port"},
      {"serve", "--port", "http"},
      {"serve", "--port", "-1"},
      {"serve", "--port", "65536"},
      {"serve", "--port", "8080x"},
      {"serve", "--port", "8080", "--state-dir"},
      {"serve", "--port", "8080", "--verbose"},
      {"serve", "--port", "8080", "--s3-region", "us-east-1"},
      {"serve", "--port", "8080", "--s3-url"},
      {"serve", "--port", "8080", "--s3-url", "http://127.0.0.1:1", "--s3-expires-in", "soon"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {Devcloud()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = RunChild({.argv = argv, .output = dir.Path() / "out.log"}, 10s);
    ASSERT_TRUE(run) << run.error().Text();
    // Status 2 is kept for usage errors; a busy port gives 1.
    EXPECT_EQ(run->exitCode, 2);
    EXPECT_THAT(run->output, HasSubstr("usage: korvel-devcloud serve --port PORT"));
  }
  auto help = RunChild({.argv = {Devcloud(), "--help"}, .output = dir.Path() / "help.log"}, 10s);
  ASSERT_TRUE(help) << help.error().Text();
  EXPECT_EQ(help->exitCode, 0);
  EXPECT_THAT(help->output, HasSubstr("usage:"));
}

TEST(DevcloudTest, ServesTheEnvelopeAndCreatesItsStateDirectory) {
  // Declared before env and so destroyed after it: the directory outlives the server that writes
  // there.
  TempDir state;
  TestEnv env({.sessionBus = false,
               .devcloud = true,
               .devcloudStateDir = (state.Path() / "devcloud").string()});
  EXPECT_TRUE(std::filesystem::is_directory(state.Path() / "devcloud"));
  EXPECT_EQ(env.DevcloudUrl(), "http://127.0.0.1:" + std::to_string(env.DevcloudPort()));

  httplib::Client client("127.0.0.1", env.DevcloudPort());
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(health->body),
            nlohmann::json::parse(R"({"result":true,"code":0,"msg":"","data":{"status":"ok"}})"));

  auto missing = client.Get("/account/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The default is true, so a body without "result" fails the check as well.
  EXPECT_EQ(nlohmann::json::parse(missing->body).value("result", true), false);
}

TEST(DevcloudTest, EndsCleanlyOnSignalsAndRefusesABusyPort) {
  TestEnv env({.sessionBus = false, .devcloud = true});
  const std::string port = std::to_string(env.DevcloudPort());

  // The environment's own server already holds this port.
  auto second = env.Run({Devcloud(), "serve", "--port", port}, std::nullopt, 10s);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_THAT(second->output, HasSubstr("cannot listen on 127.0.0.1:" + port));

  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    // Each round starts a new process on port 0, which lets the system pick a free port, so it
    // cannot collide with the environment's server.
    ChildProcess devcloud;
    ASSERT_TRUE(devcloud.Start(
        env.ProcessOptions("devcloud-signal", {Devcloud(), "serve", "--port", "0"})));
    // Waits at most 500 * 20 ms, ten seconds. A signal sent before the server is up could meet the
    // default action and end the process with 128 + signal, for SIGTERM 143.
    for (int i = 0; i < 500 && devcloud.Running(); ++i) {
      if (devcloud.Output().find("listening on") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_THAT(devcloud.Output(), HasSubstr("listening on"));
    EXPECT_TRUE(devcloud.Signal(signal));
    EXPECT_EQ(devcloud.Wait(5s), 0) << devcloud.Output();
  }
}

TEST(DevcloudTest, HandsOutTheKeyOfS3rverWhichTakesIt) {
  // Kept outside the block so that it can be checked after the environment is gone.
  pid_t s3rverPid = 0;
  {
    TestEnv env({.sessionBus = false, .devcloud = true, .s3rver = true});
    const S3rver* s3 = env.S3rverStore();
    ASSERT_NE(s3, nullptr);
    s3rverPid = env.S3rverPid();
    auto session = DevcloudAXCloudLogin(env.DevcloudPort(), "ivy", "machine-1");
    ASSERT_TRUE(session) << session.error().Text();
    const std::string token = (*session)["token"];

    const auto [backendStatus, backend] =
        DevcloudGetJson(env.DevcloudPort(), "/axcloud/api/v1/backend", token);
    EXPECT_EQ(backendStatus, 200);
    EXPECT_EQ(backend["service"], "minio");
    const auto [status, credentials] =
        DevcloudGetJson(env.DevcloudPort(), "/sync/minio/auth", token);
    ASSERT_EQ(status, 200) << credentials;
    EXPECT_EQ(credentials["minio_url"], s3->Url());
    EXPECT_EQ(credentials["bucket"], s3->Bucket());

    // A client with those credentials writes and reads an object.
    const auto file = env.Dir() / "dock.json";
    { std::ofstream(file) << R"({"dock":"settings"})"; }
    // The bucket is part of the path, not of the host name: url/bucket/pathPrefix/dock.1.
    const std::string object = s3->Url() + "/" + credentials["bucket"].get<std::string>() + "/" +
                               backend["pathPrefix"].get<std::string>() + "/dock.1";
    // Has curl sign the request with the handed-out region and secret; only the key id varies, so
    // one call can present a wrong one. UNSIGNED-PAYLOAD leaves the body's hash out of the
    // signature.
    const auto s3Request = [&](const std::string& key, std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"--aws-sigv4", "aws:amz:" + credentials["region"].get<std::string>() + ":s3",
                   "--user", key + ":" + credentials["secret_access_key"].get<std::string>(), "-H",
                   "x-amz-content-sha256: UNSIGNED-PAYLOAD"});
      return CurlStatus(env, args, env.Dir() / "answer");
    };
    const std::string key = credentials["access_key_id"];
    // With -T curl sends a PUT; the next call, without it, is a GET whose body replaces the answer
    // file.
    EXPECT_EQ(s3Request(key, {"-T", file.string(), object}), "200");
    EXPECT_EQ(s3Request(key, {object}), "200");
    EXPECT_EQ(ReadFile(env.Dir() / "answer"), R"({"dock":"settings"})");
    // Shows that the store checks the key id, so the 200s above were earned by the credentials.
    EXPECT_EQ(s3Request("NOT-" + key, {object}), "403");
  }
  // A zombie still accepts signal 0, so the environment must have reaped the process, not just
  // killed it.
  EXPECT_NE(kill(s3rverPid, 0), 0) << "s3rver outlived its environment";
}

TEST(DevcloudTest, ObjectStoresAnswerOnTheirHostNames) {
  TestEnv env({.sessionBus = false, .devcloud = true});
  auto session = DevcloudAXCloudLogin(env.DevcloudPort(), "ivy", "machine-1");
  ASSERT_TRUE(session) << session.error().Text();
  const std::string token = (*session)["token"];
  const std::string content = R"({"dock":"settings"})";
  const auto file = env.Dir() / "dock.json";
  { std::ofstream(file) << content; }
  const std::string port = std::to_string(env.DevcloudPort());

  // The two services sign different paths: upyun includes the bucket and a leading slash, while
  // ucloud has the bucket in the host name and signs the object key alone.
  struct Case {
    std::string service, url, signedPath;
  };
  for (const Case& c : std::vector<Case>{
           {"upyun", "http://upyun.localhost:" + port + "/b1/u/1/dock.1", "/b1/u/1/dock.1"},
           {"ucloud", "http://b1.ucloud.localhost:" + port + "/u/1/dock.1", "u/1/dock.1"},
       }) {
    SCOPED_TRACE(c.service);
    // Returns the signature as curl arguments. The date comes back with it and must be sent
    // unchanged, since it belongs to the signed request.
    const auto sign = [&](const std::string& method, const std::string& contentType,
                          const std::string& md5) {
      auto signature =
          DevcloudPostJson(env.DevcloudPort(), "/axcloud/api/v1/" + c.service + "/signature", token,
                           {{"method", method},
                            {"path", c.signedPath},
                            {"contentType", contentType},
                            {"contentMd5", md5},
                            {"listPrefix", ""}});
      return std::vector<std::string>{"-H",
                                      "Authorization: " + signature.value("auth", std::string()),
                                      "-H", "Date: " + signature.value("date", std::string())};
    };
    const std::string method = c.service == "upyun" ? "PUT" : "POST";
    std::vector<std::string> upload = sign(method, "text/plain", Md5Hex(content));
    // Method, content type and MD5 repeat what was passed to sign; a differing header would no
    // longer match the signature.
    upload.insert(upload.end(),
                  {"-X", method, "--data-binary", "@" + file.string(), "-H",
                   "Content-Type: text/plain", "-H", "Content-MD5: " + Md5Hex(content), c.url});
    EXPECT_EQ(CurlStatus(env, upload, env.Dir() / "answer"), "200");
    // A GET has no body, so type and checksum are signed as empty and their headers are not sent.
    std::vector<std::string> read = sign("GET", "", "");
    read.push_back(c.url);
    EXPECT_EQ(CurlStatus(env, read, env.Dir() / "answer"), "200");
    // The GET overwrote the answer of the upload, so equal content proves the round trip.
    EXPECT_EQ(ReadFile(env.Dir() / "answer"), content);
  }
}

}  // namespace
}  // namespace korvel::test
