// The versioned store over real HTTP: korvel-devcloud answers as the application-cloud and sync
// servers and stands in for the UpYun and UCloud stores, s3rver is the S3-compatible one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/crypto.h"
#include "common/env_config.h"
#include "common/log.h"
#include "common/settings.h"
#include "support/devcloud_client.h"
#include "support/sync_settings.h"
#include "support/test_env.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::sync::storage {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kStoreMachine = "cloud-store-test-machine";

struct StoreAccount {
  std::string user;
  std::string uid;
  TokenSource token;
};

class CloudStoreTest : public test::TestEnvSuite<CloudStoreTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.devcloud = true, .s3rver = true}; }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    ConfigureStoreProcess();
  }

  // The settings are read once per process, so every test of the suite shares them.
  static void ConfigureStoreProcess() {
    static bool configured = false;
    if (!configured) test::UseDevcloudSettings(Env());
    configured = true;
  }

  // Signs `user` in at devcloud; its store is `service`.
  static StoreAccount SignIn(const std::string& user, const std::string& service) {
    auto session = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user, kStoreMachine);
    EXPECT_TRUE(session) << session.error().Text();
    if (!session) return {};
    SetBackend({{"user", user}, {"service", service}});
    const std::string token = (*session)["token"].get<std::string>();
    return {user, (*session)["uid"].get<std::string>(),
            [token]() -> Result<std::string> { return token; }};
  }

  static void SetBackend(const Json& body) {
    auto set = test::DevcloudPost(Env().DevcloudPort(), "/devcloud/storage", body);
    EXPECT_TRUE(set) << set.error().Text();
  }

  static void QueueAnswer(const Json& answer) {
    auto queued = test::DevcloudPost(Env().DevcloudPort(), "/devcloud/answers", answer);
    EXPECT_TRUE(queued) << queued.error().Text();
  }

  static std::unique_ptr<Storage> Open(const StoreAccount& account) {
    const auto& conf = config::GetAXCloudConf().Sync;
    auto opened = NewStorage(account.token, kStoreMachine,
                             {.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint}, Later());
    EXPECT_TRUE(opened) << opened.error().Text();
    return opened ? std::move(opened->storage) : nullptr;
  }

  static Deadline Later() { return Clock::now() + 30s; }
};

// Versions order uploads only as far as their stamps can be trusted: one stamped far beyond the
// server's time (a broken or hostile machine's) hides no later upload, and an upload whose stamp
// is not newer than the version it replaces writes nothing.
TEST_F(CloudStoreTest, AFutureStampHidesNothingAndAnOldStampWritesNothing) {
  const auto account = SignIn("stamps", "minio");
  auto store = Open(account);
  ASSERT_NE(store, nullptr);
  auto v1 = store->Set(Later(), "index", R"({"dock":"1"})", {.NewVersion = true});
  ASSERT_TRUE(v1) << v1.error().Text();
  const std::string future = "99999999999999";
  const std::string body = R"({"dock":"future"})";
  ASSERT_TRUE(WriteAll(store->GetBucket(), Later(), store->ToPath("index", future), body,
                       *HexDecode(Md5Hex(body))));
  auto v2 = store->Set(Later(), "index", R"({"dock":"2"})", {.NewVersion = true});
  ASSERT_TRUE(v2) << v2.error().Text();
  auto latest = store->Get(Later(), "index", GetOptions{.Version = "latest"});
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(latest->Version, *v2);
  // Within the margin of the server's time a version still counts.
  const std::string soon =
      fmt::format("{:010d}0000", std::stoll(v2->substr(0, 10)) + kFutureStampMargin / 2);
  ASSERT_TRUE(WriteAll(store->GetBucket(), Later(), store->ToPath("index", soon), body,
                       *HexDecode(Md5Hex(body))));
  EXPECT_EQ(*store->Latest(Later(), "index"), soon);

  auto refused = store->Set(Later(), "dock", "{}", {.NewVersion = true, .NewerThan = future});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("is not newer than " + future), std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(store->Latest(Later(), "dock"));
}

TEST_F(CloudStoreTest, EveryBackendKeepsVersionsAndFindsTheNewest) {
  for (const std::string service : {"minio", "upyun", "ucloud"}) {
    SCOPED_TRACE(service);
    const auto account = SignIn("versions-" + service, service);
    auto store = Open(account);
    ASSERT_NE(store, nullptr);
    const std::string prefix = "u/" + account.uid;
    EXPECT_EQ(store->Prefix(), prefix);

    auto v1 = store->Set(Later(), "index", R"({"dock":"1"})", {.NewVersion = true});
    ASSERT_TRUE(v1) << v1.error().Text();
    EXPECT_TRUE(std::regex_match(*v1, std::regex("[0-9]{14}"))) << *v1;
    auto v2 = store->Set(Later(), "index", R"({"dock":"2"})", {.NewVersion = true});
    ASSERT_TRUE(v2) << v2.error().Text();
    EXPECT_GT(*v2, *v1);
    // A newer "index2" is another key.
    ASSERT_TRUE(store->Set(Later(), "index2", "{}", {.NewVersion = true}));
    auto plain = store->Set(Later(), "dock", "{}", {});
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, "");

    auto latest = store->Get(Later(), "index", GetOptions{.Version = "latest"});
    ASSERT_TRUE(latest) << latest.error().Text();
    EXPECT_EQ(latest->Version, *v2);
    EXPECT_EQ(latest->Content, R"({"dock":"2"})");
    auto first = store->Get(Later(), "index", GetOptions{.Version = *v1});
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->Content, R"({"dock":"1"})");
    auto unversioned = store->Get(Later(), "dock", std::nullopt);
    ASSERT_TRUE(unversioned) << unversioned.error().Text();
    EXPECT_EQ(unversioned->Content, "{}");

    // An exact version that does not exist is the not-found error itself ...
    auto missing = store->Get(Later(), "index", GetOptions{.Version = "19990101000000"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsStoreNotFound(missing.error()));
    EXPECT_EQ(missing.error().Text(), "key or version does not Found");
    // ... a key without versions under "latest" is told by its words.
    auto none = store->Get(Later(), "audio", GetOptions{.Version = "latest"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "Latest: key or version does not Found");

    std::vector<std::pair<std::string, std::string>> listed;
    // UpYun lists one directory level, so the listing names a key prefix.
    auto iterator = store->List(Later(), {.Prefix = "index"});
    ASSERT_TRUE(iterator) << iterator.error().Text();
    while (true) {
      auto object = iterator->Next(Later());
      ASSERT_TRUE(object) << object.error().Text();
      if (!*object) break;
      listed.emplace_back((*object)->Key, (*object)->Version);
    }
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], std::make_pair(std::string("index"), *v1));
    EXPECT_EQ(listed[1], std::make_pair(std::string("index"), *v2));
    EXPECT_EQ(listed[2].first, "index2");

    ASSERT_TRUE(store->Remove(Later(), "index", {}));
    EXPECT_TRUE(IsStoreNotFound(store->Get(Later(), "index", GetOptions{.Version = *v2}).error()));
    EXPECT_EQ(store->Remove(Later(), "index", {}).error().Text(), "Not Found");
    EXPECT_TRUE(store->Get(Later(), "index2", GetOptions{.Version = "latest"}));
  }
}

// Keys such as an owner's output name hold characters a URL escapes; the stores check the
// signature against the path as it arrives.
TEST_F(CloudStoreTest, KeysWithCharactersAPathEscapesAreSignedAsSent) {
  for (const std::string service : {"minio", "upyun", "ucloud"}) {
    SCOPED_TRACE(service);
    const auto account = SignIn("escaped-" + service, service);
    auto store = Open(account);
    ASSERT_NE(store, nullptr);
    const std::string key = "background/files/HDMI-1&&1 +%";
    auto version = store->Set(Later(), key, "picture", {.NewVersion = true});
    ASSERT_TRUE(version) << version.error().Text();
    auto got = store->Get(Later(), key, GetOptions{.Version = "latest"});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Content, "picture");
    EXPECT_TRUE(store->Remove(Later(), key, {.Version = *version}));
  }
}

TEST_F(CloudStoreTest, OpeningFailsWithTheServersWords) {
  const auto account = SignIn("opening", "gcs");
  const auto& conf = config::GetAXCloudConf().Sync;
  const StoreEndpoints endpoints{.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint};
  auto unknown = NewStorage(account.token, kStoreMachine, endpoints, Later());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "Unknown service");

  SetBackend({{"user", account.user}, {"error", {{"code", 7}, {"msg", "denied"}}}});
  auto refused = NewStorage(account.token, kStoreMachine, endpoints, Later());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Backend: Backend: denied(7)");

  auto noToken = NewStorage([]() -> Result<std::string> { return std::string(); }, kStoreMachine,
                            endpoints, Later());
  EXPECT_EQ(noToken.error().Text(), "Backend: Backend get Token empty");

  // An answer far larger than any description is not read to its end.
  QueueAnswer({{"method", "GET"},
               {"path", "/axcloud/api/v1/backend"},
               {"status", 200},
               {"raw_body", "{\"service\":\"" + std::string(2 << 20, 'x') + "\"}"}});
  auto huge = NewStorage(account.token, kStoreMachine, endpoints, Later());
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("the answer is larger than 1048576 bytes"), std::string::npos)
      << huge.error().Text();

  // Credentials that cannot be had fail with the one text State shows; the cause is logged.
  SetBackend({{"user", account.user}, {"service", "minio"}});
  QueueAnswer({{"method", "GET"}, {"path", "/sync/minio/auth"}, {"status", 500}, {"body", "down"}});
  auto noCredentials = NewStorage(account.token, kStoreMachine, endpoints, Later());
  ASSERT_FALSE(noCredentials);
  EXPECT_EQ(noCredentials.error().Text(), "minio service token errors");

  // The signature service refusing a request stops the operation with its words.
  SetBackend({{"user", account.user}, {"service", "ucloud"}});
  auto store = Open(account);
  ASSERT_NE(store, nullptr);
  QueueAnswer({{"method", "POST"},
               {"path", "/axcloud/api/v1/ucloud/signature"},
               {"status", 200},
               {"body", {{"error", {{"code", 3}, {"msg", "bad"}}}}}});
  auto read = store->Get(Later(), "dock", GetOptions{.Version = "19990101000000"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "ReadAll: NewRequest: Authorization: Auth: bad(3)");

  // A bucket name is the first label of the host its requests go to.
  SetBackend({{"user", account.user}, {"service", "ucloud"}, {"bucket", "evil.example#"}});
  auto elsewhere = NewStorage(account.token, kStoreMachine, endpoints, Later());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Text(), "ucloud bucket \"evil.example#\" is not a host name label");
}

// Versions from servers and documents reach no key unless they are stamps: an empty stamp would
// overwrite the unversioned object, "../../x" would leave the user's prefix.
TEST_F(CloudStoreTest, VersionsThatAreNoStampsReachNoKey) {
  const auto account = SignIn("stamps", "upyun");
  auto store = Open(account);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set(Later(), "dock", "unversioned", {}));
  for (const Json& stamp : {Json(""), Json("../../x.1234567"), Json("1686000000123")}) {
    QueueAnswer({{"method", "GET"},
                 {"path", "/sync/timeVersion"},
                 {"status", 200},
                 {"body", {{"timeVersion", stamp}}}});
    auto written = store->Set(Later(), "dock", "overwritten", {.NewVersion = true});
    ASSERT_FALSE(written) << stamp;
    EXPECT_EQ(written.error().Text(),
              "NewVersion: decode result: \"timeVersion\" is not 14 digits");
  }
  EXPECT_EQ(store->Get(Later(), "dock", std::nullopt)->Content, "unversioned");
  auto climbing = store->Get(Later(), "dock", GetOptions{.Version = "../../../u/1/x"});
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().Text(), "version \"../../../u/1/x\" is not a version stamp");
  EXPECT_FALSE(store->Remove(Later(), "dock", {.Version = "../index"}));
}

// A document is read into memory: one far above any real document fails the read.
TEST_F(CloudStoreTest, ADocumentAboveTheLimitIsNotRead) {
  const auto account = SignIn("huge", "upyun");
  auto store = Open(account);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set(Later(), "dock", std::string(kDocumentSizeLimit + 1, ' '), {}));
  auto read = store->Get(Later(), "dock", std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(),
            "dock is larger than " + std::to_string(kDocumentSizeLimit) + " bytes");
  ASSERT_TRUE(store->Set(Later(), "dock", std::string(kDocumentSizeLimit, ' '), {}));
  EXPECT_TRUE(store->Get(Later(), "dock", std::nullopt));
}

TEST_F(CloudStoreTest, TheProcessStoreServesOneAccountAndFreshCredentialsOnly) {
  const auto first = SignIn("connect-a", "minio");
  const auto second = SignIn("connect-b", "minio");
  auto a = CloudConnect(first.token, kStoreMachine, first.uid);
  ASSERT_TRUE(a) << a.error().Text();
  auto again = CloudConnect(first.token, kStoreMachine, first.uid);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(a->get(), again->get());
  auto b = CloudConnect(second.token, kStoreMachine, second.uid);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(b->get(), a->get());
  EXPECT_EQ((*b)->Core()->Prefix(), "u/" + second.uid);
  ASSERT_TRUE((*b)->Set("dock", "{}", {.NewVersion = true}));

  // Credentials that end within the margin are renewed before each operation, also by a store
  // a long pass holds; lasting ones are kept.
  const auto* s3 = Env().S3rverStore();
  ASSERT_NE(s3, nullptr);
  SetBackend({{"minio", {{"url", s3->Url()}, {"expires_in", 60}}}});
  std::string token = *first.token();
  auto store = CloudConnect([&token] { return Result<std::string>(token); }, kStoreMachine,
                            first.uid + "-held");
  ASSERT_TRUE(store) << store.error().Text();
  const auto opened = (*store)->Core();
  ASSERT_TRUE((*store)->Set("dock", "{}", {.NewVersion = true}));
  const auto renewed = (*store)->Core();
  EXPECT_NE(renewed, opened);
  // A renewal with the token of whoever signed in meanwhile is refused: the rest of a pass never
  // goes to another account.
  token = *second.token();
  auto moved = (*store)->Set("dock", "{}", {.NewVersion = true});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "renew credentials: the account changed");
  EXPECT_EQ((*store)->Core(), renewed);
  token = *first.token();
  SetBackend({{"minio", {{"url", s3->Url()}, {"expires_in", 3600}}}});
  ASSERT_TRUE((*store)->GetLatest("dock"));
  const auto lasting = (*store)->Core();
  EXPECT_NE(lasting, renewed);
  ASSERT_TRUE((*store)->GetLatest("dock"));
  EXPECT_EQ((*store)->Core(), lasting);

  EXPECT_EQ(CloudConnect(nullptr, kStoreMachine, first.uid).error().Text(), "empty token");
}

// Renewing the credentials is part of the operation that needs them: a backend or credentials
// request that the server holds ends with the operation's time, and with it the lock that every
// other operation on the store waits for.
TEST_F(CloudStoreTest, RenewingEndsWithTheOperationsTime) {
  const auto account = SignIn("renewing", "minio");
  const auto& conf = config::GetAXCloudConf().Sync;
  const StoreEndpoints endpoints{.upyun = conf.UpyunEndpoint, .ucloud = conf.UcloudEndpoint};
  for (const char* path : {"/axcloud/api/v1/backend", "/sync/minio/auth"}) {
    SCOPED_TRACE(path);
    auto opened = Open(account);
    ASSERT_NE(opened, nullptr);
    // Credentials at their end: the first operation renews them.
    CloudStorage store({std::move(opened), std::chrono::system_clock::now()}, account.token,
                       kStoreMachine, endpoints, account.uid, 500ms);
    QueueAnswer({{"method", "GET"}, {"path", path}, {"delay_ms", 5000}});
    const auto started = Clock::now();
    auto latest = store.Latest("dock");
    EXPECT_LT(Clock::now() - started, 3s);
    ASSERT_FALSE(latest) << *latest;
    EXPECT_TRUE(latest.error().Text().starts_with("renew credentials: ")) << latest.error().Text();
  }
}

TEST_F(CloudStoreTest, NoKeySecretTokenOrSignatureReachesTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto* logger = log::Logger();
  const auto level = logger->level();
  log::AddSink(sink);
  logger->set_level(spdlog::level::trace);
  const auto* s3 = Env().S3rverStore();
  ASSERT_NE(s3, nullptr);
  SetBackend({{"minio", {{"url", s3->Url()}, {"session_token", "session-token-in-the-clear"}}}});
  std::vector<std::string> tokens;
  for (const std::string service : {"minio", "upyun", "ucloud"}) {
    const auto account = SignIn("quiet-" + service, service);
    tokens.push_back(*account.token());
    auto store = Open(account);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->Set(Later(), "dock", "{}", {.NewVersion = true}));
    ASSERT_TRUE(store->Get(Later(), "dock", GetOptions{.Version = "latest"}));
    (void)store->Get(Later(), "missing", GetOptions{.Version = "19990101000000"});
  }
  // A failing request logs too.
  QueueAnswer({{"method", "GET"},
               {"path", "/axcloud/api/v1/backend"},
               {"stall", false},
               {"status", 500},
               {"body", "not json"}});
  (void)NewStorage([&] { return Result<std::string>(tokens[0]); }, kStoreMachine, {}, Later());
  logger->flush();
  log::RemoveSink(sink);
  logger->set_level(level);
  SetBackend({{"minio", {{"url", s3->Url()}}}});

  const std::string text = captured.str();
  EXPECT_FALSE(text.empty());
  std::vector<std::string> secrets = tokens;
  secrets.push_back(s3->AccessKey());  // s3rver's key and secret are the same word
  secrets.push_back(s3->SecretKey());
  secrets.push_back("session-token-in-the-clear");
  httplib::Client devcloud("127.0.0.1", Env().DevcloudPort());
  auto issued = devcloud.Get("/devcloud/signatures");
  ASSERT_TRUE(issued);
  const Json signatures = Json::parse(issued->body, nullptr, false)["data"];
  ASSERT_TRUE(signatures.is_array()) << issued->body;
  ASSERT_FALSE(signatures.empty());
  for (const auto& signature : signatures) secrets.push_back(signature["auth"]);
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "in the log: " << secret;
  }
}

}  // namespace
}  // namespace korvel::sync::storage
