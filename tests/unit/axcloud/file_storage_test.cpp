// Application files through the application-cloud service on a private session bus, against
// korvel-devcloud's file requests and object store. The test process is the white-listed
// application calling the service.
#include "axcloud/file_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "axcloud/daemon.h"
#include "axcloud/file_cache.h"
#include "axcloud/file_check.h"
#include "axcloud/file_server_api.h"
#include "axcloud/object_store.h"
#include "common/crypto.h"
#include "common/numbered_errors.h"
#include "dbus/signal_queue.h"
#include "session/event_queue.h"
#include "support/child_process.h"
#include "support/devcloud_client.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace korvel::axcloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// One ID serves both the daemon's Hardware and the login, so the server and the service speak of
// the same machine.
const std::string kStorageHardwareID(64, 'b');

Hardware Machine() {
  Hardware hw;
  hw.ID = kStorageHardwareID;
  return hw;
}

dbus::ObjectRef StorageService() { return {kBusName, kObjectPath, kInterface}; }

// Empties the process-wide event queue without waiting: a zero timeout yields nothing once the
// queue is empty, which ends the loop. A later ReceiveFor(0ms) then finds an event raised after
// this point.
void DropEvents() {
  while (session::EventQueue().ReceiveFor(0ms)) {
  }
}

// Makes missing parent directories, then writes size copies of fill; size 0 gives an empty file.
// The stream is a temporary, so the file is closed before the path is returned.
std::string WriteFile(const fs::path& path, std::size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
  return path.string();
}

using test::ReadFile;
using test::SelfExe;

// The numbered error's code in a D-Bus error message, or -1.
int CodeOf(const DBusError& error) {
  // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
  // object, so a plain-text error message ends up as -1.
  const Json body = Json::parse(error.message, nullptr, false);
  return body.is_object() ? body.value("code", -1) : -1;
}

// Each test gets a fresh Daemon on service_ and calls it over client_. Tests steer the running
// service by changing sess_ and list_ after it was built, and steer the server through SetLimits.
class FileStorageTest : public test::TestEnvSuite<FileStorageTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.devcloud = true}; }

  // The flag is cleared along with the suite's environment, so a further run of the suite in this
  // process exports its own environment again.
  static void TearDownTestSuite() {
    TestEnvSuite::TearDownTestSuite();
    exported_ = false;
  }

 protected:
  // The order matters: the environment comes first, then the white lists and the login, then the
  // connections, and last the daemon, which is built from all of them.
  void SetUp() override {
    TestEnvSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked before Env() is used.
    if (HasFatalFailure()) return;
    // The service frame opens connections of its own to the session bus.
    if (!exported_) Env().ExportEnvironment();
    exported_ = true;
    // The queue outlives the fixture object, so events from an earlier test could still be in it.
    DropEvents();
    // The server knows the test's executable as an application (for its metadata's appid).
    ASSERT_TRUE(test::DevcloudPost(Env().DevcloudPort(), "/axcloud/devcloud/whitelist",
                                   Json::array({{{"name", "tester"},
                                                 {"appid", "app-tester"},
                                                 {"path", SelfExe()},
                                                 {"show_switcher", true}}})));
    // Roomy limits of 10 MiB a file and 1 GiB in all. Setting them for each test also undoes the
    // 100 and 150 bytes that the size test leaves on the server.
    ASSERT_TRUE(SetLimits(10 * 1024 * 1024, 1024 * 1024 * 1024));
    // This is the service's own white list, separate from the server's posted above. Both must
    // name the executable's path, since the test process is the caller.
    list_.Replace(WhiteListData::FromItems(
        {WhiteItem{.Name = "tester", .AppID = "app-tester", .BinPath = SelfExe()}}));
    LogIn();
    // One connection exports the object and the other makes the calls, so that requests and
    // replies really cross the bus.
    for (auto* conn : {&service_, &client_}) {
      auto opened = dbus::Connection::Open(Env().SessionBusAddress());
      ASSERT_TRUE(opened);
      *conn = *opened;
    }
    // The setting is a prefix rather than the directory itself; CacheDir() shows the suffix that
    // is added to it.
    cacheSetting_ = (dir_.Path() / "cache/axcloud").string();
    daemon_ = std::make_unique<Daemon>(
        Machine(), sess_, service_, OsInfo{}, dir_.Path().string(), list_,
        FileStorageOptions{.server = Server(), .cacheDirSetting = cacheSetting_});
    (void)daemon_->loadSwitcher();
    // The settings-sync service is not on this bus: forwarding the main switch fails, logged.
    ASSERT_TRUE(daemon_->SwitcherSet("enabled", true));
    // The application has a switch of its own, keyed by its executable path, besides the main one.
    ASSERT_TRUE(daemon_->SwitcherSet(SelfExe(), true));
    ASSERT_TRUE(daemon_->IsEnabled(SelfExe()));
    ASSERT_TRUE(daemon_->SetupDBus(service_, *daemon_));
    // Whatever the switches and the setup may have queued is dropped, so that a test reads the
    // event of its own first call.
    DropEvents();
  }

  // The daemon goes before the connection it was given is closed. SetUp may have stopped early, so
  // a null daemon_ and unopened connections must pass through here without harm.
  void TearDown() override {
    daemon_.reset();
    for (auto* conn : {&service_, &client_}) {
      if (*conn) conn->Close();
    }
  }

  std::string Server() const { return Env().DevcloudUrl() + "/axcloud"; }

  // Logs in at the server and merges the answer into the session record, which supplies the token
  // and the Region. Region must be exactly "CN", because Upload and Download refuse another
  // spelling.
  void LogIn() {
    auto login = test::DevcloudAXCloudLogin(Env().DevcloudPort(), "ivy", kStorageHardwareID);
    ASSERT_TRUE(login) << login.error().Text();
    sess_.Update([&](session::SessionRecord& r) {
      ASSERT_TRUE(r.MergeJson(*login));
      r.AXCloudLogin = true;
    });
    ASSERT_EQ(sess_.Snapshot().Region, "CN");
  }

  // Changes the limits on the server and leaves FileSzMax in sess_ as it was, which is why the
  // size test sets both.
  korvel::Status SetLimits(std::int64_t fileSizeMax, std::int64_t totalSize) {
    auto set = test::DevcloudPost(Env().DevcloudPort(), "/axcloud/devcloud/limits",
                                  {{"file_size_max", fileSizeMax}, {"total_size", totalSize}});
    if (!set) return Fail(set.error());
    return {};
  }

  // Asks the server directly, not through the service, and adds up the sizes of every application
  // in the answer. A result of 0 therefore means that the account stores nothing under any
  // application.
  std::int64_t Used() {
    auto usage = GetSpaceUsage(Server(), sess_.Snapshot().AXCloudToken);
    EXPECT_TRUE(usage) << usage.error().Text();
    std::int64_t used = 0;
    for (const auto& app : usage->AppUseLs) used += app.Size;
    return used;
  }

  // Passes an error reply on unchanged, so that a test can check both its D-Bus name and the
  // numbered error in its message.
  std::expected<dbus::Variant, DBusError> Call(const std::string& method,
                                               const dbus::Variant& args = {}) {
    return client_.CallForReply(StorageService(), method, args, nullptr);
  }

  // Upload's answer as JSON, or the error.
  std::expected<Json, DBusError> Upload(const std::string& path) {
    auto reply = Call("Upload", dbus::MakeTuple(path));
    if (!reply) return std::unexpected(reply.error());
    // The reply holds the JSON text as a byte array, not as a D-Bus string.
    auto [bytes] = *dbus::FromVariant<std::tuple<std::vector<std::uint8_t>>>(*reply);
    return Json::parse(std::string(bytes.begin(), bytes.end()));
  }

  // Returns the path the service reports for the file. An empty destination leaves the file in the
  // cache, and the answer is then its cache path.
  std::expected<std::string, DBusError> Download(const std::string& key,
                                                 const std::string& destination) {
    auto reply = Call("Download", dbus::MakeTuple(key, destination));
    if (!reply) return std::unexpected(reply.error());
    return std::get<0>(*dbus::FromVariant<std::tuple<std::string>>(*reply));
  }

  // Rebuilds the service's directory name on its own: for root, whose ID is "0", a setting of
  // /t/cache/axcloud gives /t/cache/axcloud-0.
  std::string CacheDir() const { return cacheSetting_ + "-" + GetSysUID(); }

  // Static because gtest builds a new fixture object for each test, while the environment is
  // exported once for the suite.
  static inline bool exported_ = false;
  test::TempDir dir_;
  std::string cacheSetting_;
  session::SessionData sess_;
  WhiteList list_;
  dbus::Connection service_, client_;
  // Declared last, so it is destroyed before the session, white list and connections it was built
  // from, even when TearDown has not reset it.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FileStorageTest, UploadChecksSizeAndSpaceBeforeAnyTransfer) {
  sess_.Update([](session::SessionRecord& r) { r.FileSzMax = 100; });
  const fs::path files = dir_.Path() / "files";
  fs::create_directories(files / "a-directory");
  struct Case {
    const char* name;
    std::string path;
    int code;
  };
  // With FileSzMax at 100, both 0 and 101 bytes give 7510, so the accepted sizes run from 1 to
  // FileSzMax. A directory and a missing path have codes of their own.
  const Case cases[] = {
      {"empty file", WriteFile(files / "empty", 0), 7510},
      {"one byte over FileSzMax", WriteFile(files / "big", 101), 7510},
      {"directory", (files / "a-directory").string(), 7512},
      {"missing file", (files / "missing").string(), 7505},
  };
  for (const Case& c : cases) {
    auto answer = Upload(c.path);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().name, "org.freedesktop.DBus.Error.Failed") << c.name;
    EXPECT_EQ(CodeOf(answer.error()), c.code) << c.name << ": " << answer.error().message;
  }
  // Nothing reached the store or the server.
  EXPECT_EQ(Used(), 0);

  // FileSzMax 0 refuses everything.
  sess_.Update([](session::SessionRecord& r) { r.FileSzMax = 0; });
  // Even the smallest file that is not empty is over a limit of 0.
  const std::string one = WriteFile(files / "one", 1);
  EXPECT_EQ(CodeOf(Upload(one).error()), 7510);

  // Exactly FileSzMax, and space left exactly 0, passes; one byte less space fails.
  sess_.Update([](session::SessionRecord& r) { r.FileSzMax = 100; });
  const std::string first = WriteFile(files / "first", 100);
  // Used() was 0 above, so a total of 100 leaves 100 - 0 - 100 = 0 bytes after this upload.
  ASSERT_TRUE(SetLimits(100, 100));
  auto stored = Upload(first);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)["version"], "1.0");
  // The file's full local path serves as its key in the cloud.
  EXPECT_EQ((*stored)["data"]["key"], first);
  EXPECT_EQ((*stored)["data"]["md5"], Md5Hex(std::string(100, 'x')));
  EXPECT_EQ((*stored)["data"]["size"], 100);
  EXPECT_EQ((*stored)["data"]["appid"], "app-tester");
  // The event is already queued when Upload's reply arrives, so no wait is needed.
  auto event = session::EventQueue().ReceiveFor(0ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->IType, session::MsgSyncTime);

  const std::string second = WriteFile(files / "second", 50);
  // The first file uses 100 bytes and this one needs 50. A total of 149 is one byte short and
  // gives 7508; 150 fits exactly.
  ASSERT_TRUE(SetLimits(100, 100 + 50 - 1));
  auto full = Upload(second);
  ASSERT_FALSE(full);
  EXPECT_EQ(CodeOf(full.error()), 7508);
  ASSERT_TRUE(SetLimits(100, 100 + 50));
  EXPECT_TRUE(Upload(second));
}

TEST_F(FileStorageTest, RegionCallerAndSwitchAreCheckedInOrder) {
  const std::string file = WriteFile(dir_.Path() / "files/note", 10);
  // Stored while every check passes, so that Metadata below has a record to find once the region
  // is wrong.
  ASSERT_TRUE(Upload(file));

  // Lower case is not the region: Upload and Download fail with the method-named error.
  sess_.Update([](session::SessionRecord& r) { r.Region = "cn"; });
  for (const auto& [method, args] : {std::pair{"Upload", dbus::MakeTuple(file)},
                                     {"Download", dbus::MakeTuple(file, std::string())}}) {
    auto refused = Call(method, args);
    ASSERT_FALSE(refused) << method;
    // The region refusal is named after the method, such as com.korvel.axcloud.Daemon.Upload,
    // whereas the white-list refusal further down carries the general Failed name.
    EXPECT_EQ(refused.error().name, std::string("com.korvel.axcloud.Daemon.") + method);
    EXPECT_EQ(CodeOf(refused.error()), 7517) << refused.error().message;
  }
  // Metadata and Delete have no region check.
  auto meta = Call("Metadata", dbus::MakeTuple(file));
  ASSERT_TRUE(meta) << meta.error().message;
  // The region is put right again, or Upload would go on answering 7517 instead of the switch's
  // 7516.
  sess_.Update([](session::SessionRecord& r) { r.Region = "CN"; });

  // A switch that is off.
  ASSERT_TRUE(daemon_->SwitcherSet(SelfExe(), false));
  for (const std::string method : {"Upload", "Metadata", "Delete"}) {
    auto off = Call(method, dbus::MakeTuple(file));
    ASSERT_FALSE(off);
    EXPECT_EQ(CodeOf(off.error()), 7516) << method;
  }
  // Back on, so that the refusals below come from the white list and not from this switch.
  ASSERT_TRUE(daemon_->SwitcherSet(SelfExe(), true));

  // A program that is not white-listed: refused before its switch is looked at.
  list_.Replace(WhiteListData::FromItems({WhiteItem{.BinPath = "/usr/bin/other"}}));
  for (const std::string method : {"Upload", "Metadata", "Delete"}) {
    auto stranger = Call(method, dbus::MakeTuple(file));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(CodeOf(stranger.error()), 7503) << method;
  }

  // Without an application-cloud session.
  sess_.Update([](session::SessionRecord& r) { r.AXCloudToken.clear(); });
  // The white list still leaves out this program, yet the answer is 7501 and not 7503: the session
  // is checked before the caller.
  EXPECT_EQ(CodeOf(Call("Metadata", dbus::MakeTuple(file)).error()), 7501);
}

TEST_F(FileStorageTest, DownloadLandsInTheCacheAndMovesWhereAsked) {
  const std::string content(3000, 'q');
  const std::string key = (dir_.Path() / "files/notes.txt").string();
  WriteFile(key, content.size(), 'q');
  ASSERT_TRUE(Upload(key));
  const std::string openId = sess_.Snapshot().OpenID;
  // The name is built from the cache directory, the OpenID, the program's name with the digest of
  // its path, and the digest of the key before the file name. The digest of the full key keeps
  // /a/notes.txt and /b/notes.txt apart.
  const std::string cachePrefix = CacheDir() + "/" + openId + "/" +
                                  fs::path(SelfExe()).filename().string() + "_" +
                                  Md5Hex(SelfExe()) + "/" + Md5Hex(key) + "_notes.txt.";
  // The number that ends a cache name is not known beforehand, so its form is checked instead: at
  // least one character must follow the prefix, and all that follow must be digits.
  const auto inCache = [&](const std::string& path) {
    return path.starts_with(cachePrefix) && path.size() > cachePrefix.size() &&
           path.find_first_not_of("0123456789", cachePrefix.size()) == std::string::npos;
  };

  const fs::path out = dir_.Path() / "out";
  fs::create_directories(out / "existing-dir");
  const std::string readOnly = WriteFile(out / "read-only", 1);
  chmod(readOnly.c_str(), 0444);
  struct Case {
    const char* name;
    std::string destination;
    // Where the file ends up: empty means the returned cache path.
    std::string expectedReturn;
    // Where to read the content back from. The marker "<inside>" stands for the one file found in
    // the destination directory; the field is not used when expectedReturn is empty.
    std::string expectedFile;
  };
  // An existing directory is returned as given, without the name of the file put into it. A
  // read-only file or a bare name does not fail the download: the file stays in the cache and its
  // path there is the answer.
  const Case cases[] = {
      {"no destination", "", "", ""},
      {"directory does not exist yet", (out / "new/dir/notes.txt").string(),
       (out / "new/dir/notes.txt").string(), (out / "new/dir/notes.txt").string()},
      {"existing writable directory", (out / "existing-dir").string(),
       (out / "existing-dir").string(), "<inside>"},
      {"existing read-only file", readOnly, "", ""},
      {"no slash and not there", "bare-name-" + std::to_string(getpid()), "", ""},
  };
  for (const Case& c : cases) {
    auto placed = Download(key, c.destination);
    ASSERT_TRUE(placed) << c.name << ": " << placed.error().message;
    if (c.expectedReturn.empty()) {
      EXPECT_TRUE(inCache(*placed)) << c.name << ": " << *placed;
      EXPECT_EQ(ReadFile(*placed), content) << c.name;
    } else {
      EXPECT_EQ(*placed, c.expectedReturn) << c.name;
      if (c.expectedFile == "<inside>") {
        std::vector<fs::path> inside;
        for (const auto& e : fs::directory_iterator(c.destination)) inside.push_back(e.path());
        ASSERT_EQ(inside.size(), 1u) << c.name;
        // The file moved into the directory keeps its cache name, so the cache prefix is put back
        // in front of it to apply the same check.
        EXPECT_TRUE(inCache(CacheDir() + "/" + openId + "/" +
                            fs::path(SelfExe()).filename().string() + "_" + Md5Hex(SelfExe()) +
                            "/" + inside[0].filename().string()))
            << inside[0];
        EXPECT_EQ(ReadFile(inside[0]), content);
      } else {
        EXPECT_EQ(ReadFile(c.expectedFile), content) << c.name;
      }
    }
  }
  EXPECT_EQ(ReadFile(readOnly), "x") << "a read-only destination is left alone";
  // A bare name would be resolved against the working directory. The process ID in it makes a
  // clash with an existing file unlikely.
  EXPECT_FALSE(fs::exists("bare-name-" + std::to_string(getpid())));

  // The cache name, spelled out.
  EXPECT_EQ(TempPath("/c", "o1", "/usr/bin/editor", "/home/ann/notes.txt", 42),
            "/c/o1/editor_" + Md5Hex("/usr/bin/editor") + "/" + Md5Hex("/home/ann/notes.txt") +
                "_notes.txt.42");
}

// A cache directory that is not the user's own (here a link someone planted) is never written
// into: the download answers 7505 and the link's target stays empty.
TEST_F(FileStorageTest, DownloadRefusesACacheDirectoryThatIsNotTheUsersOwn) {
  const std::string key = WriteFile(dir_.Path() / "files/planted.txt", 5);
  ASSERT_TRUE(Upload(key));
  const fs::path elsewhere = dir_.Path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Just the parent is made, which leaves the cache directory's own name free for the link.
  fs::create_directories(fs::path(CacheDir()).parent_path());
  fs::create_directory_symlink(elsewhere, CacheDir());
  auto refused = Download(key, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), 7505) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself and not the directory it points to.
  fs::remove(CacheDir());
  EXPECT_TRUE(Download(key, "")) << "the user's own directory is made anew";
}

TEST_F(FileStorageTest, MissingObjectsDeleteMetadataAndEmpty) {
  // Never uploaded: the store answers 404.
  const std::string never = (dir_.Path() / "files/never").string();
  auto missing = Download(never, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), 7504) << missing.error().message;
  // Three states pass: no cache directory, an empty one, or one holding nothing but directories.
  // Directories are accepted because they may be made before the transfer fails.
  EXPECT_TRUE(!fs::exists(CacheDir()) ||
              fs::recursive_directory_iterator(CacheDir()) == fs::recursive_directory_iterator() ||
              [&] {
                for (const auto& e : fs::recursive_directory_iterator(CacheDir())) {
                  if (!e.is_directory()) return false;
                }
                return true;
              }())
      << "a failed download leaves no file behind";

  const std::string key = WriteFile(dir_.Path() / "files/kept", 7);
  auto uploaded = Upload(key);
  ASSERT_TRUE(uploaded);
  auto meta = Call("Metadata", dbus::MakeTuple(key));
  ASSERT_TRUE(meta) << meta.error().message;
  auto [bytes] = *dbus::FromVariant<std::tuple<std::vector<std::uint8_t>>>(*meta);
  const Json model = Json::parse(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(model["version"], "1.0");
  EXPECT_EQ(model["data"]["id"], (*uploaded)["data"]["id"]);
  EXPECT_EQ(model["data"]["md5"], Md5Hex(std::string(7, 'x')));
  EXPECT_EQ(model["data"]["uss"], 4);
  // The upload's event is dropped here, so the one read after Delete must come from Delete.
  DropEvents();

  auto deleted = Call("Delete", dbus::MakeTuple(key));
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Delete answers with the key it was given.
  EXPECT_EQ(*deleted, dbus::MakeTuple(key));
  auto event = session::EventQueue().ReceiveFor(0ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->IType, session::MsgSyncTime);
  // After Delete, the record and the content both answer 7504, the same code as for a key that was
  // never uploaded.
  EXPECT_EQ(CodeOf(Call("Metadata", dbus::MakeTuple(key)).error()), 7504);
  EXPECT_EQ(CodeOf(Download(key, "").error()), 7504);

  // Empty needs no white-listed caller, and announces itself once.
  ASSERT_TRUE(Upload(key));
  auto other = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(other);
  // Subscribed before the call, since a signal sent earlier would be missed.
  auto signals = dbus::SubscribeSignals(
      *other, {.interface = kInterface, .member = "CloudStorageEmpty", .path = kObjectPath}, 10);
  // The new connection belongs to this same process, so the list has to be emptied to make its
  // caller one that is not white-listed.
  list_.Replace(WhiteListData());
  ASSERT_TRUE(other->CallForReply(StorageService(), "Empty", {}, nullptr));
  auto signal = signals->ReceiveFor(5s);
  ASSERT_TRUE(signal);
  // The body is a tuple with one array, which holds a single variant, the 64-bit integer 1.
  EXPECT_EQ(signal->body.Print(), "([<int64 1>],)");
  // The quiet 300 ms after the first signal show that it is not sent twice.
  EXPECT_FALSE(signals->ReceiveFor(300ms));
  EXPECT_EQ(Used(), 0);
  other->Close();
}

TEST_F(FileStorageTest, StoreRefusesAMismatchedContentMd5AndBadAddresses) {
  const std::string token = sess_.Snapshot().AXCloudToken;
  // Both files are 1000 bytes long, so it is their digests and not their sizes that tell them
  // apart.
  const std::string a = WriteFile(dir_.Path() / "files/a", 1000, 'a');
  const std::string b = WriteFile(dir_.Path() / "files/b", 1000, 'b');
  const std::string md5a = *Md5HexFile(a);
  const std::string md5b = *Md5HexFile(b);
  // The address is fetched straight from the server, past the service's own checks, and is signed
  // for this key, the put operation and a's digest.
  auto acl = FetchACLFromSvc(Server(), token, SelfExe(), a, "put", md5a);
  ASSERT_TRUE(acl) << acl.error().Text();
  EXPECT_EQ(acl->Uss, kUssAliOSS);
  auto bucket = GetBucket(acl->SignURL);
  ASSERT_TRUE(bucket);

  // The body is b, the header claims a: the store refuses and keeps nothing.
  auto mismatch = bucket->PutObject(acl->SignURL, b, md5a);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(ErrOssOpt));
  // The address was signed for a's digest: b's own digest does not fit it either.
  EXPECT_TRUE(bucket->PutObject(acl->SignURL, b, md5b).error().Is(ErrOssOpt));
  // Without its signature the address is worthless.
  const std::string unsigned_ = acl->SignURL.substr(0, acl->SignURL.find('?'));
  // Cutting at the '?' drops the whole query. File and digest are the right ones, so the missing
  // signature is what causes the refusal.
  EXPECT_TRUE(bucket->PutObject(unsigned_, a, md5a).error().Is(ErrOssOpt));
  // A download sends no body, so there is no digest to sign. The address is issued even though the
  // object does not exist yet.
  auto get = FetchACLFromSvc(Server(), token, SelfExe(), a, "get", "");
  ASSERT_TRUE(get);
  const fs::path landed = dir_.Path() / "landed/a";
  // ErrRecordNotExist confirms that none of the three refused uploads stored anything, and the
  // failed download leaves no file at its destination.
  EXPECT_TRUE(bucket->GetObject(get->SignURL, landed.string()).error().Is(ErrRecordNotExist));
  EXPECT_FALSE(fs::exists(landed));

  // The matching upload works, and only then.
  ASSERT_TRUE(bucket->PutObject(acl->SignURL, a, md5a));
  ASSERT_TRUE(bucket->GetObject(get->SignURL, landed.string()));
  EXPECT_EQ(ReadFile(landed), std::string(1000, 'a'));
  // The signature's last digit changed (to another digit than the one it has).
  std::string forgedURL = get->SignURL;
  forgedURL.back() = forgedURL.back() == '0' ? '1' : '0';
  auto forged = bucket->GetObject(forgedURL, (dir_.Path() / "landed/forged").string());
  ASSERT_FALSE(forged);
  // The object exists by now, so a 403 means that the signature was refused and not that the file
  // is missing.
  EXPECT_THAT(forged.error().Text(), HasSubstr("403"));
  // The address is valid but the local file is not there, which has its own error, distinct from
  // the store's ErrOssOpt.
  EXPECT_TRUE(bucket->PutObject(acl->SignURL, (dir_.Path() / "nothing").string(), md5a)
                  .error()
                  .Is(ErrNoSuchFile));
  EXPECT_FALSE(GetBucket("ftp://127.0.0.1/x"));
  EXPECT_FALSE(GetBucket("not an address"));
}

TEST(FileCacheTest, DoClearRemovesOnlyFilesStampedBeforeTheCycle) {
  test::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // Gives a time in the past as nanoseconds since the epoch, the form DoClear reads at the end of
  // a cache name.
  const auto stamp = [&](std::chrono::hours ago) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - ago).time_since_epoch())
            .count());
  };
  const fs::path cache = dir.Path() / "cache";
  // With a cycle of 24 hours, a 25-hour stamp is due for removal and a 23-hour one is not. All
  // files here are written just now, so the age must come from the name and not from the
  // modification time.
  const fs::path old = cache / ("o1/app_x/k_notes.txt." + stamp(25h));
  const fs::path recent = cache / ("o1/app_x/k_notes.txt." + stamp(23h));
  const fs::path plain = cache / "o1/app_x/notes.txt";
  // The ending starts with digits but is not a number as a whole. Read as 12, it would look like a
  // very old stamp and the file would be lost.
  const fs::path odd = cache / "o2/k.12x";
  for (const auto& p : {old, recent, plain, odd}) WriteFile(p, 1);
  // A stamp of 1 would be long past the cycle, so it is being a directory that saves this entry.
  fs::create_directories(cache / "o3/empty.1");

  // The time is passed in, so the outcome does not depend on how long the test takes to get here.
  DoClear(cache.string(), 24, now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(fs::is_directory(cache / "o3/empty.1")) << "directories are never removed";

  // A missing cache directory is made, for its user alone.
  DoClear((dir.Path() / "fresh").string(), 24, now);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "fresh"));
  EXPECT_EQ(fs::status(dir.Path() / "fresh").permissions(), fs::perms::owner_all);
}

// What a user who is not root meets on an installed system: the per-user caches share a sticky
// directory that everyone may write into. A child process takes the user id `uid` and reports
// EnsureCacheDir's verdict on `dir` in its exit status (0: ready, 1: refused).
int EnsureCacheDirAs(uid_t uid, const fs::path& dir) {
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed first, because a process that has given up root's user ID may no longer
    // change its group. Status 3 is neither verdict, so a failed switch of user fails every
    // expectation.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test process.
    _exit(EnsureCacheDir(dir.string(), geteuid()) ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal gives -1, which matches neither
  // verdict.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileCacheTest, ACacheDirectoryIsUsedOnlyWhenItIsTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as two other users needs root";
  constexpr uid_t kUser = 65534, kOther = 65533;
  test::TempDir dir;
  // Other users need the execute bit to pass through this directory to the shared one; they still
  // cannot list it.
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path shared = dir.Path() / "axcloud";
  fs::create_directory(shared);
  // Mode 01777 lets every user create entries, while the sticky bit stops them from removing or
  // renaming those of others. It is set by chmod because the umask limits the mode at creation.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

  // Made with mode 0700 and owned by the user; found again on the next call.
  const fs::path own = shared / "cache-65534";
  ASSERT_EQ(EnsureCacheDirAs(kUser, own), 0);
  struct stat st {};
  // lstat does not follow links, so the checks below concern the entry itself.
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(EnsureCacheDirAs(kUser, own), 0);

  // Planted by another user before the owner came: a directory, a link to a directory the
  // owner could use, a file.
  const fs::path planted = shared / "cache-planted";
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(chown(planted.c_str(), kOther, kOther), 0);
  // The umask may have cut mkdir's mode, so it is set again. kUser could write here, which leaves
  // the owner as the reason for the refusal.
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  EXPECT_EQ(EnsureCacheDirAs(kUser, planted), 1);
  const fs::path link = shared / "cache-link";
  fs::create_directory_symlink(own, link);
  // lchown changes the owner of the link, where chown would change the directory behind it.
  ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
  EXPECT_EQ(EnsureCacheDirAs(kUser, link), 1) << "a link is refused even when it is the user's";
  const fs::path file = shared / "cache-file";
  WriteFile(file, 1);
  // The owner is right this time, so the refusal is down to the entry not being a directory.
  ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
  EXPECT_EQ(EnsureCacheDirAs(kUser, file), 1);
  // And the user's own directory is no other user's.
  EXPECT_EQ(EnsureCacheDirAs(kOther, own), 1);
}

TEST(FileCheckTest, WritableByPermissionBitsOnly) {
  test::TempDir dir;
  const fs::path file = dir.Path() / "f";
  WriteFile(file, 1);
  chmod(file.c_str(), 0644);
  EXPECT_TRUE(FullPathCheck(file.string())->writable);
  // Root can open a 0444 file for writing anyway. The answer must come from the mode bits to be
  // the same for every user who runs the test.
  chmod(file.c_str(), 0444);
  EXPECT_FALSE(FullPathCheck(file.string())->writable);
  EXPECT_TRUE(CheckWriteFile(file.string()).error().Is(ErrFileOpt));
  const fs::path roDir = dir.Path() / "ro";
  fs::create_directories(roDir);
  chmod(roDir.c_str(), 0555);
  EXPECT_TRUE(FullPathCheck(roDir.string())->isDir);
  // A directory gets an error of its own, unlike the read-only file above with ErrFileOpt.
  EXPECT_TRUE(CheckWriteFile(roDir.string()).error().Is(ErrPathNotFile));
  chmod(roDir.c_str(), 0755);
  // Checking a path whose parents are missing creates them, here a and a/b, but not the file c
  // itself.
  EXPECT_TRUE(CheckWriteFile((dir.Path() / "a/b/c").string()));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b"));
  EXPECT_FALSE(fs::exists(dir.Path() / "a/b/c"));
  // Without a slash there is no directory part to check or create, so the name is refused.
  EXPECT_TRUE(CheckWriteFile("no-slash-here").error().Is(ErrFileOpt));
}

TEST(FileCacheTest, UserIDComesFromTheUserDatabase) {
  const char* saved = std::getenv("USER");
  // The value is copied at once because setenv may invalidate the pointer from getenv. Afterwards
  // saved is merely compared with null.
  const std::string restore = saved ? saved : "";
  setenv("USER", "root", 1);
  // A known name is turned into its numeric ID, and an unknown one is used as it stands.
  EXPECT_EQ(GetSysUID(), "0");
  setenv("USER", "no-such-user-here", 1);
  EXPECT_EQ(GetSysUID(), "no-such-user-here");
  EXPECT_EQ(AXCloudCacheDir("relative"), "relative-no-such-user-here");
  // A variable that was not set must be unset again rather than left empty, so that later tests in
  // this process see the original environment.
  if (saved) {
    setenv("USER", restore.c_str(), 1);
  } else {
    unsetenv("USER");
  }
}

}  // namespace
}  // namespace korvel::axcloud
