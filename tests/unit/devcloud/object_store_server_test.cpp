/*
 * Runs an object store behind a local HTTP server and checks that an upload or download works only
 * through an address the store signed, for that method, expiry and Content-MD5. The fixture signs
 * addresses directly on the store and then uses them through an HTTP client, so signing and
 * checking meet as they do in real use. Refused uploads are also looked up in the store itself, to
 * show that they left nothing behind. A separate test covers the lifetime of the store's temporary
 * directory.
 */
#include "devcloud/object_store_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/crypto.h"

namespace korvel::devcloud {
namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are registered before the serving thread starts, so the first request already
    // finds them.
    store_.Register(http_);
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::jthread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    // The wait for is_running in SetUp ensures that this stop meets a server that is already
    // listening; the join then returns once listening ends.
    http_.stop();
    serving_.join();
  }

  // The path and query of an address the store signed.
  std::string Signed(const std::string& method, const std::string& md5, std::int64_t expires) {
    return store_.SignURL("", method, kName, md5, expires);
  }

  int Put(const std::string& target, const std::string& body, const std::string& md5) {
    auto answer = client_->Put(target.c_str(), {{"Content-MD5", md5}}, body, "");
    // -1 stands for no HTTP response, so it cannot equal an expected status.
    return answer ? answer->status : -1;
  }

  const std::string kName = Sha256Hex("object");
  ObjectStore store_;
  httplib::Server http_;
  int port_ = 0;
  std::jthread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ObjectStoreTest, OnlyItsOwnUnexpiredAddressesWork) {
  const std::string body = "content of the object";
  // Content-MD5 carries the Base64 form of the 16 raw digest bytes, not of the 32 hex digits, so
  // the hex is decoded first.
  const std::string md5 = Base64Encode(*HexDecode(Md5Hex(body)));
  const std::int64_t later = Now() + 60;

  struct Case {
    const char* name;
    std::string target;
    std::string headerMd5;
    std::string body;
    int status;
  };
  const std::string good = Signed("PUT", md5, later);
  // Each case spoils one thing. The changed expiry keeps everything up to and including "Expires="
  // (8 characters), puts in later + 1 and keeps the old signature. The last case has a valid
  // signature and fails only on its content, hence 400 and not 403.
  const Case refused[] = {
      {"unsigned", std::string(kObjectStorePrefix) + kName, md5, body, 403},
      {"expired", Signed("PUT", md5, Now() - 1), md5, body, 403},
      {"signed for GET", Signed("GET", "", later), md5, body, 403},
      {"expiry changed",
       good.substr(0, good.find("Expires=") + 8) + std::to_string(later + 1) +
           good.substr(good.find("&Signature")),
       md5, body, 403},
      {"other Content-MD5 than signed", good, Base64Encode(*HexDecode(Md5Hex("x"))), "x", 403},
      {"body does not match Content-MD5", good, md5, body + "!", 400},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Put(c.target, c.body, c.headerMd5), c.status) << c.name;
    // Checked after each attempt, so a refused upload that still stored something is reported
    // under its own case name.
    EXPECT_FALSE(store_.Stat(kName)) << c.name;
  }
  ASSERT_EQ(Put(good, body, md5), 200);
  const auto info = store_.Stat(kName);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->md5, Md5Hex(body));
  EXPECT_EQ(info->size, static_cast<std::int64_t>(body.size()));

  auto got = client_->Get(Signed("GET", "", later).c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);
  auto stale = client_->Get(Signed("GET", "", Now() - 1).c_str());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 403);
  // The refusal must not carry the content along with its 403.
  EXPECT_NE(stale->body, body);

  store_.Remove(kName);
  // The address is signed afresh and valid, so the 404 speaks of the missing object and not of the
  // signature.
  auto gone = client_->Get(Signed("GET", "", later).c_str());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST(ObjectStoreDirTest, TemporaryDirectoryGoesWithTheStore) {
  std::filesystem::path dir;
  {
    ObjectStore store;
    // The path is copied out of the scope because the store is gone by the time the directory is
    // checked again.
    dir = store.Dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace korvel::devcloud
